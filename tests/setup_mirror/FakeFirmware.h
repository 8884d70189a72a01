// The setup mirror's part of the shared fake firmware, enough for its
// routines called straight from a freshly loaded image: a processor with the
// power-management register file and the reset port in the same call log,
// the mirror's expectation of every event it creates, and runs that end where
// the platform would (a reset, the endless loop after a reset that did not
// happen).
#pragma once

#include <csetjmp>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/image/DriverImage.h"
#include "include/UefiServices.h"
#include "tests/support/FakeFirmware.h"
#include "tests/support/RecordingCpu.h"

namespace mirror_test {

// Port accesses are logged as "io-out" and "io-in" with Port and Value.
using testsupport::Call;
using Variable = testsupport::FakeVariable;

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

  testsupport::RecordingCpu Cpu;

  bool ResetSystemResets = false;  // otherwise ResetSystem returns
  bool ResetPortResets = false;    // otherwise 0x06 on port 0xCF9 is only recorded
  UINT8 PmRegisters[256] = {};

 private:
  // Ends the run; outside a run the test fails and the platform goes on.
  void End(Outcome outcome);

  UINT8 pmIndex_ = 0;
  std::jmp_buf *endOfRun_ = nullptr;
};

}  // namespace mirror_test
