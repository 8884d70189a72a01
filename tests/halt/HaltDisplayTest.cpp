// HaltWithCode: what reaches the ports, when a debugger releases the halt and
// when nothing does.
#include <vector>

#include "HaltFixture.h"
#include "tests/support/DriverFunction.h"

namespace halttest {
namespace {

constexpr uint32_t kQueryEax = 0xBACCD00B;
constexpr uint32_t kQueryEbx = 2;
constexpr size_t kCycle = 6;


class HaltDisplayTest : public HaltImageTest {
 protected:
  // Binds `cpu` (P-state 0 with multiplier 0 unless set: every hold 0 ticks)
  // and runs an unreleased halt until `values` scrolled values have been shown.
  void RunUnreleased(HaltCpu &cpu, uint32_t code, size_t values) {
    cpu.msr.try_emplace(kPstateStatusMsr, 0);
    cpu.msr.try_emplace(kPstateDefinitionMsr, 0);
    cpu.stopAtPostCodes = 1 + values;
    image_.BindCpu(cpu.Ops());
    auto halt = DRIVER_FUNCTION(image_, HaltWithCode);
    ASSERT_TRUE(cpu.Run([&] { halt(code); })) << "HaltWithCode returned without a debugger";
  }
};

TEST_F(HaltDisplayTest, ReleasedByDebuggerAfterExactlyThreeActions) {
  struct Case {
    uint32_t code;
    uint16_t answer;
  };
  const Case cases[] = {{0x00070268, 0x0001}, {0x00000000, 0x8000}, {0xFFFFFFFF, 0xFFFF}, {0x00010133, 0x0100}};
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << "code 0x" << c.code << " answer 0x" << c.answer);
    HaltCpu cpu;
    cpu.debuggerAnswer = c.answer;
    image_.BindCpu(cpu.Ops());
    BOOLEAN result = 0xAA;
    ASSERT_FALSE(cpu.Run([&] { result = DRIVER_FUNCTION(image_, HaltWithCode)(c.code); }));
    EXPECT_EQ(result, FALSE);
    const std::vector<Access> expected = {IoW(0xE0, 16, 0xDEAD), IoW(0x80, 32, c.code), Cpuid(kQueryEax, kQueryEbx, c.code)};
    EXPECT_EQ(cpu.log, expected);
  }
}

TEST_F(HaltDisplayTest, QueryCarriesTheCodeAndReturnsTheAnswer) {
  cpu_.debuggerAnswer = 0x1234;
  EXPECT_EQ(DRIVER_FUNCTION(image_, QueryHardwareDebugger)(0x00090869), 0x1234);
  EXPECT_EQ(cpu_.log, (std::vector<Access>{Cpuid(kQueryEax, kQueryEbx, 0x00090869)}));
}

// The six values of a cycle, repeated; the debugger is asked once only.
TEST_F(HaltDisplayTest, ScrollsTheSameSixValuesForEver) {
  struct Case {
    uint32_t code;
    uint32_t cycle[kCycle];
  };
  const Case cases[] = {
      {0x00070268, {0x680000DE, 0x0000DEAD, 0x00DEAD00, 0xDEAD0007, 0xAD000702, 0x00070268}},
      {0x00000000, {0x000000DE, 0x0000DEAD, 0x00DEAD00, 0xDEAD0000, 0xAD000000, 0x00000000}},
      {0x12345678, {0x780000DE, 0x0000DEAD, 0x00DEAD12, 0xDEAD1234, 0xAD123456, 0x12345678}},
  };
  constexpr size_t kCycles = 3;
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << "code 0x" << c.code);
    HaltCpu cpu;
    RunUnreleased(cpu, c.code, kCycles * kCycle);

    std::vector<uint32_t> expected = {c.code};
    for (size_t cycle = 0; cycle < kCycles; cycle++) {
      expected.insert(expected.end(), std::begin(c.cycle), std::end(c.cycle));
    }
    EXPECT_EQ(cpu.postCodes, expected);
    EXPECT_EQ(cpu.Only(Op::IoWrite).front(), IoW(0xE0, 16, 0xDEAD));
    EXPECT_EQ(cpu.Only(Op::IoWrite).size(), 1 + expected.size()) << "only 0xDEAD and the values";
    EXPECT_EQ(cpu.Only(Op::Cpuid).size(), 1u);
  }
}

// After every value: the P-state number, its definition, the start, then the
// spin. Nothing is read before the value is out.
TEST_F(HaltDisplayTest, HoldIsWorkedOutAfterEachValue) {
  cpu_.msr[kPstateStatusMsr] = 2;
  cpu_.msr[kPstateDefinitionMsr + 2] = 0;
  RunUnreleased(cpu_, 0x00070268, 2);

  const std::vector<Access> hold = {
      {Op::MsrRead, kPstateStatusMsr, 64, 2},
      {Op::MsrRead, kPstateDefinitionMsr + 2, 64, 0},
      {Op::Tsc, 0, 64, 0x1000},
      {Op::Tsc, 0, 64, 0x1000},
      {Op::Pause, 0, 0, 0},
      {Op::Tsc, 0, 64, 0x1000},
      {Op::Pause, 0, 0, 0},
      {Op::Tsc, 0, 64, 0x1001},
  };
  std::vector<Access> expected = {IoW(0xE0, 16, 0xDEAD), IoW(0x80, 32, 0x00070268), Cpuid(kQueryEax, kQueryEbx, 0x00070268),
                                  IoW(0x80, 32, 0x680000DE)};
  expected.insert(expected.end(), hold.begin(), hold.end());
  expected.push_back(IoW(0x80, 32, 0x0000DEAD));
  // The probe TSC of the second hold starts where the first one ended.
  EXPECT_EQ(std::vector<Access>(cpu_.log.begin(), cpu_.log.begin() + expected.size()), expected);
}

}  // namespace
}  // namespace halttest
