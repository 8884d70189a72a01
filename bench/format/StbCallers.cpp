// stb_sprintf on every message; this file also holds the peer's implementation.
// Its ' flag groups digits with commas.
#define STB_SPRINTF_IMPLEMENTATION
#include <stb/stb_sprintf.h>

#include "Contenders.h"

namespace format_bench {

#define MESSAGE(label, grouped, ours, printfFormat, fmtFormat, ...) \
  [](char *b) -> size_t { return (size_t)stbsp_snprintf(b, kBenchBufferSize, printfFormat __VA_OPT__(, ) __VA_ARGS__); },
const MessageCaller kStbCallers[] = {
#include "Messages.def"
};
#undef MESSAGE

}  // namespace format_bench
