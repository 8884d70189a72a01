// The HOB list that the earlier boot phase hands to DXE, built from a
// scenario's description: heap-transfer HOBs, other HOBs between them, the
// end marker, and deliberately malformed lists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/platform/Installer.h"
#include "sim/platform/Module.h"
#include "include/UefiBaseTypes.h"

namespace dxesim {

struct HeapHobDesc {
  uint32_t handle = 0;
  std::vector<uint8_t> data;
  // Size field of the header; defaults to the data's length. A larger size
  // pads the data with zeros.
  std::optional<uint32_t> size;
  uint8_t pool_selector = 0;
  uint8_t import_flag = 1;
  uint32_t signature = 0x50414548;  // "HEAP"
  uint16_t reserved = 0;
  // HobLength field; defaults to 40 + size rounded up to 8. The HOB takes
  // this many bytes of the list (at least 8), truncated or zero-padded.
  std::optional<uint16_t> hob_length;
};

struct OtherHobDesc {
  uint16_t hob_type = 0x0003;
  uint16_t length = 8;
  // For a GUID-extension HOB of another name: written at offset 8 when it fits.
  std::optional<EFI_GUID> name;
};

struct EndHobDesc {};

using HobDesc = std::variant<HeapHobDesc, OtherHobDesc, EndHobDesc>;

struct HobListDesc {
  std::vector<HobDesc> hobs;
  // When false no end marker follows the last entry (explicit end entries
  // stay where they are written).
  bool end_marker = true;
};

// The bytes of the list, with eight zero bytes after it, so that a list that
// lacks its end marker still ends in a HOB of length 0 rather than in
// whatever memory follows.
std::vector<uint8_t> BuildHobList(const HobListDesc &desc);

// Scenario keys: "hobs" (array of entries) and "hob_list_no_end" (bool).
// Throws std::invalid_argument with the offending entry on bad input
// (unknown keys included).
HobListDesc HobListFromJson(const nlohmann::json &scenario);

// One heap buffer description (the keys of a "heap" entry); throws
// std::invalid_argument naming the entry on bad input.
HeapHobDesc HeapBufferFromJson(const nlohmann::json &entry);

// The HOB list as the configuration table points at it: 8-byte aligned
// storage that stays put for the life of the boot.
class HobListImage {
 public:
  explicit HobListImage(const std::vector<uint8_t> &bytes);
  void *Address() { return storage_.data(); }
  size_t Size() const { return size_; }

 private:
  std::vector<uint64_t> storage_;
  size_t size_;
};

// The earlier boot phase's HOB list for one boot. Built at BeforeEntry from
// the scenario's entries, then the HOBs other components appended (the
// debugger's control block), then the end marker; placed in the
// configuration table unless the scenario leaves it out.
class HobListModule : public Module {
 public:
  static constexpr const char *kName = "hob_list";
  const char *Name() const override { return kName; }

  void SetEntries(std::vector<HobDesc> hobs) { entries_ = std::move(hobs); }
  void SetEndMarker(bool present) { endMarker_ = present; }
  void SetInConfigTable(bool placed) { inConfigTable_ = placed; }
  // For other components' installers: a HOB after the scenario's entries.
  void Append(HeapHobDesc hob) { appended_.push_back(std::move(hob)); }

  void BeforeEntry(Platform &platform) override;
  // Null until BeforeEntry has built the list.
  void *Address() { return image_ ? image_->Address() : nullptr; }

 private:
  std::vector<HobDesc> entries_;
  std::vector<HeapHobDesc> appended_;
  bool endMarker_ = true;
  bool inConfigTable_ = true;
  std::optional<HobListImage> image_;
};

// The platform's HOB list module, added on first use.
HobListModule &HobListOf(Platform &platform);

// Scenario rows: "hobs", "hob_list_no_end", "hob_list_in_config_table".
Installer ParseHobsSection(const nlohmann::json *section, const std::string &path);
Installer ParseHobListNoEnd(const nlohmann::json *section, const std::string &path);
Installer ParseHobListInConfigTable(const nlohmann::json *section, const std::string &path);

}  // namespace dxesim
