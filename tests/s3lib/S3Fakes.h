// Small fakes for the resume-script library's unit tests: the few boot
// services it calls, the platform's PCD protocol, the SMM Communication
// protocol and a processor whose hardware debugger releases every halt.
//
// Unanswered services and the fault rules are those of the shared fake firmware.
#pragma once

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/image/DriverImage.h"
#include "sim/trace/PlatformGuids.h"
#include "s3lib/PcdProtocol.h"
#include "s3lib/S3LibPrivateData.h"
#include "s3lib/SmmCommunication.h"
#include "include/UefiServices.h"
#include "tests/support/FakeFirmware.h"
#include "tests/support/RecordingCpu.h"

namespace s3test {

struct FakeEvent {
  UINT32 Type = 0;
  EFI_TPL Tpl = 0;
  EFI_EVENT_NOTIFY Notify = nullptr;
  EFI_GUID Group{};
  bool InGroup = false;
  bool Closed = false;
  std::vector<EFI_GUID> Watched;  // protocols registered for notification
};

struct CommunicateCall {
  const void *This;
  void *Buffer;
  UINTN Size;
  std::vector<UINT8> Message;  // the buffer as the handler saw it
  UINT32 TableSignatureSeen;   // read through PrivateData->Table during the call
};

class S3Fakes : public testsupport::FakeFirmware {
 public:
  S3Fakes();

  // Loads and binds the fresh image: firmware context, processor and debug
  // print to the marker port only (DebugPrintEnable 2, no debugger armed).
  void Attach(dxesim::DriverImage &image);

  // --- firmware ---
  // Every service call as "Service" or "Service(detail)", in order.
  std::vector<std::string> Calls;
  void Install(const EFI_GUID &guid, void *interface);  // signals the registered events
  void SignalGroup(const EFI_GUID &group);
  std::vector<std::unique_ptr<FakeEvent>> Events;
  std::vector<void *> Freed;
  UINT8 *Allocate(UINTN size);  // pool memory owned by the fake, filled with 0xAA

  // --- PCD and SMM ---
  std::map<UINTN, UINT64> Tokens;
  std::vector<std::pair<UINTN, UINT64>> Sets;
  PCD_PROTOCOL Pcd{};
  EFI_SMM_COMMUNICATION_PROTOCOL Smm{};
  std::vector<CommunicateCall> Communicates;
  KIV_S3_LIB_PRIVATE_DATA *PrivateDataForHandler = nullptr;

  // --- processor ---
  testsupport::RecordingCpu Cpu;
  std::vector<UINT32> Halts;  // codes of the debugger queries
  std::function<void(UINT32)> OnHalt;  // the debugger's work while the halt waits
  // The framed texts of the marker port, carriage returns removed.
  std::vector<std::string> Messages;

  // internals used by the static service functions
  std::vector<std::pair<EFI_GUID, void *>> protocols_;
  std::vector<std::unique_ptr<UINT8[]>> pool_;
  void MarkerPortWrite(uint16_t port, uint32_t width, uint32_t value);
  bool inFrame_ = false;
  std::string frame_;
};

bool SameGuid(const EFI_GUID &a, const EFI_GUID &b);
std::string GuidName(const EFI_GUID &guid);

}  // namespace s3test
