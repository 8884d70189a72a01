// The hardware-debugger back end: when it takes part, how it arms the
// breakpoint, how it finds and trusts the control block, and where each
// message goes.
#include <gtest/gtest.h>

#include "DebugImageFixture.h"
#include "tests/support/DriverFunction.h"

namespace debugtest {
namespace {

constexpr uint32_t kDebuggerMsr = 0xC001100A;
// In the x86 layout of DR7, bit 25 makes breakpoint 2 an I/O breakpoint, bit 5 enables it and bit
// 10 is reserved as 1.
constexpr uint64_t kDr7Armed = 0x02000420;

Access RegR(HOST_CPU_REGISTER reg, uint64_t value) { return {Op::RegRead, static_cast<uint64_t>(reg), 64, value}; }
Access RegW(HOST_CPU_REGISTER reg, uint64_t value) { return {Op::RegWrite, static_cast<uint64_t>(reg), 64, value}; }

using DebuggerBackendTest = DebugImageTest;

// DR2 matters when the master enable is not exactly 1: it then has to hold 0x99CC, the value
// Initialize itself writes there, so 0x99CD is refused. With the master enable at 1, DR2 may still
// be 0, because the breakpoint is yet to be armed.
TEST_F(DebuggerBackendTest, IsSupportedFollowsTheEnablesAndDr2) {
  struct Case {
    uint8_t outputEnable, printEnable;
    uint64_t dr2;
    bool supported;
  };
  const Case cases[] = {
      {0, 1, 0x99CC, false},  // output disabled wins over everything
      {1, 1, 0, true},        // master enable exactly 1
      {1, 2, 0, false},       // other master values need DR2 set already
      {1, 2, 0x99CC, true},
      {1, 0, 0x99CC, true},   // armed by an earlier phase with printing off
      {1, 0, 0x99CD, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "output " << int(c.outputEnable) << " print " << int(c.printEnable) << " dr2 "
                                    << std::hex << c.dr2);
    Apply({.printEnable = c.printEnable, .debuggerOutputEnable = c.outputEnable});
    machine_.dr2 = c.dr2;
    EXPECT_EQ(Backend("DebuggerBackend").IsSupported(), c.supported ? TRUE : FALSE);
  }
}

// Each unarmed row breaks one condition and keeps the other two, so a failure points at one check.
// CR4 0x6F0 differs from 0x6F8 in bit 3, the debugging-extensions bit that I/O breakpoints depend
// on; MSR value 2 has a bit set, but not bit 0.
TEST_F(DebuggerBackendTest, ArmedNeedsMsrBitDr7BitsAndCr4De) {
  struct Case {
    const char *name;
    uint64_t msr, dr7, cr4;
    bool armed;
  };
  const Case cases[] = {
      {"all set", 1, kDr7Armed, 8, true},
      {"extra bits do not matter", 0xFF, kDr7Armed | 0xFF, 0x6F8, true},
      {"MSR bit 0 clear", 2, kDr7Armed, 8, false},
      {"DR7 lacks the I/O type bit", 1, 0x420, 8, false},
      {"DR7 lacks the enable bit", 1, 0x02000400, 8, false},
      {"CR4.DE clear", 1, kDr7Armed, 0x6F0, false},
  };
  auto isArmed = DRIVER_FUNCTION(*image_, IsDebuggerArmed);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    machine_.msr[kDebuggerMsr] = c.msr;
    machine_.dr7 = c.dr7;
    machine_.cr4 = c.cr4;
    EXPECT_EQ(isArmed(), c.armed ? TRUE : FALSE);
  }
}

// The whole log is compared, so the order and number of accesses count. The MSR and CR4 are read
// first and keep their other bits (0x10 | 1 = 0x11, 0x6E0 | 8 = 0x6E8), while DR2 and DR7 are
// written without a read.
TEST_F(DebuggerBackendTest, InitializeArmsTheBreakpointOnce) {
  Apply({.printEnable = 1});
  machine_.msr[kDebuggerMsr] = 0x10;
  machine_.dr7 = 0x401;  // breakpoint 0 enabled: the whole register is replaced
  machine_.cr4 = 0x6E0;

  Backend("DebuggerBackend").Initialize();

  std::vector<Access> expected = {
      // IsSupported: master enable 1, no DR2 read. IsDebuggerArmed stops at the MSR.
      {Op::MsrRead, kDebuggerMsr, 64, 0x10},
      // MsrSetBits
      {Op::MsrRead, kDebuggerMsr, 64, 0x10},
      {Op::MsrWrite, kDebuggerMsr, 64, 0x11},
      RegW(HostRegDr2, 0x99CC),
      RegW(HostRegDr7, kDr7Armed),
      RegR(HostRegCr4, 0x6E0),
      RegW(HostRegCr4, 0x6E8),
  };
  EXPECT_EQ(machine_.log, expected);

  // Armed now: a second start-up step leaves the registers alone.
  machine_.log.clear();
  // The simulated registers keep what the first call wrote. Reads are still allowed here, so the
  // checks look at writes alone.
  Backend("DebuggerBackend").Initialize();
  EXPECT_TRUE(machine_.Only(Op::RegWrite).empty());
  EXPECT_TRUE(machine_.Only(Op::MsrWrite).empty());
}

// Bytes go in at the used count; when the area is full it is signalled and filling restarts at 0.
// First row: 'a' lands at index 3, the area is signalled with length 4, then 'b' and 'c' take
// indexes 0 and 1, leaving used at 2. With used 9 and size 3 the signal covers 3 bytes, not 9.
TEST_F(DebuggerBackendTest, BufferedWriteFillsTheTextAreaAndSignalsWhenFull) {
  struct Case {
    const char *name;
    uint16_t size, used;
    std::string text;
    std::vector<uint32_t> signalLengths;
    uint16_t usedAfter;
    std::string areaAfter;  // the first `size` bytes of the area, '.' untouched
    uint16_t head;          // the 16-bit value sent to port 0xFFED
  };
  const Case cases[] = {
      {"wraps: size 4, used 3, three bytes", 4, 3, "abc", {4}, 2, "bc.a", 0x6261},
      {"fits without a signal", 8, 2, "xyz", {}, 5, "..xyz...", 0x7978},
      {"full on entry signals first", 2, 2, "q", {2}, 1, "q.", 0x0071},
      {"used beyond size is treated as full", 3, 9, "mn", {3}, 2, "mn.", 0x6E6D},
      {"twice around", 2, 0, "abcde", {2, 2}, 1, "ed", 0x6261},
  };
  auto bufferedWrite = DRIVER_FUNCTION(*image_, DebuggerBufferedWrite);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    machine_.log.clear();
    // The block is a header of 0x201 bytes followed by the text area, with a 16-bit size at offset
    // 6 and a 16-bit used count at offset 8.
    std::vector<uint8_t> block(0x201 + c.size, '.');
    std::memcpy(&block[6], &c.size, 2);
    std::memcpy(&block[8], &c.used, 2);
    const uint32_t area = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&block[0x201]));
    auto text = Bytes(c.text);

    bufferedWrite(text.data(), text.size(), block.data());

    // One 16-bit port write opens the log however many signals follow. It holds the first two
    // characters, low byte first: 'a' 0x61 and 'b' 0x62 give 0x6261, and a lone 'q' gives 0x0071.
    std::vector<Access> expected = {IoW(0xFFED, 16, c.head)};
    for (uint32_t length : c.signalLengths) {
      expected.push_back(Sig(area, length));
    }
    EXPECT_EQ(machine_.log, expected);
    uint16_t used;
    std::memcpy(&used, &block[8], 2);
    EXPECT_EQ(used, c.usedAfter);
    EXPECT_EQ(std::string(block.begin() + 0x201, block.end()), c.areaAfter);
  }
}

