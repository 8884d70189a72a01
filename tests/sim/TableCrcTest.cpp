// The headers of the system table and the two service tables after every
// change of the tables: signature, revision, size, and the CRC32 of the
// table's HeaderSize bytes with the CRC32 field taken as 0, recomputed here.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "SimFixture.h"
#include "tests/support/ReplayableSeed.h"

namespace dxesim::test {
namespace {

// CRC-32 as UEFI's CalculateCrc32 computes it (ISO 3309: reflected,
// polynomial 0x04C11DB7, initial value and final XOR all ones), bit by bit.
uint32_t Crc32(const uint8_t *bytes, size_t size) {
  uint32_t crc = 0xFFFFFFFF;
  for (size_t i = 0; i < size; i++) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; bit++) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320 : crc >> 1;
  }
  return ~crc;
}

TEST(TableCrc32, TheCheckValueOfTheTestsOwnCrc) {
  const char check[] = "123456789";
  EXPECT_EQ(Crc32(reinterpret_cast<const uint8_t *>(check), 9), 0xCBF43926u);
}

struct Expected {
  const char *table;
  const void *header;
  const char signature[9];  // the eight signature bytes, as they lie in memory
  uint32_t headerSize;
};

// Checks one table's header; the bytes are read as they lie, not through the
// model's structures.
void CheckHeader(const Expected &e) {
  SCOPED_TRACE(e.table);
  const auto *bytes = static_cast<const uint8_t *>(e.header);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(bytes), 8), e.signature);
  uint32_t revision, headerSize, crc, reserved;
  std::memcpy(&revision, bytes + 8, 4);
  std::memcpy(&headerSize, bytes + 12, 4);
  std::memcpy(&crc, bytes + 16, 4);
  std::memcpy(&reserved, bytes + 20, 4);
  EXPECT_EQ(revision >> 16, 2u) << "a UEFI 2.x table";
  EXPECT_EQ(headerSize, e.headerSize);
  EXPECT_EQ(reserved, 0u);
  std::vector<uint8_t> copy(bytes, bytes + e.headerSize);
  std::memset(copy.data() + 16, 0, 4);
  EXPECT_EQ(crc, Crc32(copy.data(), copy.size())) << "the header's CRC32";
}

class TableCrcTest : public PlatformTest {
 protected:
  void CheckAll() {
    // The system table: 24 header bytes, vendor, revision (padded to 8),
    // three console handle/protocol pairs, the two service tables, the entry
    // count and the configuration table: 120 bytes. The boot services: the
    // header and 44 slots; the runtime services: the header and 14 slots.
    CheckHeader({"system table", platform.Fw().SystemTable(), "IBI SYST", 120});
    CheckHeader({"boot services", Bs(), "BOOTSERV", 24 + 44 * 8});
    CheckHeader({"runtime services", Rt(), "RUNTSERV", 24 + 14 * 8});
  }
};

TEST_F(TableCrcTest, EveryHeaderHoldsItsCrc32AfterEveryConfigurationTableInstall) {
  {
    SCOPED_TRACE("as the firmware starts");
    CheckAll();
  }
  const uint64_t seed = testsupport::ReplayableSeed("TABLE_CRC_SEED");
  SCOPED_TRACE("TABLE_CRC_SEED=" + std::to_string(seed));
  std::mt19937_64 random(seed);
  std::vector<EFI_GUID> guids(3);
  for (EFI_GUID &guid : guids) {
    guid.Data1 = uint32_t(random());
    guid.Data2 = uint16_t(random());
    guid.Data3 = uint16_t(random());
    for (UINT8 &byte : guid.Data4) byte = UINT8(random());
  }
  static char tables[8];
  // Three new entries, then one replaced: its entry keeps its place.
  const size_t installs[] = {0, 1, 2, 1};
  const size_t counts[] = {1, 2, 3, 3};
  void *expectedAt[3] = {};
  for (size_t step = 0; step < std::size(installs); step++) {
    SCOPED_TRACE("install " + std::to_string(step));
    void *table = &tables[step];
    platform.Fw().AddConfigurationTable(guids[installs[step]], table);
    expectedAt[installs[step]] = table;
    const EFI_SYSTEM_TABLE *system = platform.Fw().SystemTable();
    ASSERT_EQ(system->NumberOfTableEntries, counts[step]);
    for (size_t i = 0; i < counts[step]; i++) {
      EXPECT_EQ(std::memcmp(&system->ConfigurationTable[i].VendorGuid, &guids[i], sizeof(EFI_GUID)), 0) << i;
      EXPECT_EQ(system->ConfigurationTable[i].VendorTable, expectedAt[i]) << i;
    }
    CheckAll();
  }
}

}  // namespace
}  // namespace dxesim::test
