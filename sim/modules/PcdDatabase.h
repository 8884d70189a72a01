// The platform's PCD database as the resume-script library sees it: the PCD
// protocol with tokens 575 (the library's private data) and 576 (the SMM
// communication buffer, prepared here). Every call of the driver into the
// protocol goes to the trace as kind "pcd" (op, token, value).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "sim/platform/Installer.h"
#include "sim/platform/Module.h"
#include "s3lib/PcdProtocol.h"
#include "s3lib/S3LibPrivateData.h"

namespace dxesim {

// The platform's PCD tokens that the resume-script library uses, as the
// platform's database numbers them.
inline constexpr uint64_t kPcdS3LibPrivateDataToken = 575;  // address of KivS3LibPrivateData, 0 until created
inline constexpr uint64_t kPcdSmmCommBufferToken = 576;     // address of the SMM communication buffer

struct PcdDatabaseConfig {
  bool installed = true;
  // Another module carrying the library started first and published its
  // private data in token 575.
  bool otherModuleCreated = false;
  uint64_t token575 = 0;
  // Token 576 points at the prepared buffer unless a value is given.
  bool preparedBuffer = true;
  uint64_t token576 = 0;
};

class PcdDatabase : public Module {
 public:
  static constexpr const char *kName = "pcd_database";
  static constexpr size_t kCommBufferSize = 64;  // more than the 40 bytes a handover uses
  static constexpr uint8_t kCommBufferFill = 0xCC;

  explicit PcdDatabase(const PcdDatabaseConfig &config);
  const char *Name() const override { return kName; }
  void BeforeEntry(Platform &platform) override;

  // Model side: not traced.
  uint64_t Get(uint64_t token) const;
  void Set(uint64_t token, uint64_t value) { tokens_[token] = value; }
  PCD_PROTOCOL *Interface() { return &protocol_; }
  uint8_t *CommBuffer() { return commBuffer_.data(); }
  // The private data of the module that started first, when there is one.
  KIV_S3_LIB_PRIVATE_DATA *OtherModulePrivateData() { return config_.otherModuleCreated ? &otherData_ : nullptr; }
  // Whether address lies in memory this module owns (for handlers that read it).
  bool Owns(const void *address, size_t size) const;

  // The one in the current platform, or null.
  static PcdDatabase *In(Platform &platform);

 private:
  PcdDatabaseConfig config_;
  PCD_PROTOCOL protocol_{};
  std::map<uint64_t, uint64_t> tokens_;
  std::array<uint8_t, kCommBufferSize> commBuffer_{};
  KIV_S3_LIB_PRIVATE_DATA otherData_{};
};

// Scenario key "pcd": {"installed": bool, "token_575": number | "other_module",
// "token_576": number | "prepared"}. Absent: installed, 575 at 0, 576 prepared.
Installer ParsePcdDatabase(const nlohmann::json *section, const std::string &path);

}  // namespace dxesim
