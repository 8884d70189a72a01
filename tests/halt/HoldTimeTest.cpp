// The hold of each scrolled value: 2.5 s of the core clock of the current
// P-state, in TSC ticks, worked out afresh for every value.
#include <map>
#include <string>
#include <vector>

#include "HaltFixture.h"
#include "tests/support/DriverFunction.h"

namespace halttest {
namespace {


// Definition of a P-state: multiplier in bits 7:0, divisor in bits 13:8.
constexpr uint64_t Definition(uint64_t multiplier, uint64_t divisor) { return multiplier | (divisor << 8); }

class HoldTimeTest : public HaltImageTest {
 protected:
  void RunHalt(HaltCpu &cpu, size_t values) {
    cpu.stopAtPostCodes = 1 + values;
    image_.BindCpu(cpu.Ops());
    auto halt = DRIVER_FUNCTION(image_, HaltWithCode);
    ASSERT_TRUE(cpu.Run([&] { halt(0x00070268); }));
  }
};

TEST_F(HoldTimeTest, HoldFollowsTheCurrentPstateDefinition) {
  struct Case {
    const char *name;
    uint64_t status;
    std::map<uint32_t, uint64_t> definitions;  // by P-state number
    uint64_t ticks;
  };
  const Case cases[] = {
      {"multiplier 100, divisor 8", 0, {{0, Definition(100, 8)}}, 6250000000ull},
      {"divisor field 0 counts as 1", 0, {{0, Definition(1, 0)}}, 500000000ull},
      {"multiplier 0 holds 0 ticks", 0, {{0, Definition(0, 4)}}, 0},
      {"rate truncated before the hold", 0, {{0, Definition(7, 3)}}, 1166666665ull},
      {"largest fields; bits above 13 ignored", 0, {{0, 0xFFFFFFFFFFFFC000ull | Definition(255, 63)}}, 2023809522ull},
      {"P-state 5 of 8, status bits above 2 ignored",
       0xFFFFFFF5,
       {{0, Definition(1, 1)}, {5, Definition(16, 1)}, {7, Definition(2, 1)}},
       8000000000ull},
      {"P-state 7 reads 0xC001006B", 7, {{6, Definition(1, 1)}, {7, Definition(100, 8)}}, 6250000000ull},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    HaltCpu cpu;
    cpu.msr[kPstateStatusMsr] = c.status;
    for (const auto &[number, definition] : c.definitions) {
      cpu.msr[kPstateDefinitionMsr + number] = definition;
    }
    cpu.expectedHold = [&](size_t) { return c.ticks; };
    RunHalt(cpu, 8);
    // Two pauses each: still holding at start + ticks, done one tick later.
    EXPECT_EQ(cpu.pausesPerHold, std::vector<int>(7, 2));
  }
}

// The P-state changes during the hold of the third value: that hold keeps the
// old length, every later one has the new.
TEST_F(HoldTimeTest, PstateChangeIsFollowedFromTheNextValueOn) {
  HaltCpu cpu;
  cpu.msr[kPstateStatusMsr] = 0;
  cpu.msr[kPstateDefinitionMsr + 0] = Definition(100, 8);
  cpu.msr[kPstateDefinitionMsr + 1] = Definition(16, 1);
  constexpr size_t kChangeDuring = 2;
  cpu.duringHold = [&](size_t hold) {
    if (hold == kChangeDuring) cpu.msr[kPstateStatusMsr] = 1;
  };
  cpu.expectedHold = [&](size_t hold) { return hold <= kChangeDuring ? 6250000000ull : 8000000000ull; };
  RunHalt(cpu, 9);
  EXPECT_EQ(cpu.pausesPerHold, std::vector<int>(8, 2));
}

}  // namespace
}  // namespace halttest
