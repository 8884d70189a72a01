// FormatToBuffer on every message, twice: the gcc build at the driver's host
// flags and the clang build at the image's flags (its symbols renamed so that
// both live in one program).
#include <type_traits>

#include "Contenders.h"
#include "format/Format.h"

extern "C" UINTN FormatToBufferClang(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Format, BASE_LIST Arguments);

namespace format_bench {
namespace {

template <typename T>
UINT64 Slot(T value) {
  if constexpr (std::is_pointer_v<std::decay_t<T>>) {
    return (UINT64)(uintptr_t)value;
  } else {
    return (UINT64)value;
  }
}

// The driver's way: every argument in its own 64-bit slot.
template <auto Engine, typename... Args>
size_t Ours(char *buffer, const char *format, const Args &...args) {
  const UINT64 slots[] = {Slot(args)..., 0};
  return Engine(buffer, kBenchBufferSize, format, slots);
}

}  // namespace

#define MESSAGE(label, grouped, ours, printfFormat, fmtFormat, ...) \
  [](char *b) -> size_t { return Ours<FormatToBuffer>(b, ours __VA_OPT__(, ) __VA_ARGS__); },
const MessageCaller kEngineCallers[] = {
#include "Messages.def"
};
#undef MESSAGE

#define MESSAGE(label, grouped, ours, printfFormat, fmtFormat, ...) \
  [](char *b) -> size_t { return Ours<FormatToBufferClang>(b, ours __VA_OPT__(, ) __VA_ARGS__); },
const MessageCaller kEngineClangCallers[] = {
#include "Messages.def"
};
#undef MESSAGE

}  // namespace format_bench
