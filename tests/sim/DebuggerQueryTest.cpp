// What the gdb extension's commands show: the query the debugger calls in
// the model, on a machine with named ports and MSRs.
#include <gtest/gtest.h>

#include <string>

#include "SimFixture.h"
#include "sim/image/DebuggerHooks.h"

namespace dxesim::test {
namespace {

// Drives a booted machine through its port and MSR calls, then compares the exact text that
// DxesimDebugQuery returns. The query is given no platform, so it answers for whichever one
// Platform::SetCurrent last named, and the tests swap or clear that pointer. Its access history
// comes from the trace, which one test lets two boots share. Sink stands behind the mapped ports,
// taking any write and reading as 0, so the output depends on the recorded accesses and not on
// device state.
class Sink : public IoDevice {
 public:
  bool IoRead(uint16_t, unsigned, uint32_t &value) override {
    value = 0;
    return true;
  }
  void IoWrite(uint16_t, unsigned, uint32_t) override {}
};

class DebuggerQueryTest : public PlatformTest {
 protected:
  // The count limits how many records the trace query returns; the other queries are asked with
  // the default 0.
  std::string Ask(int what, uint32_t count = 0) { return DxesimDebugQuery(what, count); }
  Sink uart, reset;
};

TEST_F(DebuggerQueryTest, PortsShowEachNamedRangeWithItsLastAccessInThisBoot) {
  // A device that maps its ports one by one reads as one range.
  for (uint16_t port = 0x2F8; port <= 0x2FA; port++) platform.Cpu().MapIo(port, port, &uart, "UART");
  platform.Cpu().MapIo(0xCF9, 0xCF9, &reset, "reset control");
  platform.Cpu().IoWrite(0x2F9, 8, 0x5A);
  platform.Cpu().IoRead(0x2FA, 8);
  // Third access to the range, so it replaces the out to 0x2f9 and the in from 0x2fa as the last
  // one, with seq 3.
  platform.Cpu().IoWrite(0x2F8, 16, 0x1234);
  EXPECT_EQ(Ask(DXESIM_QUERY_PORTS),
            "0x2f8-0x2fa   UART                               last out 0x2f8 16-bit 0x1234 (seq 3)\n"
            "0xcf9         reset control\n");
}

TEST_F(DebuggerQueryTest, PortsOfAnEarlierBootAreNotThisBootsLastAccess) {
  platform.Cpu().MapIo(0x80, 0x80, &uart, "POST code display");
  platform.Cpu().IoWrite(0x80, 8, 0x11);
  trace.BeginBoot(2);
  // Shares the trace with boot 1, so the write of 0x11 is still recorded when the ports are
  // queried below.
  BootPlatform next(2, store, trace);
  Platform::SetCurrent(&next);
  next.Cpu().MapIo(0x80, 0x80, &uart, "POST code display");
  EXPECT_EQ(Ask(DXESIM_QUERY_PORTS), "0x80          POST code display\n");
  // Sequence numbers restart with each boot, so this is seq 1 although the trace already holds an
  // earlier write.
  next.Cpu().IoWrite(0x80, 8, 0x22);
  EXPECT_EQ(Ask(DXESIM_QUERY_PORTS), "0x80          POST code display                  last out 0x80 8-bit 0x22 (seq 1)\n");
  // The local platform ends with this scope, so the current pointer must leave it first.
  Platform::SetCurrent(&platform);
}

TEST_F(DebuggerQueryTest, MsrsListTheFileByIndexWithNamesAndNamedOnesThatHoldNothing) {
  Machine &cpu = platform.Cpu();
  cpu.SetMsr(0xC0010063, 2);
  cpu.NameMsr(0xC0010063, "P-state status");
  cpu.SetMsr(0x1B, 0xFEE00900);
  // Named but never set, so it is listed as 0x0, while 0x1b above is set but unnamed and has no
  // name column.
  cpu.NameMsr(0xC001100A, "debugger enable");
  cpu.WriteMsr(0xC0010058, 0xE0000001);
  cpu.NameMsr(0xC0010058, "MMIO configuration base");
  EXPECT_EQ(Ask(DXESIM_QUERY_MSRS),
            "0x1b        0xfee00900\n"
            "0xc0010058  0xe0000001           MMIO configuration base\n"
            "0xc0010063  0x2                  P-state status\n"
            "0xc001100a  0x0                  debugger enable\n");
}

TEST_F(DebuggerQueryTest, BootAndTraceAnswerForTheRunningBoot) {
  EXPECT_EQ(Ask(DXESIM_QUERY_BOOT), "boot 1\n");
  platform.Cpu().WriteMsr(0x10, 7);
  platform.Cpu().IoWrite(0xCF9, 8, 6);
  EXPECT_EQ(Ask(DXESIM_QUERY_TRACE, 1),
            "{\"boot\":1,\"seq\":2,\"kind\":\"io\",\"dir\":\"out\",\"port\":\"0xcf9\",\"width\":8,\"value\":\"0x6\"}\n");
  // Fewer records than asked for: all of them.
  EXPECT_EQ(Ask(DXESIM_QUERY_TRACE, 10),
            "{\"boot\":1,\"seq\":1,\"kind\":\"msr\",\"dir\":\"write\",\"index\":\"0x10\",\"value\":\"0x7\"}\n"
            "{\"boot\":1,\"seq\":2,\"kind\":\"io\",\"dir\":\"out\",\"port\":\"0xcf9\",\"width\":8,\"value\":\"0x6\"}\n");
}

TEST_F(DebuggerQueryTest, WithoutABootEveryQuerySaysSo) {
  Platform::SetCurrent(nullptr);
  for (int what : {DXESIM_QUERY_BOOT, DXESIM_QUERY_TRACE, DXESIM_QUERY_PORTS, DXESIM_QUERY_MSRS}) {
    EXPECT_EQ(Ask(what, 5), "no boot is running\n") << what;
  }
  // An unknown number is reported as such even with no boot current.
  EXPECT_EQ(Ask(99), "unknown query 99\n");
}

}  // namespace
}  // namespace dxesim::test
