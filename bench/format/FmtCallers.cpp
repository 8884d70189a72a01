// {fmt} on every message, bounded like the others; it writes no NUL of its own.
// Grouped messages are formatted with the grouping locale.
#include <fmt/format.h>

#include <algorithm>
#include <clocale>
#include <locale>

#include "Contenders.h"

namespace format_bench {
namespace {

std::locale gGroupingLocale = std::locale::classic();

template <typename... Args>
size_t Fmt(char *buffer, fmt::string_view format, const Args &...args) {
  auto result = fmt::vformat_to_n(buffer, kBenchBufferSize - 1, format, fmt::make_format_args(args...));
  size_t length = std::min(result.size, kBenchBufferSize - 1);
  buffer[length] = '\0';
  return length;
}

// format_to_n with a locale, which {fmt} 9 offers only unbounded.
template <typename... Args>
size_t FmtGrouped(char *buffer, fmt::string_view format, const Args &...args) {
  fmt::detail::iterator_buffer<char *, char, fmt::detail::fixed_buffer_traits> out(buffer, kBenchBufferSize - 1);
  fmt::detail::vformat_to(out, format, fmt::make_format_args(args...),
                          fmt::detail::locale_ref(gGroupingLocale));
  size_t length = std::min(out.count(), kBenchBufferSize - 1);
  buffer[length] = '\0';
  return length;
}

}  // namespace

#define MESSAGE(label, grouped, ours, printfFormat, fmtFormat, ...)                               \
  [](char *b) -> size_t {                                                                          \
    return grouped ? FmtGrouped(b, fmtFormat __VA_OPT__(, ) __VA_ARGS__) : Fmt(b, fmtFormat __VA_OPT__(, ) __VA_ARGS__); \
  },
const MessageCaller kFmtCallers[] = {
#include "Messages.def"
};
#undef MESSAGE

bool UseGroupingLocale() {
  static const char kLocale[] = "en_US.UTF-8";
  if (setlocale(LC_NUMERIC, kLocale) == nullptr) {
    return false;
  }
  try {
    gGroupingLocale = std::locale(kLocale);
  } catch (const std::exception &) {
    return false;
  }
  return true;
}

}  // namespace format_bench
