#include "sim/modules/HobList.h"

#include "sim/firmware/Firmware.h"
#include "sim/platform/Platform.h"
#include "sim/platform/ScenarioReader.h"
#include "sim/trace/JsonDocument.h"
#include "sim/trace/Numbers.h"
#include "sim/trace/PlatformGuids.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <stdexcept>

namespace dxesim {
namespace {

constexpr uint16_t kGuidExtension = 0x0004;
constexpr uint16_t kEndOfHobList = 0xFFFF;
// Type (2 bytes), length (2) and four reserved bytes, which the builders leave at 0.
constexpr size_t kGenericHeaderSize = 8;
// The generic header (8) and GUID (16), then signature, handle and size at 24, 28 and 32, two
// single bytes at 36 and 37 and a 16-bit field at 38; the data starts at 40.
constexpr size_t kHeapHobFixedSize = 40;
constexpr EFI_GUID kHeapTransferHobGuid = {0xD97D161A, 0x16CD, 0x4ADA, {0xB9, 0xF6, 0xAE, 0xC3, 0xF9, 0xFC, 0xCC, 0x2C}};

// Little-endian and without a bounds check: the caller must have sized the buffer to hold the
// bytes written. The same goes for the two helpers below.
void Put16(std::vector<uint8_t> &out, size_t at, uint16_t value) {
  out[at] = uint8_t(value);
  out[at + 1] = uint8_t(value >> 8);
}

void Put32(std::vector<uint8_t> &out, size_t at, uint32_t value) {
  for (int i = 0; i < 4; i++) out[at + i] = uint8_t(value >> (8 * i));
}

// The first three fields are stored little-endian and Data4 in its own order, 16 bytes in all.
void PutGuid(std::vector<uint8_t> &out, size_t at, const EFI_GUID &guid) {
  Put32(out, at, guid.Data1);
  Put16(out, at + 4, guid.Data2);
  Put16(out, at + 6, guid.Data3);
  std::memcpy(&out[at + 8], guid.Data4, 8);
}

// Adds 7 and clears the low three bits: 41 becomes 48, and 48 stays 48.
size_t RoundUp8(size_t value) { return (value + 7) & ~size_t(7); }

// Each HOB is appended to the list in place.
void AppendHeapHob(std::vector<uint8_t> &list, const HeapHobDesc &hob) {
  const size_t at = list.size();
  uint32_t size = hob.size.value_or(uint32_t(hob.data.size()));
  size_t natural = RoundUp8(kHeapHobFixedSize + std::max<size_t>(size, hob.data.size()));
  uint16_t length = hob.hob_length.value_or(uint16_t(natural));
  list.resize(at + natural, 0);
  Put16(list, at, kGuidExtension);
  Put16(list, at + 2, length);
  PutGuid(list, at + 8, kHeapTransferHobGuid);
  Put32(list, at + 24, hob.signature);
  Put32(list, at + 28, hob.handle);
  Put32(list, at + 32, size);
  list[at + 36] = hob.pool_selector;
  list[at + 37] = hob.import_flag;
  Put16(list, at + 38, hob.reserved);
  std::copy(hob.data.begin(), hob.data.end(), list.begin() + at + kHeapHobFixedSize);
  // A length below the generic header ends the walk there, so the HOB keeps
  // its natural bytes; otherwise the next HOB starts where the length says.
  if (length >= kGenericHeaderSize) list.resize(at + length, 0);
}

void AppendOtherHob(std::vector<uint8_t> &list, const OtherHobDesc &hob) {
  const size_t at = list.size();
  const size_t size = std::max<size_t>(hob.length, kGenericHeaderSize);
  list.resize(at + size, 0);
  Put16(list, at, hob.hob_type);
  Put16(list, at + 2, hob.length);
  if (hob.name && size >= 24) PutGuid(list, at + 8, *hob.name);
}

void AppendEndHob(std::vector<uint8_t> &list) {
  const size_t at = list.size();
  list.resize(at + kGenericHeaderSize, 0);
  Put16(list, at, kEndOfHobList);
  Put16(list, at + 2, kGenericHeaderSize);
}

void AppendHobs(std::vector<uint8_t> &list, std::span<const HobDesc> hobs) {
  for (const HobDesc &hob : hobs) {
    if (const auto *heap = std::get_if<HeapHobDesc>(&hob)) {
      AppendHeapHob(list, *heap);
    } else if (const auto *other = std::get_if<OtherHobDesc>(&hob)) {
      AppendOtherHob(list, *other);
    } else {
      AppendEndHob(list);
    }
  }
}

// The list of `first`, then the heap HOBs `then`, then the end marker when
// asked for, and eight zero bytes.
std::vector<uint8_t> BuildHobList(std::span<const HobDesc> first, std::span<const HeapHobDesc> then, bool endMarker) {
  std::vector<uint8_t> list;
  AppendHobs(list, first);
  for (const HeapHobDesc &hob : then) AppendHeapHob(list, hob);
  if (endMarker) AppendEndHob(list);
  list.resize(list.size() + kGenericHeaderSize, 0);
  return list;
}

[[noreturn]] void Bad(const nlohmann::json &entry, const std::string &why) {
  throw std::invalid_argument("entry " + QuoteJson(entry) + ": " + why);
}

uint64_t Number(const nlohmann::json &entry, const char *key, uint64_t max) {
  // Has to come before entry[key]: on a const json, operator[] with a missing key is undefined
  // behaviour, and Bad does not return.
  if (!entry.contains(key)) Bad(entry, std::string("needs \"") + key + "\"");
  const NumberReading number = ReadNumberJson(entry[key], 0, max);
  if (!number.Ok()) Bad(entry, std::string(key) + ": " + number.problem);
  return number.value;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Holds the first digit of a pair in high, which is -1 while none is waiting. Separators are
// skipped even inside a pair, so "1-2 34" gives 0x12 and 0x34.
std::vector<uint8_t> HexBytes(const nlohmann::json &entry, const std::string &text) {
  std::vector<uint8_t> bytes;
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == ':' || c == '-') continue;
    int digit = HexDigit(c);
    if (digit < 0) Bad(entry, "data is not hex");
    if (high < 0) {
      high = digit;
    } else {
      bytes.push_back(uint8_t(high << 4 | digit));
      high = -1;
    }
  }
  if (high >= 0) Bad(entry, "data has an odd number of hex digits");
  return bytes;
}

EFI_GUID GuidFromText(const nlohmann::json &entry, const std::string &text) {
  unsigned d1, d2, d3, b[8];
  int used = 0;
  // %n stores the number of characters consumed and does not count among the 11 conversions.
  // Comparing it with the text's length refuses trailing characters; without the closing brace it
  // is never reached, used stays 0 and the text is refused too.
  if (std::sscanf(text.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}%n", &d1, &d2, &d3, &b[0], &b[1], &b[2],
                  &b[3], &b[4], &b[5], &b[6], &b[7], &used) != 11 ||
      size_t(used) != text.size()) {
    Bad(entry, "name must be written {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}");
  }
  EFI_GUID guid{d1, uint16_t(d2), uint16_t(d3), {}};
  for (int i = 0; i < 8; i++) guid.Data4[i] = uint8_t(b[i]);
  return guid;
}

}  // namespace

