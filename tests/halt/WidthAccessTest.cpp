// The width-coded primitives: one access of the selected width, exactly that
// many bytes of the caller's buffer, and for an invalid code a halt with the
// primitive's own code that, once released, touches nothing.
#include <array>
#include <cstring>
#include <vector>

#include "HaltFixture.h"
#include "tests/support/DriverFunction.h"

namespace halttest {
namespace {


// Runs the driver's own functions, fetched from the image, against the recording processor, and
// checks the exact access log in cpu_ and, for the width functions, the bytes around the target.
// The width tests loop over the code tables below; the two MSR tests seed cpu_.msr instead. The
// image and cpu_ live for a whole test, so a loop calls Fresh before each case, or the log would
// still hold the accesses of the case before.
constexpr uint8_t kUntouched = 0xEE;
constexpr uint16_t kPort = 0x3FD;

struct ValidWidth {
  WIDTH_CODE code;
  uint32_t bits;
};
// Codes 1 to 3 and the same codes with bit 7 set must behave alike: 0x82 makes the same single
// 16-bit access as 2.
constexpr ValidWidth kValidWidths[] = {{1, 8}, {2, 16}, {3, 32}, {0x81, 8}, {0x82, 16}, {0x83, 32}};
// The direct neighbours of both valid ranges, and values such as 0x101 and 0x103 whose low byte
// alone would be valid, so a check on a truncated code fails here.
constexpr WIDTH_CODE kInvalidWidths[] = {0, 4, 0x80, 0x84, 0x7F, 0x101, 0x103, 0xFFFFFFFF};

// The caller's buffer, one byte off alignment, with sentinels around it.
struct Buffer {
  // Data() starts at byte 1, so a 32-bit access covers bytes 1 to 4 and leaves byte 0 and bytes 5
  // to 9 as sentinels.
  std::array<uint8_t, 10> bytes;
  Buffer() { bytes.fill(kUntouched); }
  uint8_t *Data() { return bytes.data() + 1; }
};

class WidthAccessTest : public HaltImageTest {
 protected:
  // Clears the recordings only. The MSR values and debuggerAnswer stay, which the invalid-width
  // test needs because it sets the answer once, before its loops.
  void Fresh() {
    cpu_.log.clear();
    cpu_.postCodes.clear();
  }
};

TEST_F(WidthAccessTest, PortReadStoresExactlyTheWidthInTheBuffer) {
  for (const ValidWidth &w : kValidWidths) {
    SCOPED_TRACE(::testing::Message() << "width code 0x" << std::hex << w.code);
    Fresh();
    Buffer buffer;
    DRIVER_FUNCTION(image_, IoReadWidth)(w.code, kPort, buffer.Data(), nullptr);

    // The 32-bit case is kept apart because shifting a 32-bit value by 32 is undefined. For 16
    // bits the mask is 0xFFFF and the value 0xC3D4.
    const uint32_t value = w.bits == 32 ? 0xA1B2C3D4 : 0xA1B2C3D4 & ((1u << w.bits) - 1);
    EXPECT_EQ(cpu_.log, (std::vector<Access>{{Op::IoRead, kPort, w.bits, value}}));
    Buffer expected;
    std::memcpy(expected.Data(), &value, w.bits / 8);
    EXPECT_EQ(buffer.bytes, expected.bytes);
  }
}

TEST_F(WidthAccessTest, PortWriteSendsExactlyTheWidthFromTheBuffer) {
  for (const ValidWidth &w : kValidWidths) {
    SCOPED_TRACE(::testing::Message() << "width code 0x" << std::hex << w.code);
    Fresh();
    Buffer buffer;
    const uint8_t source[4] = {0x11, 0x22, 0x33, 0x44};
    std::memcpy(buffer.Data(), source, 4);
    // The snapshot proves that a port write leaves its source buffer as it was.
    const Buffer before = buffer;
    DRIVER_FUNCTION(image_, IoWriteWidth)(w.code, kPort, buffer.Data(), nullptr);

    // The source bytes read little-endian, so 16 bits give 0x2211. Bytes past the width differ
    // from zero, so taking too many of them would show in the logged value.
    const uint32_t value = w.bits == 32 ? 0x44332211 : 0x44332211 & ((1u << w.bits) - 1);
    EXPECT_EQ(cpu_.log, (std::vector<Access>{IoW(kPort, w.bits, value)}));
    EXPECT_EQ(buffer.bytes, before.bytes);
  }
}

// Device memory of eight bytes; the access goes to its second half, so both
// neighbours show a stray byte.
TEST_F(WidthAccessTest, MemoryWriteStoresOnlyTheWidthAtTheAddress) {
  for (const ValidWidth &w : kValidWidths) {
    SCOPED_TRACE(::testing::Message() << "width code 0x" << std::hex << w.code);
    Fresh();
    alignas(8) std::array<uint8_t, 12> device;
    device.fill(kUntouched);
    // Offset 4 keeps the address aligned for a 32-bit store, with four sentinel bytes before it
    // and at least four after it.
    const UINT64 address = reinterpret_cast<UINT64>(device.data() + 4);
    Buffer buffer;
    const uint8_t source[4] = {0x11, 0x22, 0x33, 0x44};
    std::memcpy(buffer.Data(), source, 4);
    DRIVER_FUNCTION(image_, MemWriteWidth)(w.code, address, buffer.Data(), nullptr);

    const uint32_t value = w.bits == 32 ? 0x44332211 : 0x44332211 & ((1u << w.bits) - 1);
    EXPECT_EQ(cpu_.log, (std::vector<Access>{{Op::MmioWrite, address, w.bits, value}}));
    std::array<uint8_t, 12> expected;
    expected.fill(kUntouched);
    std::memcpy(expected.data() + 4, source, w.bits / 8);
    EXPECT_EQ(device, expected);
  }
}

TEST_F(WidthAccessTest, MemoryReadLoadsOnlyTheWidthIntoTheBuffer) {
  for (const ValidWidth &w : kValidWidths) {
    SCOPED_TRACE(::testing::Message() << "width code 0x" << std::hex << w.code);
    Fresh();
    alignas(8) std::array<uint8_t, 8> device = {0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC};
    const UINT64 address = reinterpret_cast<UINT64>(device.data());
    Buffer buffer;
    DRIVER_FUNCTION(image_, MemReadWidth)(w.code, address, buffer.Data(), nullptr);

    // The byte at the lowest address is the least significant one: 8 bits give 0x55, 16 bits give
    // 0x6655.
    const uint32_t value = w.bits == 32 ? 0x88776655 : 0x88776655 & ((1u << w.bits) - 1);
    EXPECT_EQ(cpu_.log, (std::vector<Access>{{Op::MmioRead, address, w.bits, value}}));
    Buffer expected;
    std::memcpy(expected.Data(), device.data(), w.bits / 8);
    EXPECT_EQ(buffer.bytes, expected.bytes);
  }
}

// A debugger releases every halt: the primitive's code is shown, and then
// neither the buffer, the memory nor any port is touched.
TEST_F(WidthAccessTest, InvalidWidthHaltsWithTheOperationsCodeAndTouchesNothing) {
  cpu_.debuggerAnswer = 1;
  alignas(8) std::array<uint8_t, 8> device;
  device.fill(kUntouched);
  const UINT64 address = reinterpret_cast<UINT64>(device.data());

  struct Operation {
    const char *name;
    uint32_t haltCode;
    std::function<void(WIDTH_CODE, uint8_t *)> call;
  };
  // Each entry pairs an operation with its own halt code, so a function that halted with another
  // one's code would fail.
  const Operation operations[] = {
      {"IoReadWidth", 0x00010133, [&](WIDTH_CODE w, uint8_t *b) { DRIVER_FUNCTION(image_, IoReadWidth)(w, kPort, b, nullptr); }},
      {"IoWriteWidth", 0x00010170, [&](WIDTH_CODE w, uint8_t *b) { DRIVER_FUNCTION(image_, IoWriteWidth)(w, kPort, b, nullptr); }},
      {"MemReadWidth", 0x00010314, [&](WIDTH_CODE w, uint8_t *b) { DRIVER_FUNCTION(image_, MemReadWidth)(w, address, b, nullptr); }},
      {"MemWriteWidth", 0x00010355, [&](WIDTH_CODE w, uint8_t *b) { DRIVER_FUNCTION(image_, MemWriteWidth)(w, address, b, nullptr); }},
  };
  for (const Operation &operation : operations) {
    for (WIDTH_CODE width : kInvalidWidths) {
      SCOPED_TRACE(::testing::Message() << operation.name << " width code 0x" << std::hex << width);
      Fresh();
      Buffer buffer;
      const Buffer before = buffer;
      // Run must yield false here, where the released halt lets the call return. HoldTimeTest
      // expects true, where stopAtPostCodes is set.
      ASSERT_FALSE(cpu_.Run([&] { operation.call(width, buffer.Data()); }));

      // The whole log is compared, so an access to kPort or to the device after the release would
      // appear as an extra entry.
      const std::vector<Access> expected = {IoW(0xE0, 16, 0xDEAD), IoW(0x80, 32, operation.haltCode),
                                            Cpuid(0xBACCD00B, 2, operation.haltCode)};
      EXPECT_EQ(cpu_.log, expected);
      EXPECT_EQ(buffer.bytes, before.bytes);
      EXPECT_EQ(device, (std::array<uint8_t, 8>{kUntouched, kUntouched, kUntouched, kUntouched, kUntouched, kUntouched,
                                               kUntouched, kUntouched}));
    }
  }
}

TEST_F(WidthAccessTest, MsrSetBitsWritesBackAlsoWhenTheMaskAddsNothing) {
  constexpr uint32_t kMsr = 0xC001100A;
  struct Case {
    uint64_t before;
    uint64_t mask;
    uint64_t after;
  };
  // An empty mask, a bit that is already set, and new bits at both ends of the register: 1
  // combined with 0xF000000000000002 gives 0xF000000000000003.
  const Case cases[] = {
      {0x8000000100000010ull, 0, 0x8000000100000010ull},
      {0x8000000100000010ull, 0x10, 0x8000000100000010ull},
      {0x0000000000000001ull, 0xF000000000000002ull, 0xF000000000000003ull},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << "before 0x" << c.before << " mask 0x" << c.mask);
    Fresh();
    cpu_.msr[kMsr] = c.before;
    // The result is the combined value that was written, not the one read before.
    EXPECT_EQ(DRIVER_FUNCTION(image_, MsrSetBits)(kMsr, c.mask), c.after);
    EXPECT_EQ(cpu_.log, (std::vector<Access>{{Op::MsrRead, kMsr, 64, c.before}, {Op::MsrWrite, kMsr, 64, c.after}}));
  }
}

TEST_F(WidthAccessTest, MsrReadReturnsAllSixtyFourBits) {
  // Both halves are non-zero, so a read that dropped or swapped the upper 32 bits would fail.
  cpu_.msr[0xC0010058] = 0xE0000021FEEDF00Dull;
  EXPECT_EQ(DRIVER_FUNCTION(image_, MsrRead)(0xC0010058), 0xE0000021FEEDF00Dull);
  EXPECT_EQ(cpu_.log, (std::vector<Access>{{Op::MsrRead, 0xC0010058, 64, 0xE0000021FEEDF00Dull}}));
}

}  // namespace
}  // namespace halttest
