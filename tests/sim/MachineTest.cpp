// The machine: the I/O bus and its devices, the reset and power-management
// ports, the TSC and PAUSE, hang detection.
#include "sim/runner/Scenario.h"
#include "SimFixture.h"

namespace dxesim::test {
namespace {

// Exercises the machine with a scenario's devices installed, driving ports, MSRs and PAUSE and
// then checking returned values, the trace and whether the boot ended. The fixture installs the
// default scenario on the shared platform. Tests that need other presets, or several boots that
// may end, build their own store, trace and platform. Install comes before the first access, since
// it supplies the devices and preset values.
class MachineTest : public PlatformTest {
 protected:
  MachineTest() { Scenario().Install(platform); }
  Machine &Cpu() { return platform.Cpu(); }
};

TEST_F(MachineTest, ResetControlPortResetsOnlyWithTheResetBit) {
  struct Case {
    uint32_t value;
    const char *type;  // "" for no reset
  } cases[] = {{0x02, ""}, {0x06, "warm"}, {0x0E, "cold"}, {0x04, "warm"}};
  // A reset ends the boot, so each value gets a new platform.
  for (const Case &c : cases) {
    VariableStore s;
    Trace t;
    BootPlatform p(1, s, t);
    Scenario().Install(p);
    // Bit 2 (0x04) triggers the reset and bit 3 (0x08) makes it cold: 0x02 does nothing, 0x06 is
    // warm, 0x0E is cold.
    p.Cpu().IoWrite(0xCF9, 8, c.value);
    EXPECT_EQ(p.Ended(), c.type[0] != 0) << c.value;
    if (p.Ended()) EXPECT_EQ(p.End()->resetType, c.type) << c.value;
  }
  VariableStore s;
  Trace t;
  BootPlatform p(1, s, t);
  Scenario::FromText(R"({"reset_control": {"enabled": false}})").Install(p);
  p.Cpu().IoWrite(0xCF9, 8, 0x06);
  EXPECT_FALSE(p.Ended()) << "a disabled reset port";
}

TEST_F(MachineTest, PmRegisterFileIsReachedThroughIndexAndDataPorts) {
  // The index stays selected, so the read and the write of the data port that follow both reach
  // register 0xBB.
  Cpu().IoWrite(0xCD6, 8, 0xBB);
  EXPECT_EQ(Cpu().IoRead(0xCD7, 8), 0u);
  Cpu().IoWrite(0xCD7, 8, 0x40);
  Cpu().IoWrite(0xCD6, 8, 0xBC);
  EXPECT_EQ(Cpu().IoRead(0xCD7, 8), 0u);
  Cpu().IoWrite(0xCD6, 8, 0xBB);
  EXPECT_EQ(Cpu().IoRead(0xCD7, 8), 0x40u);
  EXPECT_EQ(Cpu().IoRead(0x1234, 16), 0xFFFFu) << "an unclaimed port floats high";
  auto io = trace.OfKind("io");
  // Selecting an index and reading the unclaimed port count too; io[2] is the write of 0x40.
  ASSERT_EQ(io.size(), 8u);
  EXPECT_NE(io[2]->ToJson().find(R"("kind":"io","dir":"out","port":"0xcd7","width":8,"value":"0x40"})"),
            std::string::npos)
      << io[2]->ToJson();
  // The register summary is written by this step, so it must run before the trace is searched for
  // it.
  for (const auto &module : platform.Modules()) module->AfterBoot(platform);
  auto summary = trace.OfKind("pm_register");
  // Register 0xBC was selected and read but not changed, and gets no record.
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0]->Number("index"), 0xBBu);
  EXPECT_EQ(summary[0]->Number("after"), 0x40u);
}

TEST_F(MachineTest, AScenarioPresetsPmRegistersMsrsAndRegisters) {
  VariableStore s;
  Trace t;
  BootPlatform p(1, s, t);
  Scenario::FromText(R"({"pm_registers": {"0xBB": "0x81"}, "machine": {"msrs": {"0xC0010058": 1},
                        "registers": {"dr7": "0x400"}, "tsc": 1000}})")
      .Install(p);
  p.Cpu().IoWrite(0xCD6, 8, 0xBB);
  EXPECT_EQ(p.Cpu().IoRead(0xCD7, 8), 0x81u);
  EXPECT_EQ(p.Cpu().ReadMsr(0xC0010058), 1u);
  EXPECT_EQ(p.Cpu().ReadMsr(0xC0010059), 0u) << "an unset MSR reads 0";
  EXPECT_EQ(p.Cpu().ReadRegister(HostRegDr7), 0x400u);
  EXPECT_GT(p.Cpu().Tsc(), 1000u);
}

TEST_F(MachineTest, PausesInARowFastForwardTheTscAndEndlessOnesAreAHang) {
  // A spin for 6.25e9 ticks, as a halt's hold time, ends in a few dozen PAUSEs.
  const uint64_t start = Cpu().ReadTsc();
  int pauses = 0;
  while (Cpu().ReadTsc() - start < 6250000000ull) {
    Cpu().Pause();
    pauses++;
  }
  EXPECT_LT(pauses, 40);
  EXPECT_FALSE(platform.Ended());
  // Any other activity starts the run again.
  Cpu().IoRead(0x80, 8);
  EXPECT_EQ(Cpu().PauseStreak(), 0u);
  const uint64_t before = Cpu().Tsc();
  Cpu().Pause();
  EXPECT_EQ(Cpu().Tsc() - before, Cpu().Rates().pause);

  Cpu().hangPauses = 500;
  Cpu().IoRead(0x80, 8);
  for (int i = 0; i < 499; i++) Cpu().Pause();
  EXPECT_FALSE(platform.Ended());
  Cpu().Pause();
  ASSERT_TRUE(platform.Ended());
  EXPECT_EQ(platform.End()->reason, dxesim::EndReason::Hang);
}

}  // namespace
}  // namespace dxesim::test
