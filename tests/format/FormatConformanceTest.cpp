// FormatToBuffer end to end: one table of format, argument slots, buffer size,
// expected text and expected count, run through the bounds-checking call.
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <string_view>

#include "FormatImage.h"

namespace formattest {
namespace {

using namespace std::string_view_literals;

// {EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9} as it lies in memory, once aligned
// and once at an odd address.
const uint8_t kGuidBytes[16] = {0x43, 0xD6, 0x87, 0xEC, 0xA4, 0xEB, 0xB5, 0x4B,
                                0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9};
struct OddGuid {
  uint8_t pad;
  uint8_t bytes[16];
};
const OddGuid kOddGuid = {0, {0x43, 0xD6, 0x87, 0xEC, 0xA4, 0xEB, 0xB5, 0x4B,
                              0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
const uint8_t kZeroGuid[16] = {};

// EFI_TIME: year u16, month, day, hour, minute, second, ...
const uint8_t kTime[16] = {0xD0, 0x07, 3, 7, 9, 5, 59};
const uint8_t kWideTime[16] = {0xFF, 0xFF, 255, 255, 255, 255};

const char16_t kWide[] = u"wide";
const char16_t kWideHigh[] = u"\x0141\x0142";          // stored as their low bytes "AB"
const char16_t kWideLowZero[] = u"A\x0100" u"B";       // the middle one stores a NUL byte
// u"hi" starting at an odd address.
const uint8_t kOddWide[] = {0, 'h', 0, 'i', 0, 0, 0};

const char kHello[] = "hello";
const char kHi[] = "hi";
const char kEmpty[] = "";

constexpr uint64_t kTopBit = 0x8000000000000000ull;
constexpr uint64_t kMinus42 = 0xFFFFFFD6u;  // -42 in 32 bits

struct Case {
  const char *format;
  std::vector<UINT64> slots;
  size_t size;
  std::string_view text;
  UINTN count;
};

std::vector<Case> Cases() {
  return {
      // Literal text and line ends.
      {"KivS3SaveCloseTableCallBack\n", {}, 512, "KivS3SaveCloseTableCallBack\r\n", 29},
      {"a\r\nb", {}, 64, "a\r\nb", 4},
      {"a\n\rb", {}, 64, "a\r\nb", 4},
      {"a\rb", {}, 64, "a\rb", 3},
      {"a\n\nb", {}, 64, "a\r\n\r\nb", 6},
      {"\r\r\n\n\r\r", {}, 64, "\r\r\n\r\n\r", 6},
      {"", {}, 64, "", 0},
      // Line ends directly after a percent sign and its flags are texts of the directive.
      {"%\n", {}, 64, "\r\n", 2},
      {"%\n\r|", {}, 64, "\r\n|", 3},
      {"%\r", {}, 64, "\r", 1},
      {"%\r\n|", {}, 64, "\r\n|", 3},
      {"%5\n", {}, 64, "   \r\n", 5},
      {"%-5\r\n|", {}, 64, "\r\n   |", 6},
      {"%.1\n", {}, 64, "\r", 1},
      {"%+,0l\n", {}, 64, "\r\n", 2},
      // The format's NUL inside a directive: only the blanks of a set width.
      {"abc%", {}, 64, "abc", 3},
      {"abc%5", {}, 64, "abc     ", 8},
      {"%-3", {}, 64, "   ", 3},
      {"%+ ,l", {}, 64, "", 0},
      {"%.5", {}, 64, "", 0},
      {"%8.2", {}, 64, "        ", 8},
      {"%*", {4}, 64, "    ", 4},
      // %d
      {"%d", {42}, 64, "42", 2},
      {"%d", {0}, 64, "0", 1},
      {"%d", {kMinus42}, 64, "-42", 3},
      {"%d", {0xFFFFFFFFu}, 64, "-1", 2},
      {"%d", {0x1FFFFFFFFull}, 64, "-1", 2},
      {"%d", {0x80000000u}, 64, "-2147483648", 11},
      {"%d", {0x7FFFFFFFu}, 64, "2147483647", 10},
      {"%ld", {~0ull}, 64, "-1", 2},
      {"%Ld", {kTopBit}, 64, "-9223372036854775808", 20},
      {"%ld", {kTopBit - 1}, 64, "9223372036854775807", 19},
      {"%lld", {1234567890123ull}, 64, "1234567890123", 13},
      {"%5d", {42}, 64, "   42", 5},
      {"%-5d|", {42}, 64, "42   |", 6},
      {"%05d", {kMinus42}, 64, "-0042", 5},
      {"%.5d", {42}, 64, "00042", 5},
      {"%+d", {42}, 64, "+42", 3},
      {"% d", {42}, 64, " 42", 3},
      {"%+ d", {42}, 64, "+42", 3},
      {"% +d", {42}, 64, "+42", 3},
      {"%+d", {kMinus42}, 64, "-42", 3},
      {"% d", {kMinus42}, 64, "-42", 3},
      {"%+05d", {42}, 64, "+0042", 5},
      {"% 05d", {42}, 64, " 0042", 5},
      {"%+.3d", {7}, 64, "+007", 4},
      {"%-05d|", {42}, 64, "42   |", 6},
      {"%-+05d|", {42}, 64, "+42  |", 6},
      {"%05.3d", {42}, 64, "  042", 5},
      {"%10.4d", {kMinus42}, 64, "     -0042", 10},
      {"%-10.4d|", {kMinus42}, 64, "-0042     |", 11},
      {"%2d", {12345}, 64, "12345", 5},
      {"%00d", {42}, 64, "42", 2},
      {"%010d", {42}, 64, "0000000042", 10},
      // Precision 0 prints no digit for 0; a period alone leaves the precision at 1.
      {"%.0d", {0}, 64, "", 0},
      {"[%5.0d]", {0}, 64, "[     ]", 7},
      {"%+.0d", {0}, 64, "+", 1},
      {"%.0d", {7}, 64, "7", 1},
      {"%.d", {0}, 64, "0", 1},
      {"%5.d", {42}, 64, "   42", 5},
      {"%05.d", {42}, 64, "   42", 5},
      {"%.3.1d", {42}, 64, "42", 2},
      // %u
      {"%u", {0xFFFFFFFFu}, 64, "4294967295", 10},
      {"%u", {0x100000005ull}, 64, "5", 1},
      {"%lu", {~0ull}, 64, "18446744073709551615", 20},
      {"%+u", {42}, 64, "42", 2},
      {"% u", {42}, 64, " 42", 3},
      {"%06u", {42}, 64, "000042", 6},
      // Comma grouping: decimal only; it drops the zero flag and the precision.
      {"%,d", {1000000}, 64, "1,000,000", 9},
      {"%,d", {0xFFFF0001u}, 64, "-65,535", 7},
      {"%,d", {999}, 64, "999", 3},
      {"%,d", {1000}, 64, "1,000", 5},
      {"%,d", {0}, 64, "0", 1},
      {"%,u", {0xFFFFFFFFu}, 64, "4,294,967,295", 13},
      {"%,lu", {~0ull}, 64, "18,446,744,073,709,551,615", 26},
      {"%,ld", {kTopBit}, 64, "-9,223,372,036,854,775,808", 26},
      {"%,010d", {1234}, 64, "     1,234", 10},
      {"%0,10d", {1234}, 64, "     1,234", 10},
      {"%,.6d", {1234}, 64, "1,234", 5},
      {"%,.0d", {0}, 64, "0", 1},
      {"%+,d", {1234567}, 64, "+1,234,567", 10},
      {"%-,8d|", {1234}, 64, "1,234   |", 9},
      {"%,x", {0xFFFFF}, 64, "FFFFF", 5},
      {"%,8X", {0xFFFFF}, 64, "000FFFFF", 8},
      // %x and %X: upper-case digits; X pads with zeros within a width.
      {"%x", {255}, 64, "FF", 2},
      {"%X", {255}, 64, "FF", 2},
      {"%x", {0xABCDEF}, 64, "ABCDEF", 6},
      {"%8x", {255}, 64, "      FF", 8},
      {"%8X", {255}, 64, "000000FF", 8},
      {"%-8X|", {255}, 64, "FF      |", 9},
      {"%8.4X", {255}, 64, "    00FF", 8},
      {"%.4x", {255}, 64, "00FF", 4},
      {"%08x", {255}, 64, "000000FF", 8},
      {"%x", {0xFFFFFFFFu}, 64, "FFFFFFFF", 8},
      {"%x", {0x1234567890ull}, 64, "34567890", 8},
      {"%lx", {0x100401008A300408ull}, 64, "100401008A300408", 16},
      {"%lX", {0}, 64, "0", 1},
      {"%.0x", {0}, 64, "", 0},
      {"%+x", {255}, 64, "+FF", 3},
      {"% X", {255}, 64, " FF", 3},
      // %p: %X with the long flag, nothing in front of the digits.
      {"%p", {0xDB1099CC}, 64, "DB1099CC", 8},
      {"%p", {0x100401008A300408ull}, 64, "100401008A300408", 16},
      {"%16p", {0xDB1099CC}, 64, "00000000DB1099CC", 16},
      {"%+ p", {255}, 64, "FF", 2},
      {"%-10p|", {255}, 64, "FF        |", 11},
      {"%,p", {1000000}, 64, "F4240", 5},
      {"%p", {0}, 64, "0", 1},
      // Asterisks take width and precision from the slots, in order.
      {"%*d", {5, 42}, 64, "   42", 5},
      {"%-*d|", {5, 42}, 64, "42   |", 6},
      {"%.*d", {4, 42}, 64, "0042", 4},
      {"%*.*d", {6, 3, 7}, 64, "   007", 6},
      {"%**d", {9, 3, 42}, 64, " 42", 3},
      {"%*5d", {9, 42}, 64, "   42", 5},
      {"%0*d", {5, 42}, 64, "00042", 5},
      {"%*d", {0, 42}, 64, "42", 2},
      {"%.*a", {2, Slot(kHello)}, 64, "he", 2},
      {"%*d|%d", {3, 1, 2}, 64, "  1|2", 5},
      // Widths beyond any buffer fill it and stop at its end.
      {"%*d", {~0ull, 42}, 16, "               ", 15},
      {"%-*d", {~0ull, 42}, 16, "42             ", 15},
      {"%99999999999999999999999d", {42}, 8, "       ", 7},
      {"%.*d", {kTopBit, 42}, 8, "0000000", 7},
      {"%.*a", {~0ull, Slot(kHi)}, 8, "       ", 7},
      // %a
      {"%a", {Slot(kHello)}, 64, "hello", 5},
      {"%a", {0}, 64, "<null string>", 13},
      {"%3a", {0}, 64, "<null string>", 13},
      {"%.4a", {0}, 64, "<nul", 4},
      {"%.3a", {Slot(kHello)}, 64, "hel", 3},
      {"%.6a", {Slot(kHi)}, 64, "    hi", 6},
      {"%-.6a|", {Slot(kHi)}, 64, "    hi|", 7},
      {"%8a", {Slot(kHi)}, 64, "      hi", 8},
      {"%-8a|", {Slot(kHi)}, 64, "hi      |", 9},
      {"%8.3a", {Slot(kHello)}, 64, "     hel", 8},
      {"%-8.3a|", {Slot(kHello)}, 64, "hel     |", 9},
      {"%-8.6a|", {Slot(kHi)}, 64, "    hi  |", 9},
      {"%.0a", {Slot(kHello)}, 64, "", 0},
      {"%.a", {Slot(kHello)}, 64, "h", 1},
      {"[%a]", {Slot(kEmpty)}, 64, "[]", 2},
      {"%5a", {Slot(kEmpty)}, 64, "     ", 5},
      {"%+ ,0la", {Slot(kHi)}, 64, "hi", 2},
      {"%05a", {Slot(kHi)}, 64, "   hi", 5},
      {"%a|%d", {0, 7}, 64, "<null string>|7", 15},
      // %s and %S: 16-bit strings, each character stored as its low byte.
      {"%s", {Slot(kWide)}, 64, "wide", 4},
      {"%S", {Slot(kWide)}, 64, "wide", 4},
      {"%s", {0}, 64, "<null string>", 13},
      {"%S", {0}, 64, "<null string>", 13},
      {"%.2s", {Slot(kWide)}, 64, "wi", 2},
      {"%.6S", {Slot(kWide)}, 64, "  wide", 6},
      {"%6s|%-6S|", {Slot(kWide), Slot(kWide)}, 64, "  wide|wide  |", 14},
      {"%s", {Slot(kWideHigh)}, 64, "AB", 2},
      {"%s", {Slot(kWideLowZero)}, 64, "A\0B"sv, 3},
      {"%s", {Slot(kOddWide + 1)}, 64, "hi", 2},
      // %c: the low 16 bits, stored as the low byte.
      {"%c", {'A'}, 64, "A", 1},
      {"%c", {0x141}, 64, "A", 1},
      {"%c", {0x10041}, 64, "A", 1},
      {"[%c]", {0x10000}, 64, "[ ]", 3},
      {"%3c", {'x'}, 64, "  x", 3},
      {"%-3c|", {'x'}, 64, "x  |", 4},
      {"%.0c", {'x'}, 64, "", 0},
      {"%.3c", {'x'}, 64, "  x", 3},
      // Other conversion characters print themselves.
      {"%%", {}, 64, "%", 1},
      {"100%%", {}, 64, "100%", 4},
      {"%i", {}, 64, "i", 1},
      {"%q%d", {7}, 64, "q7", 2},
      {"%5%", {}, 64, "    %", 5},
      {"%-3i|", {}, 64, "i  |", 4},
      {"%.0%", {}, 64, "", 0},
      {"%05%", {}, 64, "    %", 5},
      // %g
      {"%g", {Slot(kGuidBytes)}, 64, "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9", 36},
      {"%g", {Slot(kOddGuid.bytes)}, 64, "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9", 36},
      {"%g", {Slot(kZeroGuid)}, 64, "00000000-0000-0000-0000-000000000000", 36},
      {"%g", {0}, 64, "<null guid>", 11},
      {"%.8g", {Slot(kGuidBytes)}, 64, "EC87D643", 8},
      {"%40g", {Slot(kGuidBytes)}, 64, "    EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9", 40},
      {"%-13g|", {0}, 64, "<null guid>  |", 14},
      // %t: month/day/year, two blanks, hour:minute.
      {"%t", {Slot(kTime)}, 64, "03/07/2000  09:05", 17},
      {"%t", {Slot(kWideTime)}, 64, "255/255/65535  255:255", 22},
      {"%t", {0}, 64, "<null time>", 11},
      {"%.10t", {Slot(kTime)}, 64, "03/07/2000", 10},
      // %r: names by range, everything else as the low 32 bits in 8 digits.
      {"%r", {0}, 64, "Success", 7},
      {"%r", {1}, 64, "Warning Unknown Glyph", 21},
      {"%r", {5}, 64, "Warning Stale Data", 18},
      {"%r", {6}, 64, "00000006", 8},
      {"%r", {0x100000005ull}, 64, "00000005", 8},
      {"%r", {0x80000003u}, 64, "80000003", 8},
      {"%r", {kTopBit | 1}, 64, "Load Error", 10},
      {"%r", {kTopBit | 3}, 64, "Unsupported", 11},
      {"%r", {kTopBit | 17}, 64, "No mapping", 10},
      {"%r", {kTopBit | 29}, 64, "Reserved (29)", 13},
      {"%r", {kTopBit | 33}, 64, "Compromised Data", 16},
      {"%r", {kTopBit | 34}, 64, "00000022", 8},
      {"%r", {kTopBit | 0x64}, 64, "00000064", 8},
      {"%r", {kTopBit}, 64, "00000000", 8},
      {"%r", {kTopBit | (1ull << 32) | 3}, 64, "00000003", 8},
      {"%r", {~0ull}, 64, "FFFFFFFF", 8},
      {"%-15r|", {kTopBit | 3}, 64, "Unsupported    |", 16},
      {"%.3r", {kTopBit | 3}, 64, "Uns", 3},
      {"%+,012r", {kTopBit | 3}, 64, " Unsupported", 12},
      // Everything is cut at the buffer's end, before the NUL.
      {"hello", {}, 1, "", 0},
      {"%d", {42}, 1, "", 0},
      {"ab", {}, 2, "a", 1},
      {"abc\n", {}, 5, "abc\r", 4},
      {"abc\n", {}, 4, "abc", 3},
      {"%d", {123456}, 4, "123", 3},
      {"%8X", {255}, 5, "0000", 4},
      {"%-8d|", {1}, 6, "1    ", 5},
      {"%+05d", {42}, 2, "+", 1},
      {"%a", {Slot(kHello)}, 3, "he", 2},
      {"%.6a", {Slot(kHi)}, 4, "   ", 3},
      {"%s", {Slot(kWide)}, 3, "wi", 2},
      {"%g", {Slot(kGuidBytes)}, 10, "EC87D643-", 9},
      {"%,d", {1000000}, 4, "1,0", 3},
      {"%r", {kTopBit | 3}, 5, "Unsu", 4},
      {"%5", {}, 3, "  ", 2},
  };
}

class FormatConformance : public FormatImageTest {};

TEST_F(FormatConformance, TableOfFormats) {
  for (const Case &row : Cases()) {
    SCOPED_TRACE(::testing::Message() << "format \"" << row.format << "\" size " << row.size);
    Result result = FormatSlots(row.size, row.format, row.slots);
    EXPECT_FALSE(result.untouched);
    EXPECT_EQ(result.text, row.text);
    EXPECT_EQ(result.count, row.count);
  }
}

// Each number letter does its own with the same directives: %d reads a signed
// value, %u ignores the sign flag, %X pads with zeros within a width, %p is
// 64-bit %X that ignores the sign and blank flags. The value's low 32 bits are
// -42 and its high ones 0x12, so the 32-bit letters and the 64-bit ones differ.
TEST_F(FormatConformance, EachNumberLetterMakesItsOwnOfTheFlags) {
  constexpr UINT64 kHighAndMinus42 = 0x12FFFFFFD6ull;
  const char *const formats[] = {"%?", "%12?", "%-12?|", "%012?", "%l?", "%+?", "% ?"};
  const UINT64 values[] = {kHighAndMinus42, kHighAndMinus42, kHighAndMinus42, kHighAndMinus42,
                           kHighAndMinus42, 42, 42};
  struct Row {
    char letter;
    std::string_view texts[7];
  } rows[] = {
      {'d', {"-42", "         -42", "-42         |", "-00000000042", "81604378582", "+42", " 42"}},
      {'u', {"4294967254", "  4294967254", "4294967254  |", "004294967254", "81604378582", "42", " 42"}},
      {'x', {"FFFFFFD6", "    FFFFFFD6", "FFFFFFD6    |", "0000FFFFFFD6", "12FFFFFFD6", "+2A", " 2A"}},
      {'X', {"FFFFFFD6", "0000FFFFFFD6", "FFFFFFD6    |", "0000FFFFFFD6", "12FFFFFFD6", "+2A", " 2A"}},
      {'p', {"12FFFFFFD6", "0012FFFFFFD6", "12FFFFFFD6  |", "0012FFFFFFD6", "12FFFFFFD6", "2A", "2A"}},
  };
  for (const Row &row : rows) {
    for (size_t column = 0; column < std::size(formats); column++) {
      std::string format = formats[column];
      format[format.find('?')] = row.letter;
      SCOPED_TRACE(format);
      EXPECT_EQ(FormatSlots(64, format.c_str(), {values[column]}).text, row.texts[column]);
    }
  }
}

// GUIDs, times and unnamed statuses of seeded values, against their texts
// built here from each field read by hand: a GUID's 32-bit, two 16-bit and
// eight 8-bit fields in hexadecimal, a time's month, day, year, hour and
// minute in decimal with their fewest digits, a status's low 32 bits.
TEST_F(FormatConformance, SeededGuidsTimesAndStatusesPrintTheirFields) {
  std::mt19937_64 random(2701);
  for (int round = 0; round < 200; round++) {
    uint8_t record[16];
    for (uint8_t &byte : record) {
      byte = static_cast<uint8_t>(random());
    }
    // Small values too, so that the fewest digits show.
    if (round % 2 == 0) {
      for (uint8_t &byte : record) {
        byte %= 10;
      }
    }
    auto little = [&](int at, int size) {
      uint32_t value = 0;
      for (int index = size - 1; index >= 0; index--) {
        value = value << 8 | record[at + index];
      }
      return value;
    };
    char guid[64];
    snprintf(guid, sizeof guid, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", little(0, 4), little(4, 2),
             little(6, 2), record[8], record[9], record[10], record[11], record[12], record[13], record[14],
             record[15]);
    char time[64];
    snprintf(time, sizeof time, "%02u/%02u/%04u  %02u:%02u", record[2], record[3], little(0, 2), record[4],
             record[5]);
    const UINT64 status = random() | 0x40;  // past both tables of names
    char statusText[16];
    snprintf(statusText, sizeof statusText, "%08X", static_cast<uint32_t>(status));
    SCOPED_TRACE(::testing::Message() << "round " << round);
    EXPECT_EQ(FormatSlots(64, "%g", {Slot(record)}).text, guid);
    EXPECT_EQ(FormatSlots(64, "%t", {Slot(record)}).text, time);
    EXPECT_EQ(FormatSlots(64, "%r", {status}).text, statusText);
  }
}

// %r names every status of the two status-name tables, spelt as they give
// them; the value just past each table takes the fallback.
TEST_F(FormatConformance, EveryStatusNameAsTheTablesSpellIt) {
  const std::vector<std::string> warnings = {"Success", "Warning Unknown Glyph", "Warning Delete Failure",
                                             "Warning Write Failure", "Warning Buffer Too Small", "Warning Stale Data"};
  const std::vector<std::string> errors = {
      "Load Error",       "Invalid Parameter", "Unsupported",        "Bad Buffer Size",      "Buffer Too Small",
      "Not Ready",        "Device Error",      "Write Protected",    "Out of Resources",     "Volume Corrupt",
      "Volume Full",      "No Media",          "Media changed",      "Not Found",            "Access Denied",
      "No Response",      "No mapping",        "Time out",           "Not started",          "Already started",
      "Aborted",          "ICMP Error",        "TFTP Error",         "Protocol Error",       "Incompatible Version",
      "Security Violation", "CRC Error",       "End of Media",       "Reserved (29)",        "Reserved (30)",
      "End of File",      "Invalid Language",  "Compromised Data"};
  ASSERT_EQ(warnings.size() + errors.size(), 39u);
  const UINT64 top = 0x8000000000000000ull;
  for (UINT64 value = 0; value <= warnings.size(); value++) {
    SCOPED_TRACE(value);
    const std::string expected = value < warnings.size() ? warnings[value] : "00000006";
    EXPECT_EQ(FormatSlots(64, "%r", {value}).text, expected);
  }
  for (UINT64 low = 1; low <= errors.size() + 1; low++) {
    SCOPED_TRACE(low);
    const std::string expected = low <= errors.size() ? errors[low - 1] : "00000022";
    EXPECT_EQ(FormatSlots(64, "%r", {top | low}).text, expected);
  }
}

TEST_F(FormatConformance, LongFormatIsCutToTheDebugBuffer) {
  const std::string format(600, 'x');
  Result result = FormatSlots(512, format.c_str(), {});
  EXPECT_EQ(result.count, 511u);
  EXPECT_EQ(result.text, std::string(511, 'x'));

  // A line end that does not fit whole keeps its carriage return.
  const std::string ending = std::string(510, 'y') + "\n";
  result = FormatSlots(512, ending.c_str(), {});
  EXPECT_EQ(result.text, std::string(510, 'y') + "\r");
}

// Plain text of every length from 0 to 80 (the word copies change their steps
// at 8, 16 and 32 characters), of varied characters: letters, digits, the
// blank and the other characters below the percent sign that are not line
// ends, and bytes above 0x7F; without and with a final line feed, in a buffer
// with room to spare, in one that fits it exactly and in one a character short.
TEST_F(FormatConformance, PlainTextOfEveryLengthIsCopiedWhole) {
  std::mt19937 random(1812);
  const std::string alphabet = "abcXYZ019 !\"#$&'()*+,-./:;<=>?@[]_{|}~\t\x01\x1F\x7F\x80\xFF";
  for (size_t length = 0; length <= 80; length++) {
    std::string text;
    for (size_t index = 0; index < length; index++) {
      text += alphabet[random() % alphabet.size()];
    }
    for (bool lineFeed : {false, true}) {
      const std::string format = text + (lineFeed ? "\n" : "");
      const std::string expected = text + (lineFeed ? "\r\n" : "");
      SCOPED_TRACE(::testing::Message() << "length " << length << (lineFeed ? " and a line feed" : ""));
      Result spare = FormatSlots(expected.size() + 9, format.c_str(), {});
      EXPECT_EQ(spare.text, expected);
      EXPECT_EQ(spare.count, expected.size());
      Result exact = FormatSlots(expected.size() + 1, format.c_str(), {});
      EXPECT_EQ(exact.text, expected);
      EXPECT_EQ(exact.count, expected.size());
      if (!expected.empty()) {
        Result shorter = FormatSlots(expected.size(), format.c_str(), {});
        EXPECT_EQ(shorter.text, expected.substr(0, expected.size() - 1));
      }
    }
  }
}

// Formats with more special characters than the first pass notes offsets
// for (it notes 32), and with the first special character at varied places:
// seeded runs of text, decimals and line ends of either kind, built up with
// the text each piece prints.
TEST_F(FormatConformance, ManySpecialCharactersAreWalkedInOrder) {
  std::mt19937 random(2412);
  const std::string letters = "mirrofield #!$";
  for (size_t pieces : {1u, 2u, 15u, 16u, 17u, 31u, 32u, 33u, 34u, 60u}) {
    std::string format, expected;
    std::vector<UINT64> slots;
    for (size_t piece = 0; piece < pieces; piece++) {
      // At least one letter between two line ends, which would otherwise pair up.
      for (size_t length = 1 + random() % 4; length > 0; length--) {
        char letter = letters[random() % letters.size()];
        format += letter;
        expected += letter;
      }
      switch (random() % 4) {
        case 0: format += "\n"; expected += "\r\n"; break;
        case 1: format += "\r"; expected += "\r"; break;
        case 2: format += "%%"; expected += "%"; break;
        default: {
          UINT64 value = random() % 100000;
          slots.push_back(value);
          format += "%d";
          expected += std::to_string(value);
        }
      }
    }
    SCOPED_TRACE(format);
    Result result = FormatSlots(512, format.c_str(), slots);
    EXPECT_EQ(result.text, expected);
    EXPECT_EQ(result.count, expected.size());
  }
}

TEST_F(FormatConformance, NullArgumentListReadsZeros) {
  Result result = Run(64, [](char *buffer, size_t size) { return Format()(buffer, size, "%d %a %r", nullptr); });
  EXPECT_EQ(result.text, "0 <null string> Success");
}

TEST_F(FormatConformance, RefusedCallsStoreNothing) {
  const std::string atLimit(FORMAT_MAX_STRING_LENGTH, 'z');
  const std::string overLimit(FORMAT_MAX_STRING_LENGTH + 1, 'z');
  const std::string overLimitByLineFeed = atLimit + "\n";
  const std::string overLimitAfterDirective = "%d" + std::string(FORMAT_MAX_STRING_LENGTH - 1, 'z');
  struct Refusal {
    const char *what;
    const char *format;
    size_t claimedSize;
  };
  const Refusal refusals[] = {
      {"size 0", "abc", 0},
      {"size above the limit", "abc", FORMAT_MAX_BUFFER_SIZE + 1},
      {"size far above the limit", "abc", ~size_t{0}},
      {"null format", nullptr, 16},
      {"format over the limit", overLimit.c_str(), 16},
      {"format over the limit by its final line feed", overLimitByLineFeed.c_str(), 16},
      {"format over the limit after a directive", overLimitAfterDirective.c_str(), 16},
  };
  for (const Refusal &refusal : refusals) {
    SCOPED_TRACE(refusal.what);
    // The claimed size may exceed the real buffer: a refused call writes nothing.
    Result result = Run(16, [&](char *buffer, size_t) {
      return Format()(buffer, refusal.claimedSize, refusal.format, nullptr);
    });
    EXPECT_EQ(result.count, 0u);
    EXPECT_TRUE(result.untouched);
  }
  EXPECT_EQ(Format()(nullptr, 16, "abc", nullptr), 0u);

  // The limits themselves are accepted.
  Result result = FormatSlots(FORMAT_MAX_BUFFER_SIZE, atLimit.c_str(), {});
  EXPECT_EQ(result.count, FORMAT_MAX_BUFFER_SIZE - 1);
  EXPECT_EQ(result.text, atLimit.substr(0, FORMAT_MAX_BUFFER_SIZE - 1));
}

}  // namespace
}  // namespace formattest
