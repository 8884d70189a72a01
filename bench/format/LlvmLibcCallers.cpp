// LLVM libc's snprintf on every message it can print. The peer is linked from
// an object in which every C symbol of LLVM libc is local and its snprintf is
// renamed, so it replaces nothing of glibc's. It has no digit grouping.
#include "Contenders.h"

extern "C" int LlvmLibcSnprintf(char *buffer, size_t size, const char *format, ...);

namespace format_bench {

#define MESSAGE(label, grouped, ours, printfFormat, fmtFormat, ...)                               \
  grouped ? MessageCaller(nullptr) : MessageCaller([](char *b) -> size_t {                          \
    return (size_t)LlvmLibcSnprintf(b, kBenchBufferSize, printfFormat __VA_OPT__(, ) __VA_ARGS__); \
  }),
const MessageCaller kLlvmLibcCallers[] = {
#include "Messages.def"
};
#undef MESSAGE

}  // namespace format_bench