// A null on either side must stop the call before the port write that opens a normal one, hence
// the empty log.
TEST_F(DebuggerBackendTest, BufferedWriteIgnoresNullPointers) {
  auto bufferedWrite = DRIVER_FUNCTION(*image_, DebuggerBufferedWrite);
  std::vector<uint8_t> block(0x210, 0);
  const UINT8 text[] = "ab";
  bufferedWrite(text, 2, nullptr);
  bufferedWrite(nullptr, 2, block.data());
  EXPECT_TRUE(machine_.log.empty());
}

using ControlBlockLookupTest = ControlBlockTest;

// Where a message goes for each kind of block: the block's filter, its print
// enable and its mode, and the blocks that cannot be trusted.
TEST_F(ControlBlockLookupTest, BlockDecidesFilterAndRoute) {
  enum Route { kNothing, kDirect, kBuffered };
  struct Case {
    const char *name;
    bool publish;  // false: no block in the list
    ControlBlock block;
    uint64_t dr3;
    bool found;
    Route route;
  };
  // A block that fails a check counts as no block: the filter stays as it was and the text goes
  // out directly. Those rows set buffered mode, so a block wrongly accepted would show up as a
  // buffered write. The area check is exact: 64 bytes of text need 0x201 + 64, and one byte less
  // is refused.
  const Case cases[] = {
      {"no block in the list", false, {}, 1, false, kDirect},
      {"DR3 zero hides the block", true, {.bufferedMode = 1}, 0, false, kDirect},
      {"wrong signature", true, {.bufferedMode = 1, .signature = 0xDB1099CD}, 1, false, kDirect},
      {"buffer size 0", true, {.bufferSize = 0, .bufferedMode = 1}, 1, false, kDirect},
      {"text area beyond the heap buffer", true, {.bufferSize = 64, .bufferedMode = 1, .heapSize = 0x201 + 63}, 1,
       false, kDirect},
      {"heap buffer shorter than the header", true, {.bufferSize = 4, .bufferedMode = 1, .heapSize = 8}, 1, false,
       kDirect},
      {"print disabled sends nothing", true, {.printEnable = 0, .bufferedMode = 1}, 1, true, kNothing},
      {"print enable 2 is not 1", true, {.printEnable = 2}, 1, true, kNothing},
      {"direct mode", true, {.bufferedMode = 0}, 1, true, kDirect},
      {"mode 2 is direct", true, {.bufferedMode = 2}, 1, true, kDirect},
      {"buffered mode, area exactly fits", true, {.bufferSize = 16, .bufferedMode = 1}, 1, true, kBuffered},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ControlBlock block = c.block;
    block.filterMask = 0x5;
    PublishHeapList(c.publish ? &block : nullptr);
    machine_.dr3 = c.dr3;
    Apply({.printEnable = 1});

    UINT8 *found = nullptr;
    EXPECT_EQ(DRIVER_FUNCTION(*image_, LocateDebuggerControlBlock)(&found), c.found ? TRUE : FALSE);
    EXPECT_EQ(found, c.found ? BlockData() : nullptr);

    // 0x100 and 0x5 share no bit, so the result tells replacement (0x5) from OR (0x105) and AND
    // (0).
    UINT64 mask = 0x100;
    Backend("DebuggerBackend").AdjustFilter(&mask);
    EXPECT_EQ(mask, c.found ? 0x5u : 0x100u);

    machine_.log.clear();
    machine_.signalled.clear();
    auto text = Bytes("hello");
    Backend("DebuggerBackend").Write(text.data(), text.size());
    auto signals = machine_.Only(Op::Signal);
    switch (c.route) {
      case kNothing:
        EXPECT_TRUE(signals.empty());
        EXPECT_TRUE(machine_.Only(Op::IoWrite).empty());
        break;
      case kDirect:
        ASSERT_EQ(signals.size(), 1u);
        // A signal's log entry keeps the low 32 bits of the text's address in where and its length
        // in width. Matching the caller's buffer shows that no copy was signalled.
        EXPECT_EQ(signals[0].where, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(text.data())));
        EXPECT_EQ(signals[0].width, 5u);
        EXPECT_TRUE(machine_.Only(Op::IoWrite).empty());
        break;
      case kBuffered:
        EXPECT_TRUE(signals.empty());
        // 'h' 0x68 and 'e' 0x65 give 0x6568. Five characters do not fill the 16-byte area, so they
        // wait there without a signal.
        EXPECT_EQ(machine_.Only(Op::IoWrite), (std::vector<Access>{IoW(0xFFED, 16, 0x6568)}));
        EXPECT_EQ(BufferUsed(), 5u);
        EXPECT_EQ(TextArea(5), "hello");
        break;
    }
  }
}

}  // namespace
}  // namespace debugtest
