/*
 * Installs a protocol instance at one of two hooks, or at neither. Each hook compares the
 * configured time with its own, so a single pass through the hooks installs it at most once, and
 * kNever matches neither comparison.
 */
#include "sim/modules/ReadyToLock.h"

#include "sim/firmware/Firmware.h"
#include "sim/platform/Platform.h"
#include "sim/platform/ScenarioReader.h"
#include "sim/trace/PlatformGuids.h"

namespace dxesim {

void ReadyToLock::Install(Platform &platform) {
  // A null handle makes the firmware create a new one for this protocol. The handle is not kept,
  // since nothing here uses it again.
  EFI_HANDLE handle = nullptr;
  platform.Fw().InstallProtocolInterface(&handle, &dxesim::kDxeSmmReadyToLockProtocolGuid, EFI_NATIVE_INTERFACE,
                                         &interface_);
}

void ReadyToLock::BeforeEntry(Platform &platform) {
  if (when_ == ReadyToLockTime::kBeforeEntry) Install(platform);
}

// The row of this module follows the trigger module's, so its AfterEntry runs after the trigger.
void ReadyToLock::AfterEntry(Platform &platform) {
  if (when_ == ReadyToLockTime::kAfterTrigger) Install(platform);
}

Installer ParseReadyToLock(const nlohmann::json *section, const std::string &path) {
  ReadyToLockTime when = ReadyToLockTime::kAfterTrigger;
  if (section != nullptr) {
    const std::string word = ReadString(*section, path);
    if (word == "before_entry") {
      when = ReadyToLockTime::kBeforeEntry;
    } else if (word == "after_trigger") {
      when = ReadyToLockTime::kAfterTrigger;
    } else if (word == "never") {
      when = ReadyToLockTime::kNever;
    } else {
      // The match is exact, so a word in other capitals ends up here too.
      ThrowExpected(path, "\"before_entry\", \"after_trigger\" or \"never\"", *section);
    }
  }
  return [when](Platform &platform) { platform.AddModule(std::make_unique<ReadyToLock>(when)); };
}

}  // namespace dxesim
