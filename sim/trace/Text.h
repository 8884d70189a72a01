// Text forms the model reads and writes: "0x..." numbers (read in Numbers.h), GUIDs in registry
// form, hex byte strings and UEFI 16-bit names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "include/UefiBaseTypes.h"

namespace dxesim {

// Lower-case hex digits after "0x", no padding: 0x0, 0xcf9, 0x800000000000000e.
std::string HexString(uint64_t value);

// "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9" (upper case, no braces).
std::string GuidString(const EFI_GUID &guid);
// Accepts the same form, any case, with or without surrounding braces.
std::optional<EFI_GUID> ParseGuid(std::string_view text);
bool SameGuid(const EFI_GUID &a, const EFI_GUID &b);

// Two lower-case hex digits per byte, no separators.
std::string BytesToHex(const uint8_t *data, size_t size);
inline std::string BytesToHex(const std::vector<uint8_t> &bytes) { return BytesToHex(bytes.data(), bytes.size()); }
// Even number of hex digits (either case); whitespace is not allowed.
std::optional<std::vector<uint8_t>> ParseHexBytes(std::string_view text);

// UEFI names are UTF-16; the store and the trace keep them as UTF-8. A
// surrogate pair is one character of four UTF-8 bytes; a lone surrogate,
// which UTF-8 cannot hold, is written as U+FFFD.
std::string Utf16ToUtf8(const CHAR16 *text);
std::string Utf16ToUtf8(std::u16string_view text);
// Null unless the text is valid UTF-8 without NUL: characters beyond U+FFFF
// become surrogate pairs.
std::optional<std::u16string> Utf8ToUtf16(std::string_view text);

// "Success", "Not Found", "Buffer Too Small", ...; "0x..." for others.
std::string StatusName(uint64_t status);

// A ResetSystem type as the trace spells it: "cold", "warm", "shutdown",
// "platform_specific"; "unknown" for others.
const char *ResetTypeName(uint64_t type);

// "TPL_APPLICATION", "TPL_CALLBACK", "TPL_NOTIFY", "TPL_HIGH_LEVEL"; "TPL <n>" for others.
std::string TplName(uint64_t tpl);

}  // namespace dxesim
