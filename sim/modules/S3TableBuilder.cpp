#include "sim/modules/S3TableBuilder.h"

#include <cstring>

#include "sim/firmware/Firmware.h"
#include "sim/machine/Machine.h"
#include "sim/machine/devices/HardwareDebugger.h"
#include "sim/modules/PcdDatabase.h"
#include "sim/platform/Platform.h"
#include "sim/platform/ScenarioReader.h"

namespace dxesim {
namespace {

template <typename T>
void Write(uint8_t *at, T value) {
  // Copying bytes works at any alignment, which matters because the boundary offset comes from the
  // scenario.
  std::memcpy(at, &value, sizeof(T));
}

// The private data as the PCD database publishes it, when it is readable.
KIV_S3_LIB_PRIVATE_DATA *PublishedPrivateData(Platform &platform) {
  PcdDatabase *pcd = PcdDatabase::In(platform);
  if (pcd == nullptr) return nullptr;
  auto *data = reinterpret_cast<KIV_S3_LIB_PRIVATE_DATA *>(pcd->Get(kPcdS3LibPrivateDataToken));
  if (data == nullptr) return nullptr;
  // The token is a plain number that a scenario can choose freely, so it counts as a pointer only
  // if the firmware knows it as pool or the PCD database owns the whole structure.
  if (platform.Fw().IsPool(data) || pcd->Owns(data, sizeof(*data))) return data;
  return nullptr;
}

}  // namespace

void S3TableBuilder::BeforeEntry(Platform &platform) {
  if (!config_.fixSignatureDuringHalt) return;
  // Chained in front of whatever debugger the platform has.
  HardwareDebugger &debugger = DebuggerOf(platform);
  auto previous = debugger.answer;
  debugger.answer = [this, previous](uint32_t eax, uint32_t ebx, uint32_t ecx) -> uint16_t {
    if (ecx == kSignatureHalt && table_ != nullptr) {
      Write<uint32_t>(table_ + S3_TABLE_SIGNATURE_OFFSET, S3_TABLE_SIGNATURE);
      return 1;
    }
    return previous ? previous(eax, ebx, ecx) : 0;
  };
}

void S3TableBuilder::AfterEntry(Platform &platform) {
  if (!config_.build) return;
  KIV_S3_LIB_PRIVATE_DATA *data = PublishedPrivateData(platform);
  if (data == nullptr) {
    platform.Log().Add("s3_table").Str("result", "no private data in token 575");
    return;
  }
  void *memory = nullptr;
  if (platform.Fw().AllocatePool(EfiBootServicesData, config_.size, &memory) != EFI_SUCCESS) {
    platform.Log().Add("s3_table").Str("result", "no memory");
    return;
  }
  table_ = static_cast<uint8_t *>(memory);
  // Bytes not written below keep the fill. With the default offsets, the two bytes at endOffset
  // read 0x5A5A until other code writes them, so end_marker in AfterBoot shows whether that
  // happened.
  std::memset(table_, kTableFill, config_.size);
  Write<uint32_t>(table_ + S3_TABLE_SIGNATURE_OFFSET, config_.signature);
  Write<uint64_t>(table_ + S3_TABLE_BOUNDARY_OFFSET_OFFSET, config_.boundaryOffset);
  Write<uint64_t>(table_ + S3_TABLE_END_OFFSET_OFFSET, config_.endOffset);
  // Written after the header fields, so a boundary offset that overlaps one of them overwrites it.
  if (config_.boundaryMarker) Write<uint32_t>(table_ + config_.boundaryOffset, S3_TABLE_BOUNDARY_MARKER);
  // Linked last, so the private data never points at a half-filled table.
  data->Table = table_;
  platform.Log()
      .Add("s3_table")
      .Str("result", "built")
      .Hex("table", reinterpret_cast<uint64_t>(table_))
      .Hex("private_data", reinterpret_cast<uint64_t>(data))
      .Uint("size", config_.size);
}

void S3TableBuilder::AfterBoot(Platform &platform) {
  RecordBuilder record = platform.Log().Add("s3_state");
  KIV_S3_LIB_PRIVATE_DATA *data = PublishedPrivateData(platform);
  // An unreadable pointer is recorded as 0, and the fields behind it are then left out.
  record.Hex("private_data", reinterpret_cast<uint64_t>(data));
  if (data != nullptr) {
    record.Uint("locked", data->Locked).Uint("closed", data->Closed).Hex("table", reinterpret_cast<uint64_t>(data->Table));
  }
  if (table_ == nullptr) return;
  // This concerns the block built here, which may differ from the table the private data points at
  // by now.
  bool live = platform.Fw().IsPool(table_);
  record.Bool("table_freed", !live);
  if (live) {
    uint16_t marker;
    std::memcpy(&marker, table_ + config_.endOffset, sizeof(marker));
    record.Hex("end_marker", marker);
  }
}

bool S3TableBuilder::Owns(Platform &platform, const void *address, size_t size) const {
  if (table_ == nullptr || !platform.Fw().IsPool(table_)) return false;
  auto *p = static_cast<const uint8_t *>(address);
  // The first two tests keep both subtractions from going below zero. With a table of 0x400 bytes
  // and size 2, the last accepted offset is 0x3FE.
  return p >= table_ && size <= config_.size && static_cast<uint64_t>(p - table_) <= config_.size - size;
}

S3TableBuilder *S3TableBuilder::In(Platform &platform) {
  return dynamic_cast<S3TableBuilder *>(platform.FindModule(kName));
}

Installer ParseS3Table(const nlohmann::json *section, const std::string &path) {
  S3TableConfig config;
  if (section != nullptr) {
    SectionReader reader(*section, path);
    // The section's presence alone turns building on; an empty object builds a table from the
    // defaults.
    config.build = true;
    config.size = reader.Number("size", config.size, 0x100000);
    if (const nlohmann::json *signature = reader.Get("signature")) {
      // Any string of four characters is taken as raw bytes, even one that looks like a number. On
      // a little-endian host "ABCD" becomes 0x44434241.
      if (signature->is_string() && signature->get<std::string>().size() == 4) {
        std::memcpy(&config.signature, signature->get<std::string>().data(), 4);
      } else {
        config.signature = static_cast<uint32_t>(ReadNumber(*signature, reader.PathOf("signature"), UINT32_MAX));
      }
    }
    config.boundaryOffset = reader.Number("boundary_offset", config.boundaryOffset);
    config.boundaryMarker = reader.Bool("boundary_marker", true);
    config.endOffset = reader.Number("end_offset", config.endOffset);
    config.fixSignatureDuringHalt = reader.Bool("fix_signature_during_halt", false);
    reader.Finish();
    // The table is host memory: every field must lie inside it.
    auto inside = [&](uint64_t offset, uint64_t width, const char *key) {
      // Testing the width first keeps the subtraction from wrapping. In a table of 0x400 bytes, a
      // 4-byte field may start at 0x3FC at the latest.
      if (config.size < width || offset > config.size - width) {
        ThrowExpected(reader.PathOf(key), "an offset inside the table of " + std::to_string(config.size) + " bytes",
                      offset);
      }
    };
    // This field's place is fixed, so a failure can only mean the table is too small and is
    // reported against "size".
    inside(S3_TABLE_END_OFFSET_OFFSET, 8, "size");
    inside(config.boundaryOffset, 4, "boundary_offset");
    inside(config.endOffset, 2, "end_offset");
  }
  return [config](Platform &platform) { platform.AddModule(std::make_unique<S3TableBuilder>(config)); };
}

}  // namespace dxesim
