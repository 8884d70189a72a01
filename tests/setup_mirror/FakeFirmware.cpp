#include "FakeFirmware.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace mirror_test {

FakeFirmware::FakeFirmware() {
  OnResetSystem = [this](EFI_RESET_TYPE) {
    if (ResetSystemResets) End(Outcome::ResetSystem);
  };
  OnCreateEvent = [](const testsupport::FakeEvent &event) {
    EXPECT_TRUE(event.Type == EVT_NOTIFY_SIGNAL && event.Tpl == TPL_CALLBACK && event.Context == nullptr)
        << "the mirror's events are notify-signal events at TPL_CALLBACK without context (type " << event.Type
        << ", TPL " << event.Tpl << ")";
  };
  Cpu.ioRead = [this](uint64_t port, uint32_t) -> uint32_t {
    const UINT32 value = port == 0xCD7 ? PmRegisters[pmIndex_] : 0xFF;
    Calls.push_back(Call{.Service = "io-in", .Port = static_cast<UINT16>(port), .Value = value});
    return value;
  };
  Cpu.onIoWrite = [this](uint16_t port, uint32_t, uint32_t value) {
    Calls.push_back(Call{.Service = "io-out", .Port = port, .Value = value});
    if (port == 0xCD6) {
      pmIndex_ = static_cast<UINT8>(value);
    } else if (port == 0xCD7) {
      PmRegisters[pmIndex_] = static_cast<UINT8>(value);
    } else if (port == 0xCF9 && value == 0x06 && ResetPortResets) {
      End(Outcome::ResetPort);
    }
  };
  // The only PAUSE the mirror code executes is its endless loop after a reset that did not happen.
  Cpu.onPause = [this] { End(Outcome::Hang); };
}

void FakeFirmware::Attach(const dxesim::DriverImage &image) {
  AttachTables(image);
  image.BindCpu(Cpu.Ops());
}

Outcome FakeFirmware::Run(const std::function<void()> &body) {
  std::jmp_buf here;
  endOfRun_ = &here;
  int ended = setjmp(here);
  if (ended != 0) {
    endOfRun_ = nullptr;
    return static_cast<Outcome>(ended);
  }
  body();
  endOfRun_ = nullptr;
  return Outcome::Returned;
}

Outcome FakeFirmware::InstallProtocol(const EFI_GUID &guid, void *interface) {
  return Run([&] { Install(guid, interface); });
}

void FakeFirmware::End(Outcome outcome) {
  if (endOfRun_ == nullptr) {
    ADD_FAILURE() << "the platform ended outside a run";
    std::abort();  // the driver's code cannot go on after a reset or a hang
  }
  std::longjmp(*endOfRun_, static_cast<int>(outcome));
}

}  // namespace mirror_test