namespace {

// Refuses a misspelt optional key, which would otherwise silently leave its default in place.
void OnlyKeys(const nlohmann::json &entry, std::initializer_list<const char *> keys) {
  for (const auto &item : entry.items()) {
    if (std::none_of(keys.begin(), keys.end(), [&](const char *key) { return item.key() == key; })) {
      Bad(entry, "unknown key \"" + item.key() + "\"");
    }
  }
}

}  // namespace

// Overrides the HeapHobDesc defaults only for keys that are present; handle alone is required. The
// "type" key is accepted but not looked at here.
HeapHobDesc HeapBufferFromJson(const nlohmann::json &entry) {
  if (!entry.is_object()) Bad(entry, "must be an object");
  OnlyKeys(entry, {"type", "handle", "data", "size", "pool_selector", "import", "reserved", "hob_length", "signature"});
  HeapHobDesc hob;
  hob.handle = uint32_t(Number(entry, "handle", UINT32_MAX));
  if (entry.contains("data")) {
    if (!entry["data"].is_string()) Bad(entry, "data must be a hex string");
    hob.data = HexBytes(entry, entry["data"].get<std::string>());
  }
  if (entry.contains("size")) hob.size = uint32_t(Number(entry, "size", UINT32_MAX));
  if (hob.size && *hob.size < hob.data.size()) Bad(entry, "size is smaller than the data");
  if (entry.contains("pool_selector")) hob.pool_selector = uint8_t(Number(entry, "pool_selector", 0xFF));
  if (entry.contains("import")) hob.import_flag = uint8_t(Number(entry, "import", 0xFF));
  if (entry.contains("reserved")) hob.reserved = uint16_t(Number(entry, "reserved", 0xFFFF));
  if (entry.contains("hob_length")) hob.hob_length = uint16_t(Number(entry, "hob_length", 0xFFFF));
  if (entry.contains("signature")) {
    const nlohmann::json &signature = entry["signature"];
    // A four-character string is taken as characters unless it begins with "0x": "HEAP" becomes
    // 0x50414548, while "0x12" goes to Number.
    if (signature.is_string() && signature.get<std::string>().size() == 4 &&
        signature.get<std::string>().rfind("0x", 0) != 0) {
      // Four characters in memory order, as "HEAP" is.
      const std::string text = signature.get<std::string>();
      hob.signature = uint32_t(uint8_t(text[0])) | uint32_t(uint8_t(text[1])) << 8 |
                      uint32_t(uint8_t(text[2])) << 16 | uint32_t(uint8_t(text[3])) << 24;
    } else {
      hob.signature = uint32_t(Number(entry, "signature", UINT32_MAX));
    }
  }
  const size_t natural = kHeapHobFixedSize + std::max<size_t>(hob.size.value_or(0), hob.data.size());
  // Only a derived length has to fit, because HeapHobBytes narrows it to 16 bits; an explicit
  // hob_length is exempt. The largest payload is 65488 bytes (40 + 65488 = 65528), as one byte
  // more rounds up to 65536.
  if (!hob.hob_length && RoundUp8(natural) > 0xFFFF) Bad(entry, "the HOB does not fit a 16-bit HobLength");
  return hob;
}

