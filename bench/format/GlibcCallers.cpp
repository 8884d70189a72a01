// glibc's snprintf on every message. This file is compiled with -fno-builtin:
// otherwise the compiler turns a call with a plain literal format into stores
// and glibc is never called.
#include <stdio.h>

#include "Contenders.h"

namespace format_bench {

#define MESSAGE(label, grouped, ours, printfFormat, fmtFormat, ...) \
  [](char *b) -> size_t { return (size_t)snprintf(b, kBenchBufferSize, printfFormat __VA_OPT__(, ) __VA_ARGS__); },
const MessageCaller kGlibcCallers[] = {
#include "Messages.def"
};
#undef MESSAGE

}  // namespace format_bench
