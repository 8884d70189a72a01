// The resume-script library's part of the shared fake firmware: the
// platform's PCD protocol, the SMM Communication protocol, GUID names for the
// call log, and a processor whose hardware debugger releases every halt.
#pragma once

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sim/image/DriverImage.h"
#include "s3lib/PcdProtocol.h"
#include "s3lib/S3LibPrivateData.h"
#include "s3lib/SmmCommunication.h"
#include "include/UefiServices.h"
#include "tests/support/FakeFirmware.h"
#include "tests/support/RecordingCpu.h"

namespace s3test {

using testsupport::FakeEvent;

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

  // --- PCD and SMM ---
  std::map<UINTN, UINT64> Tokens;
  std::vector<std::pair<UINTN, UINT64>> Sets;
  PCD_PROTOCOL Pcd{};
  EFI_SMM_COMMUNICATION_PROTOCOL Smm{};
  std::vector<CommunicateCall> Communicates;

  // --- processor ---
  testsupport::RecordingCpu Cpu;
  std::vector<UINT32> Halts;  // codes of the debugger queries
  std::function<void(UINT32)> OnHalt;  // the debugger's work while the halt waits
  // The framed texts of the marker port, carriage returns removed.
  std::vector<std::string> Messages;

 private:
  void MarkerPortWrite(uint16_t port, uint32_t width, uint32_t value);
  bool inFrame_ = false;
  std::string frame_;
};

// "Pcd", "SmmCommunication", "ReadyToLock", "ReadyToBoot" or "other".
std::string GuidName(const EFI_GUID &guid);

}  // namespace s3test