namespace {

OtherHobDesc OtherFromJson(const nlohmann::json &entry) {
  OnlyKeys(entry, {"type", "hob_type", "length", "name"});
  OtherHobDesc hob;
  hob.hob_type = uint16_t(Number(entry, "hob_type", 0xFFFF));
  if (entry.contains("length")) hob.length = uint16_t(Number(entry, "length", 0xFFFF));
  if (entry.contains("name")) {
    if (!entry["name"].is_string()) Bad(entry, "name must be a GUID string");
    hob.name = GuidFromText(entry, entry["name"].get<std::string>());
  }
  return hob;
}

}  // namespace

std::vector<uint8_t> BuildHobList(const HobListDesc &desc) { return BuildHobList(desc.hobs, {}, desc.end_marker); }

HobListDesc HobListFromJson(const nlohmann::json &scenario) {
  HobListDesc desc;
  if (scenario.contains("hobs")) {
    const nlohmann::json &hobs = scenario["hobs"];
    if (!hobs.is_array()) throw std::invalid_argument("hobs must be an array");
    for (const nlohmann::json &entry : hobs) {
      if (!entry.is_object() || !entry.contains("type") || !entry["type"].is_string()) {
        throw std::invalid_argument("hobs entry " + QuoteJson(entry) + ": needs a \"type\" of heap, other or end");
      }
      const std::string type = entry["type"].get<std::string>();
      try {
        if (type == "heap") {
          desc.hobs.emplace_back(HeapBufferFromJson(entry));
        } else if (type == "other") {
          desc.hobs.emplace_back(OtherFromJson(entry));
        } else if (type == "end") {
          OnlyKeys(entry, {"type"});
          desc.hobs.emplace_back(EndHobDesc{});
        } else {
          Bad(entry, "type must be heap, other or end");
        }
      } catch (const std::invalid_argument &error) {
        throw std::invalid_argument(std::string("hobs ") + error.what());
      }
    }
  }
  if (scenario.contains("hob_list_no_end")) {
    if (!scenario["hob_list_no_end"].is_boolean()) throw std::invalid_argument("hob_list_no_end must be true or false");
    desc.end_marker = !scenario["hob_list_no_end"].get<bool>();
  }
  return desc;
}

