#include "S3Fakes.h"

#include <algorithm>

#include "sim/trace/PlatformGuids.h"

namespace s3test {

std::string GuidName(const EFI_GUID &guid) {
  static const std::pair<const EFI_GUID *, const char *> kNames[] = {
      {&dxesim::kPcdProtocolGuid, "Pcd"},
      {&dxesim::kSmmCommunicationProtocolGuid, "SmmCommunication"},
      {&dxesim::kDxeSmmReadyToLockProtocolGuid, "ReadyToLock"},
      {&dxesim::kReadyToBootEventGroupGuid, "ReadyToBoot"},
  };
  for (const auto &[known, name] : kNames) {
    if (testsupport::SameGuid(*known, guid)) return name;
  }
  return "other";
}

namespace {

// The cast is unchecked, so the current fake firmware must be an S3Fakes whenever a service here
// is called.
S3Fakes &F() { return static_cast<S3Fakes &>(testsupport::FakeFirmware::Current()); }

UINT64 EFIAPI FakeGet64(UINTN token) {
  F().Calls.push_back({.Service = "Get64", .Detail = std::to_string(token)});
  auto found = F().Tokens.find(token);
  return found == F().Tokens.end() ? 0 : found->second;
}

EFI_STATUS EFIAPI FakeSet64(UINTN token, UINT64 value) {
  F().Calls.push_back({.Service = "Set64", .Detail = std::to_string(token)});
  F().Sets.emplace_back(token, value);
  F().Tokens[token] = value;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeCommunicate(const EFI_SMM_COMMUNICATION_PROTOCOL *self, void *buffer, UINTN *size) {
  F().Calls.push_back({.Service = "Communicate"});
  CommunicateCall call{self, buffer, *size, {}, 0};
  call.Message.assign(static_cast<UINT8 *>(buffer), static_cast<UINT8 *>(buffer) + *size);
  // The handler must take the table during the call: it is freed afterwards.
  UINT64 privateData = 0;
  std::memcpy(&privateData, static_cast<UINT8 *>(buffer) + 32, sizeof(privateData));
  auto *data = reinterpret_cast<KIV_S3_LIB_PRIVATE_DATA *>(privateData);
  if (data != nullptr && data->Table != nullptr) std::memcpy(&call.TableSignatureSeen, data->Table, 4);
  F().Communicates.push_back(call);
  return EFI_SUCCESS;
}

}  // namespace

S3Fakes::S3Fakes() {
  NameOfGuid = GuidName;
  Pcd.Get64 = FakeGet64;
  Pcd.Set64 = FakeSet64;
  Smm.Communicate = FakeCommunicate;
  // Every UART is always ready, so debug output never waits.
  Cpu.ioRead = [](uint64_t port, uint32_t) -> uint32_t { return port == 0x3FD ? 0x60 : 0; };
  Cpu.onIoWrite = [this](uint16_t port, uint32_t width, uint32_t value) { MarkerPortWrite(port, width, value); };
  Cpu.msr[0xC0010058] = 0xE0000001;  // MMIO configuration base
  Cpu.debuggerQuery = [this](uint32_t eax, uint32_t, uint32_t code) -> uint16_t {
    if (eax != 0xBACCD00B) return 0;
    Halts.push_back(code);
    if (OnHalt) OnHalt(code);
    return 1;  // released: the caller goes on with its failure path
  };
}

void S3Fakes::Attach(dxesim::DriverImage &image) {
  AttachTables(image);
  *image.Get<UINT8>("DebugPrintEnable") = 2;
  image.BindCpu(Cpu.Ops());
}

// A 32-bit start marker opens a frame, 8-bit writes add characters and a 32-bit end marker stores
// the text: O, K, CR, LF becomes "OK\n". A new start drops an unfinished frame, and characters or
// an end marker outside a frame are ignored.
void S3Fakes::MarkerPortWrite(uint16_t port, uint32_t width, uint32_t value) {
  if (port != 0x80) return;
  if (width == 32 && value == 0x5F535452) {
    inFrame_ = true;
    frame_.clear();
  } else if (width == 32 && value == 0x5F454E44 && inFrame_) {
    inFrame_ = false;
    frame_.erase(std::remove(frame_.begin(), frame_.end(), '\r'), frame_.end());
    Messages.push_back(frame_);
  } else if (width == 8 && inFrame_) {
    frame_.push_back(static_cast<char>(value));
  }
}

}  // namespace s3test
