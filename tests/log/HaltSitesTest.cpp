// The readable log's text of every halt site of the driver's libraries, and
// of a code that no library uses.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "sim/trace/HaltSites.h"

namespace {

struct SiteCase {
  uint64_t code;
  const char *text;
};

// The upper half of a code tells the library (0x0001, 0x0007, 0x0009), the lower half the site in
// it. The test below checks just the rows listed, so a new halt site needs its row here.
constexpr SiteCase kSites[] = {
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

TEST(HaltSites, EveryLibrarysSiteHasItsText) {
  for (const SiteCase &site : kSites) {
    // Printed in hex on a failure, so the code can be searched for in the table.
    EXPECT_EQ(dxesim::HaltSiteText(site.code), site.text) << std::hex << site.code;
  }
}

TEST(HaltSites, ACodeNoLibraryUsesIsUnknown) {
  // Neighbours of real codes, a library number without sites, a code in the
  // upper half and zero.
  for (uint64_t code : {0x00010134ull, 0x00070267ull, 0x00090870ull, 0x00020133ull, 0x100090869ull, 0x0ull}) {
    // 0x100090869 has the real code 0x00090869 in its low 32 bits: a lookup that cut the code to
    // 32 bits would return the MMIO window's text here.
    EXPECT_EQ(dxesim::HaltSiteText(code), "unknown halt site") << std::hex << code;
  }
}

// Eight digits are a minimum width. 0x90869 is padded to 0x00090869, while the nine digits of
// 0x123456789 all stay, so a code wider than 32 bits is not shown as a shorter one.
TEST(HaltSites, CodesAreShownWithEightHexDigits) {
  EXPECT_EQ(dxesim::HaltCodeText(0x00070268), "0x00070268");
  EXPECT_EQ(dxesim::HaltCodeText(0x90869), "0x00090869");
  EXPECT_EQ(dxesim::HaltCodeText(0x123456789), "0x123456789");
}

}  // namespace
