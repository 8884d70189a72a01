#include "sim/trace/HaltSites.h"

#include <fmt/format.h>

namespace dxesim {

namespace {

struct HaltSite {
  uint32_t code;
  const char *text;
};

constexpr HaltSite kHaltSites[] = {
    {0x00010133, "width-coded access: IoReadWidth given an invalid width code"},
    {0x00010170, "width-coded access: IoWriteWidth given an invalid width code"},
    {0x00010314, "width-coded access: MemReadWidth given an invalid width code"},
    {0x00010355, "width-coded access: MemWriteWidth given an invalid width code"},
    {0x00070268, "shared heap list: InstallProtocolInterface of SHARED_HEAP_LIST_PROTOCOL failed"},
    {0x00070177, "shared heap list: no runtime pool for a heap buffer node"},
    {0x00070180, "shared heap list: no boot-services pool for a heap buffer node"},
    {0x00090869, "resume-script constructor: MMIO configuration window (MSR 0xC0010058 bit 0) disabled"},
    {0x00090875, "resume-script constructor: no pool for KivS3LibPrivateData"},
    {0x00090898, "resume-script constructor: BootScriptLock event not created"},
    {0x00090915, "resume-script constructor: CreateEventEx of the CloseTable event did not return Success"},
    {0x00090672, "resume-script table check: wrong signature (expected \"KS3T\")"},
    {0x00090677, "resume-script table check: boundary marker 0x01558844 missing"},
    {0x00090821, "resume-script close: PCD token 576 (communication buffer) is 0"},
    {0x00090835, "resume-script close: LocateProtocol of the SMM Communication protocol failed"},
    {0x00090941, "resume-script tear-down: CloseEvent of the BootScriptLock event failed"},
    {0x00090946, "resume-script tear-down: CloseEvent of the CloseTable event failed"},
};

}  // namespace

std::string HaltSiteText(uint64_t code) {
  for (const HaltSite &site : kHaltSites) {
    if (site.code == code) return site.text;
  }
  return "unknown halt site";
}

std::string HaltCodeText(uint64_t code) { return fmt::format("{:#010x}", code); }

}  // namespace dxesim
