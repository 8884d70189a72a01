// A small recording stand-in for the firmware and the processor, enough for
// the setup mirror's routines called straight from a freshly loaded image:
// variables, events on protocol installation, LocateProtocol, ResetSystem,
// and port I/O with the power-management register file. Every call is
// logged in order so a test can check what happened and in which order.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sim/image/DriverImage.h"
#include "include/UefiServices.h"
#include "tests/support/FakeFirmware.h"
#include "tests/support/RecordingCpu.h"

namespace mirror_test {

struct Call {
  std::string Service;        // "GetVariable", "SetVariable", "CreateEvent", "RegisterProtocolNotify",
                              // "CloseEvent", "LocateProtocol", "ResetSystem", "io-out", "io-in"
  std::u16string Name;        // variable name
  UINT32 Attributes = 0;
  UINTN Size = 0;
  std::vector<UINT8> Data;    // SetVariable data
  void *Notify = nullptr;     // CreateEvent notify function
  EFI_EVENT Event = nullptr;  // CreateEvent result, RegisterProtocolNotify and CloseEvent argument
  UINT16 Port = 0;
  UINT32 Value = 0;
  EFI_STATUS Status = EFI_SUCCESS;
};

struct Variable {
  UINT32 Attributes = 7;
  std::vector<UINT8> Data;
};

enum class Outcome { Returned, ResetSystem, ResetPort, Hang };

class FakeFirmware : public testsupport::FakeFirmware {
 public:
  FakeFirmware();

  // Points the image's firmware context at this fake and binds its processor.
  void Attach(const dxesim::DriverImage &image);

  // Runs driver code until it returns, resets the platform or spins in PAUSE.
  Outcome Run(const std::function<void()> &body);

  // Installs an interface for Guid: every live event registered for it is signalled.
  Outcome InstallProtocol(const EFI_GUID &guid, void *interface);

  std::vector<Call> CallsOf(const std::string &service) const;

  // An event as the firmware would hand it to a notify function.
  EFI_EVENT NewEvent();

  testsupport::RecordingCpu Cpu;

  std::map<std::u16string, Variable> Variables;  // both variables have distinct names
  std::vector<Call> Calls;
  bool ResetSystemResets = false;  // otherwise ResetSystem returns
  bool ResetPortResets = false;    // otherwise 0x06 on port 0xCF9 is only recorded
  UINT8 PmRegisters[256] = {};

  // Internal state used by the trampolines.
  struct Event {
    void *Notify;
    bool Closed;
    std::vector<EFI_GUID> Registered;
  };
  std::vector<Event> Events;  // EFI_EVENT is index + 1
  std::vector<std::pair<EFI_GUID, void *>> Protocols;
  UINT8 PmIndex = 0;
  std::jmp_buf *EndOfRun = nullptr;

  bool Faulted(const std::string &service, EFI_STATUS *status);
  [[noreturn]] void End(Outcome outcome);
};

std::u16string Name(const CHAR16 *name);

}  // namespace mirror_test
