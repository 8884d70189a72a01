// The modules that build the resume-script table: after the driver's start-up
// they read PCD token 575 and store a table of their own in the private
// data's Table field. The table may be built broken (wrong signature, no
// boundary marker) and a debugger may correct the signature while the
// library's halt waits. After the boot, kind "s3_state" records what became
// of the private data and the table.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "sim/platform/Installer.h"
#include "sim/platform/Module.h"
#include "s3lib/S3LibPrivateData.h"

namespace dxesim {

struct S3TableConfig {
  bool build = false;
  uint64_t size = 0x400;
  uint32_t signature = S3_TABLE_SIGNATURE;
  uint64_t boundaryOffset = 0x100;
  bool boundaryMarker = true;
  uint64_t endOffset = 0x180;
  // A debugger writes the right signature while the signature halt waits and releases it.
  bool fixSignatureDuringHalt = false;
};

class S3TableBuilder : public Module {
 public:
  static constexpr const char *kName = "s3_table_builder";
  static constexpr uint8_t kTableFill = 0x5A;
  // The halt the library shows for a wrong signature.
  static constexpr uint32_t kSignatureHalt = 0x00090672;

  explicit S3TableBuilder(const S3TableConfig &config) : config_(config) {}
  const char *Name() const override { return kName; }
  void BeforeEntry(Platform &platform) override;
  void AfterEntry(Platform &platform) override;
  void AfterBoot(Platform &platform) override;

  uint8_t *Table() const { return table_; }
  // Whether [address, address + size) lies inside the table while it is live pool.
  bool Owns(Platform &platform, const void *address, size_t size) const;

  static S3TableBuilder *In(Platform &platform);

 private:
  S3TableConfig config_;
  uint8_t *table_ = nullptr;
};

// Scenario key "s3_table": {"size", "signature" (number or 4 characters),
// "boundary_offset", "boundary_marker": bool, "end_offset",
// "fix_signature_during_halt": bool}. Absent: no table is built. Every
// offset must leave its field inside the table.
Installer ParseS3Table(const nlohmann::json *section, const std::string &path);

}  // namespace dxesim
