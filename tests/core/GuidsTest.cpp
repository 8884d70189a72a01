// Every GUID the driver uses, read from the loaded image, against the GUID as
// the platform's documentation writes it. A wrong byte in any of them would
// also make the driver miss its peer in the platform model; this names it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "sim/image/DriverImage.h"

namespace {

// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" as it lies in memory: the 32-bit and
// the two 16-bit fields little-endian, then the last eight bytes in order.
std::string GuidBytes(const char *text) {
  unsigned a, b, c, d[8];
  EXPECT_EQ(std::sscanf(text, "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &a, &b, &c, &d[0], &d[1], &d[2], &d[3],
                        &d[4], &d[5], &d[6], &d[7]),
            11);
  std::string bytes;
  for (int i = 0; i < 4; i++) bytes += static_cast<char>(a >> (8 * i));
  for (int i = 0; i < 2; i++) bytes += static_cast<char>(b >> (8 * i));
  for (int i = 0; i < 2; i++) bytes += static_cast<char>(c >> (8 * i));
  for (unsigned byte : d) bytes += static_cast<char>(byte);
  return bytes;
}

TEST(DriverGuids, EachGuidTheDriverUsesHasTheDocumentedBytes) {
  struct Case {
    const char *symbol;
    const char *guid;
  };
  const Case cases[] = {
      {"gSetupVariableGuid", "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9"},
      {"gSetupSspVariableGuid", "3A997502-647A-4C82-998E-52EF9486A247"},
      {"gTriggerProtocolGuid", "DBC9FD21-FAD8-45B0-9E78-27158867CC93"},
      {"gConfigTokenProtocolGuid", "7189E04E-6284-4953-A543-A31F89A1A7BF"},
      {"gEfiHobListGuid", "7739F24C-93D7-11D4-9A3A-0090273FC14D"},
      {"gSharedHeapListProtocolGuid", "AF62673D-DEDA-43AE-8F03-9C2D89FD78DA"},
      {"gHeapTransferHobGuid", "D97D161A-16CD-4ADA-B9F6-AEC3F9FCCC2C"},
      {"gPcdProtocolGuid", "11B34006-D85B-4D0A-A290-D5A571310EF7"},
      {"gEfiSmmCommunicationProtocolGuid", "C68ED8E2-9DC6-4CBD-9D94-DB65ACC5C332"},
      {"gEfiDxeSmmReadyToLockProtocolGuid", "60FF8964-E906-41D0-AFED-F241E974E08E"},
      {"gEfiEventReadyToBootGuid", "7CE88FB3-4BD7-4679-87A8-A8D8DEE50D2B"},
      {"gS3TableHandoverGuid", "5C4061F0-D051-4F43-BC23-5E5E89B3CEC0"},
  };
  dxesim::DriverImage image;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.symbol);
    const void *bytes = image.Symbol(c.symbol);
    ASSERT_NE(bytes, nullptr) << "the image does not carry the GUID";
    EXPECT_EQ(std::string(static_cast<const char *>(bytes), 16), GuidBytes(c.guid)) << "{" << c.guid << "}";
  }
}

}  // namespace
