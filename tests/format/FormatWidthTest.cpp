// Widths and precisions far beyond any buffer: the layout depends on their
// differences (width - minimum blanks, minimum - length zeros), so two large
// counts must print exactly as their arithmetic says, whatever the buffer.
// Values from digits or from an asterisk are unsigned 64-bit counts; a digit
// run beyond 2^64 - 1 reads as 2^64 - 1.
#include <string>

#include "FormatImage.h"

namespace formattest {
namespace {

constexpr uint64_t kMax = 0xFFFFFFFFFFFFFFFFull;  // 2^64 - 1
constexpr uint64_t k2To63 = 0x8000000000000000ull;
constexpr size_t kLargestBuffer = 1000000;  // the largest size the engine accepts

std::string Blanks(size_t count) { return std::string(count, ' '); }
std::string Zeros(size_t count) { return std::string(count, '0'); }

struct Case {
  const char *format;
  std::vector<UINT64> slots;
  size_t size;
  std::string text;
};

std::vector<Case> Cases() {
  return {
      // Width 1,000,002 and precision 1,000,001 of 0: one blank, then zeros.
      {"%1000002.1000001d", {0}, 64, " " + Zeros(62)},
      {"%-1000002.1000001d", {0}, 64, Zeros(63)},
      {"%01000002.1000001d", {0}, 64, " " + Zeros(62)},
      {"%+1000003.1000001d", {5}, 64, " +" + Zeros(61)},
      {"%1000003.1000001u", {5}, 64, "  " + Zeros(61)},
      {"%1000002.1000001x", {0xAB}, 64, " " + Zeros(62)},
      // In the largest buffer: width 1,000,001 of 42 is 999,999 blanks and no digit.
      {"%1000001d", {42}, kLargestBuffer, Blanks(999999)},
      {"%1000000d", {42}, kLargestBuffer, Blanks(999998) + "4"},
      {"%999999d", {42}, kLargestBuffer, Blanks(999997) + "42"},
      {"%01000001d", {42}, kLargestBuffer, Zeros(999999)},
      {"%1000001X", {255}, kLargestBuffer, Zeros(999999)},
      {"%.1000001d", {42}, kLargestBuffer, Zeros(999999)},
      {"%.1000000d", {42}, kLargestBuffer, Zeros(999998) + "4"},
      // The comma flag sets the precision to 1: only the width's blanks are left.
      {"%,1000001.1000001d", {1000}, kLargestBuffer, Blanks(999996) + "1,0"},
      // Texts: width - minimum blanks, then minimum - length blanks, then the text.
      {"%1000001a", {Slot("hi")}, kLargestBuffer, Blanks(999999)},
      {"%1000000a", {Slot("hi")}, kLargestBuffer, Blanks(999998) + "h"},
      {"%1000000.999999a", {Slot("hi")}, kLargestBuffer, Blanks(999998) + "h"},
      {"%-1000001.999998a|", {Slot("hi")}, kLargestBuffer, Blanks(999996) + "hi" + Blanks(1)},
      {"%1000001c", {'x'}, kLargestBuffer, Blanks(999999)},
      // Asterisk counts around 2^63.
      {"%*.*d", {k2To63 - 1, k2To63 - 2, 0}, 64, " " + Zeros(62)},
      {"%*.*d", {k2To63 + 5, k2To63 + 3, 0}, 64, "  " + Zeros(61)},
      {"%-*.*d|", {k2To63 + 5, k2To63 + 3, 0}, 64, Zeros(63)},
      {"%+*.*d", {k2To63 + 1, k2To63, 7}, 64, "+" + Zeros(62)},
      // ... and at 2^64 - 1; precision + prefix beyond it prints as its exact value would.
      {"%*.*d", {kMax, kMax - 1, 0}, 64, " " + Zeros(62)},
      {"%*.*d", {kMax, kMax, 0}, 64, Zeros(63)},
      {"%+*.*d", {kMax, kMax - 1, 0}, 64, "+" + Zeros(62)},
      {"%+*.*d", {kMax, kMax, 0}, 64, "+" + Zeros(62)},
      // A negative asterisk argument is a count near 2^64: the field fills the buffer.
      {"%*d", {0 - 3ull, 42}, 64, Blanks(63)},
      {"%-*d|", {0 - 3ull, 42}, 64, "42" + Blanks(61)},
      {"%0*d", {kMax, 5}, 64, Zeros(63)},
      {"%.*a", {kMax, Slot("hi")}, 64, Blanks(63)},
      {"%*", {kMax}, 64, Blanks(63)},
      // Digit runs are exact up to 2^64 - 1 and saturate there.
      {"%18446744073709551615.18446744073709551614d", {0}, 64, " " + Zeros(62)},
      {"%9223372036854775808.9223372036854775807d", {0}, 64, " " + Zeros(62)},
      {"%99999999999999999999.18446744073709551614d", {0}, 64, " " + Zeros(62)},
      {"%18446744073709551616.99999999999999999999d", {0}, 64, Zeros(63)},
  };
}

class FormatWidth : public FormatImageTest {};

TEST_F(FormatWidth, LargeWidthsAndPrecisionsLayOutExactly) {
  for (const Case &row : Cases()) {
    SCOPED_TRACE(::testing::Message() << "format \"" << row.format << "\" size " << row.size);
    Result result = FormatSlots(row.size, row.format, row.slots);
    EXPECT_FALSE(result.untouched);
    EXPECT_EQ(result.count, row.text.size());
    // Compared as the position of the first difference: the texts run to a megabyte.
    size_t same = 0;
    while (same < result.text.size() && same < row.text.size() && result.text[same] == row.text[same]) same++;
    EXPECT_EQ(same, row.text.size()) << "first difference at character " << same;
    EXPECT_EQ(result.text.size(), row.text.size());
  }
}

}  // namespace
}  // namespace formattest
