// The PI SMM Communication protocol with the handler that takes the
// resume-script table. Each Communicate goes to the trace as kind
// "smm_communicate": the 40-byte message field by field and what the handler
// read through PrivateData during the call (the library frees the table as
// soon as the call returns).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "sim/platform/Installer.h"
#include "sim/platform/Module.h"
#include "s3lib/SmmCommunication.h"

namespace dxesim {

class SmmCommunicationModule : public Module {
 public:
  static constexpr const char *kName = "smm_communication";
  explicit SmmCommunicationModule(bool installed) : installed_(installed) {}
  const char *Name() const override { return kName; }
  void BeforeEntry(Platform &platform) override;
  EFI_SMM_COMMUNICATION_PROTOCOL *Interface() { return &protocol_; }

 private:
  bool installed_;
  EFI_SMM_COMMUNICATION_PROTOCOL protocol_{};
};

// Scenario key "smm_communication": {"installed": bool}. Absent: installed.
Installer ParseSmmCommunication(const nlohmann::json *section, const std::string &path);

}  // namespace dxesim
