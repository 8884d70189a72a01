// The DXE SMM Ready To Lock protocol, installed by the platform before the
// driver starts, after the trigger protocol, or never.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "sim/platform/Installer.h"
#include "sim/platform/Module.h"

namespace dxesim {

enum class ReadyToLockTime { kBeforeEntry, kAfterTrigger, kNever };

class ReadyToLock : public Module {
 public:
  static constexpr const char *kName = "ready_to_lock";
  explicit ReadyToLock(ReadyToLockTime when) : when_(when) {}
  const char *Name() const override { return kName; }
  void BeforeEntry(Platform &platform) override;
  void AfterEntry(Platform &platform) override;

 private:
  void Install(Platform &platform);
  ReadyToLockTime when_;
  int interface_ = 0;  // the protocol has no members
};

// Scenario key "ready_to_lock": "before_entry", "after_trigger" or "never".
// Absent: after the trigger.
Installer ParseReadyToLock(const nlohmann::json *section, const std::string &path);

}  // namespace dxesim
