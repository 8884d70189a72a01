// The firmware a unit test hands a freshly loaded driver image: a system
// table, boot services and runtime services in which every slot answers. A
// test (or a folder's fake built on this one) puts its own functions into the
// slots it means the driver to call; every other slot answers EFI_UNSUPPORTED,
// records the call by the service's name and fails the running test naming it,
// instead of crashing on a null pointer.
//
// Faults are injected in one form, a list of rules ("call N of service S
// answers status T"), that each service of a fake consults through Fault().
//
// Firmware calls carry no context, so one fake is current at a time: the one
// constructed last.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "include/UefiServices.h"

namespace dxesim {
class DriverImage;
}

namespace testsupport {

inline constexpr int kEveryCall = 0;

// Call number `call` (from 1; kEveryCall: every call) of `service` answers
// `status`. With an error status a service does nothing else; with a warning
// it does its work and answers the warning. With `noInterface` it answers the
// status but hands back no buffer or interface (a null pointer).
struct FaultRule {
  std::string service;
  int call = kEveryCall;
  EFI_STATUS status = EFI_SUCCESS;
  bool noInterface = false;
};

class FakeFirmware {
 public:
  FakeFirmware();
  virtual ~FakeFirmware();
  FakeFirmware(const FakeFirmware &) = delete;
  FakeFirmware &operator=(const FakeFirmware &) = delete;

  // The fake constructed last and still alive; aborts the test when there is none.
  static FakeFirmware &Current();

  // Points the image's firmware context at these tables.
  void AttachTables(const dxesim::DriverImage &image);

  // Counts one call of `service` and returns the rule that applies to it.
  std::optional<FaultRule> Fault(const std::string &service);
  // The status the rule for this call answers, EFI_SUCCESS without one (counts the call).
  EFI_STATUS StatusOf(const std::string &service);
  // How many calls of `service` have been counted.
  int CallsTo(const std::string &service) const;

  EFI_SYSTEM_TABLE SystemTable{};
  EFI_BOOT_SERVICES BootServices{};
  EFI_RUNTIME_SERVICES RuntimeServices{};

  std::vector<FaultRule> Faults;
  // Services called that no fake answers, by name, in order.
  std::vector<std::string> Unexpected;

 private:
  std::map<std::string, int> calls_;
};

}  // namespace testsupport