void HobListModule::BeforeEntry(Platform &platform) {
  // Built from the two lists as they are, without a copy of them.
  image_.emplace(BuildHobList(entries_, appended_, endMarker_));
  if (inConfigTable_) platform.Fw().AddConfigurationTable(dxesim::kHobListGuid, image_->Address());
  platform.Log()
      .Add("hob_list")
      .Hex("address", reinterpret_cast<uintptr_t>(image_->Address()))
      .Uint("bytes", image_->Size())
      .Uint("entries", entries_.size() + appended_.size())
      .Bool("end_marker", endMarker_)
      .Bool("in_config_table", inConfigTable_);
}

HobListModule &HobListOf(Platform &platform) {
  if (auto *found = dynamic_cast<HobListModule *>(platform.FindModule(HobListModule::kName))) return *found;
  auto module = std::make_unique<HobListModule>();
  HobListModule &added = *module;
  platform.AddModule(std::move(module));
  return added;
}

Installer ParseHobsSection(const nlohmann::json *section, const std::string &path) {
  std::vector<HobDesc> hobs;
  if (section != nullptr) {
    try {
      // Wrapped under "hobs" so the section passes through the same parser as a whole scenario.
      // Only the entries are used, since the end marker has a row of its own.
      hobs = HobListFromJson(nlohmann::json{{"hobs", *section}}).hobs;
    } catch (const std::invalid_argument &error) {
      throw ScenarioError("key '" + path + "': " + error.what());
    }
  }
  // Replaces the scenario's entries but leaves appended HOBs alone, so it may run before or after
  // an installer that appends.
  return [hobs](Platform &platform) { HobListOf(platform).SetEntries(hobs); };
}

Installer ParseHobListNoEnd(const nlohmann::json *section, const std::string &path) {
  // An absent key counts as false, so the end marker is written.
  const bool noEnd = section != nullptr && ReadBool(*section, path);
  return [noEnd](Platform &platform) { HobListOf(platform).SetEndMarker(!noEnd); };
}

Installer ParseHobListInConfigTable(const nlohmann::json *section, const std::string &path) {
  // An absent key counts as true here, so the list is placed in the table by default.
  const bool placed = section == nullptr || ReadBool(*section, path);
  return [placed](Platform &platform) { HobListOf(platform).SetInConfigTable(placed); };
}

// The 64-bit elements provide the alignment, and their count is rounded up: 13 bytes take two
// elements, with the last three bytes zero. size_ keeps the exact 13.
HobListImage::HobListImage(const std::vector<uint8_t> &bytes)
    : storage_((bytes.size() + 7) / 8, 0), size_(bytes.size()) {
  // data() of an empty vector may be null, which memcpy must not be given even for zero bytes.
  if (!bytes.empty()) std::memcpy(storage_.data(), bytes.data(), bytes.size());
}

}  // namespace dxesim
