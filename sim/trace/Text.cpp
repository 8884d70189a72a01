/*
 * Converts between the values of a run and the text that names them: numbers, GUIDs, byte strings,
 * UEFI names, status codes, reset types and TPLs. The functions share no state, so they can be
 * called in any order. Parsers return nullopt on malformed input rather than a partial value,
 * while formatters always give text, falling back to a number, "unknown" or U+FFFD. GuidString
 * with ParseGuid, and BytesToHex with ParseHexBytes, are inverse pairs, so a change to one form
 * must be made on both sides.
 */
#include "sim/trace/Text.h"

#include <cstring>
#include <iterator>

#include "include/UefiServices.h"

#include <fmt/format.h>

namespace dxesim {

std::string HexString(uint64_t value) { return fmt::format("{:#x}", value); }

namespace {
// Gives -1 for a character that is not a hex digit; callers must test for it before shifting, or
// the sign bits would spill into the byte.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX, upper case; every trace record that
// names a protocol carries one, so it is built digit by digit.
std::string GuidString(const EFI_GUID &g) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  // Filling with dashes first means only digits need placing: positions 8, 13, 18 and 23 are never
  // overwritten.
  std::string text(36, '-');
  auto put = [&](size_t at, uint64_t value, int digits) {
    // Works from the last digit back, so leading zeros are kept: put(9, 0xEBA4, 4) writes 4 at 12,
    // A at 11, B at 10 and E at 9.
    for (int i = digits - 1; i >= 0; i--, value >>= 4) text[at + size_t(i)] = kDigits[value & 0xF];
  };
  put(0, g.Data1, 8);
  put(9, g.Data2, 4);
  put(14, g.Data3, 4);
  put(19, g.Data4[0], 2);
  put(21, g.Data4[1], 2);
  for (int i = 0; i < 6; i++) put(24 + 2 * size_t(i), g.Data4[2 + i], 2);
  return text;
}

std::optional<EFI_GUID> ParseGuid(std::string_view text) {
  // Only a matched pair of braces is stripped; a single brace leaves 37 characters, which the
  // length check refuses.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  if (text.size() != 36) return std::nullopt;
  uint8_t bytes[16];
  size_t n = 0;
  for (size_t i = 0; i < 36;) {
    // The groups between dashes have 8, 4, 4, 4 and 12 digits, all even, so a pair never straddles
    // a dash, i + 1 stays within the text, and exactly 16 bytes are filled.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      i++;
      continue;
    }
    int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[n++] = uint8_t(hi << 4 | lo);
    i += 2;
  }
  EFI_GUID g{};
  // The first three fields are written as numbers, highest byte first, so they are built by
  // shifts: EC 87 D6 43 becomes 0xEC87D643 on any host. Data4 is a plain byte array and is copied
  // in order.
  g.Data1 = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
  g.Data2 = uint16_t(bytes[4] << 8 | bytes[5]);
  g.Data3 = uint16_t(bytes[6] << 8 | bytes[7]);
  std::memcpy(g.Data4, bytes + 8, 8);
  return g;
}

bool SameGuid(const EFI_GUID &a, const EFI_GUID &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::string BytesToHex(const uint8_t *data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text(size * 2, '0');
  for (size_t i = 0; i < size; i++) {
    text[2 * i] = kDigits[data[i] >> 4];
    text[2 * i + 1] = kDigits[data[i] & 15];
  }
  return text;
}

std::optional<std::vector<uint8_t>> ParseHexBytes(std::string_view text) {
  // Empty text passes and yields an empty vector, which is distinct from nullopt.
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> bytes(text.size() / 2);
  for (size_t i = 0; i < bytes.size(); i++) {
    int hi = HexDigit(text[2 * i]), lo = HexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[i] = uint8_t(hi << 4 | lo);
  }
  return bytes;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  auto put = [&out](uint32_t c) {
    if (c < 0x80) {
      out.push_back(char(c));
    } else if (c < 0x800) {
      out.push_back(char(0xC0 | (c >> 6)));
      out.push_back(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(char(0xE0 | (c >> 12)));
      out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(char(0x80 | (c & 0x3F)));
    } else {
      out.push_back(char(0xF0 | (c >> 18)));
      out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(char(0x80 | (c & 0x3F)));
    }
  };
  for (size_t i = 0; i < text.size(); i++) {
    const char16_t c = text[i];
    // The bound is tested before the next unit is read, so a high surrogate at the very end falls
    // through to the lone case.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      // D83D DE00 gives 0x3D << 10 | 0x200 = 0xF600, plus 0x10000 is U+1F600, written as F0 9F 98
      // 80.
      put(0x10000 + ((uint32_t(c) - 0xD800) << 10 | (uint32_t(text[i + 1]) - 0xDC00)));
      i++;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      put(0xFFFD);  // a lone surrogate has no UTF-8 form
    } else {
      put(c);
    }
  }
  return out;
}

std::string Utf16ToUtf8(const CHAR16 *text) {
  if (text == nullptr) return "";
  // Names longer than this are not names: stop rather than run through memory.
  size_t length = 0;
  while (length < 1024 && text[length] != 0) length++;
  // A longer text is cut to its first 1024 units; a surrogate pair split by the cut ends in
  // U+FFFD.
  return Utf16ToUtf8(std::u16string_view(text, length));
}

std::optional<std::u16string> Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  for (size_t i = 0; i < text.size();) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    size_t length = 0;
    // least is the smallest code point that needs the chosen length; a smaller result, such as C1
    // 81 for 0x41, is an overlong form.
    uint32_t c = 0, least = 0;
    if (lead < 0x80) {
      length = 1, c = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, c = lead & 0x1F, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, c = lead & 0x0F, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, c = lead & 0x07, least = 0x10000;
    } else {
      return std::nullopt;
    }
    // A sequence cut off by the end of the text is refused here, before its continuation bytes are
    // read.
    if (i + length > text.size()) return std::nullopt;
    for (size_t k = 1; k < length; k++) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      c = c << 6 | (next & 0x3F);
    }
    // Overlong forms, surrogates written as characters and code points past
    // the last are not UTF-8; nor is a NUL a character of a name.
    if (c < least || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF || c == 0) return std::nullopt;
    if (c >= 0x10000) {
      // The reverse of the pairing in Utf16ToUtf8: U+1F600 less 0x10000 is 0xF600, whose upper
      // bits 0x3D give D83D and lower ten bits 0x200 give DE00.
      out.push_back(char16_t(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(char16_t(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out.push_back(char16_t(c));
    }
    i += length;
  }
  return out;
}

}  // namespace dxesim

namespace dxesim {

std::string StatusName(uint64_t status) {
  struct Row {
    uint64_t status;
    const char *name;
  };
  static constexpr Row kRows[] = {
      {EFI_SUCCESS, "Success"},
      {EFI_LOAD_ERROR, "Load Error"},
      {EFI_INVALID_PARAMETER, "Invalid Parameter"},
      {EFI_UNSUPPORTED, "Unsupported"},
      {EFI_BAD_BUFFER_SIZE, "Bad Buffer Size"},
      {EFI_BUFFER_TOO_SMALL, "Buffer Too Small"},
      {EFI_NOT_READY, "Not Ready"},
      {EFI_DEVICE_ERROR, "Device Error"},
      {EFI_WRITE_PROTECTED, "Write Protected"},
      {EFI_OUT_OF_RESOURCES, "Out of Resources"},
      {EFI_NOT_FOUND, "Not Found"},
      {EFI_ACCESS_DENIED, "Access Denied"},
      {EFI_ALREADY_STARTED, "Already started"},
      {EFI_SECURITY_VIOLATION, "Security Violation"},
      {EFI_WARN_UNKNOWN_GLYPH, "Warning Unknown Glyph"},
      {EFI_WARN_DELETE_FAILURE, "Warning Delete Failure"},
      {EFI_WARN_WRITE_FAILURE, "Warning Write Failure"},
      {EFI_WARN_BUFFER_TOO_SMALL, "Warning Buffer Too Small"},
      {EFI_WARN_STALE_DATA, "Warning Stale Data"},
  };
  for (const Row &row : kRows) {
    // The whole 64-bit value is compared, because errors and warnings reuse the same low numbers
    // and differ in the top bit.
    if (row.status == status) return row.name;
  }
  return HexString(status);
}

const char *ResetTypeName(uint64_t type) {
  static constexpr const char *kNames[] = {"cold", "warm", "shutdown", "platform_specific"};
  // The type indexes kNames directly, so the build must fail if the enum's values and the order of
  // the names part ways.
  static_assert(EfiResetCold == 0 && EfiResetWarm == 1 && EfiResetShutdown == 2 && EfiResetPlatformSpecific == 3);
  return type < std::size(kNames) ? kNames[type] : "unknown";
}

std::string TplName(uint64_t tpl) {
  struct Row {
    uint64_t tpl;
    const char *name;
  };
  static constexpr Row kRows[] = {{TPL_APPLICATION, "TPL_APPLICATION"},
                                  {TPL_CALLBACK, "TPL_CALLBACK"},
                                  {TPL_NOTIFY, "TPL_NOTIFY"},
                                  {TPL_HIGH_LEVEL, "TPL_HIGH_LEVEL"}};
  for (const Row &row : kRows) {
    if (row.tpl == tpl) return row.name;
  }
  // Levels between the named ones are shown in decimal, so 5 becomes "TPL 5".
  return "TPL " + std::to_string(tpl);
}

}  // namespace dxesim
