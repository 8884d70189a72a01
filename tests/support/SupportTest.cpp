// The shared test support itself: the fake firmware answers every slot and
// names the unexpected call, its fault rules pick the calls they say, and the
// recording processor keeps one ordered log with the scripted answers.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "tests/support/FakeFirmware.h"
#include "tests/support/RecordingCpu.h"

namespace testsupport {
namespace {

using Slot = EFI_STATUS(EFIAPI *)();

// The offset is in bytes from the start of the table, header included. The slot is called without
// arguments, which matches the function the fake puts there, whatever type the table declares for
// it.
Slot SlotAt(void *table, size_t offset) { return *reinterpret_cast<Slot *>(static_cast<char *>(table) + offset); }

TEST(FakeFirmwareTest, AnUnansweredSlotAnswersUnsupportedAndFailsTheTestNamingTheService) {
  struct Case {
    bool boot;
    size_t offset;
    const char *name;
  };
  // Both tables are probed at their first and last slot and at some between. A name missing or
  // misplaced in the fake's list shifts those after it, so the later slots would report a
  // neighbour's name.
  const Case cases[] = {
      {true, offsetof(EFI_BOOT_SERVICES, RaiseTPL), "RaiseTPL"},
      {true, offsetof(EFI_BOOT_SERVICES, AllocatePool), "AllocatePool"},
      {true, offsetof(EFI_BOOT_SERVICES, Reserved), "Reserved"},
      {true, offsetof(EFI_BOOT_SERVICES, RegisterProtocolNotify), "RegisterProtocolNotify"},
      {true, offsetof(EFI_BOOT_SERVICES, Stall), "Stall"},
      {true, offsetof(EFI_BOOT_SERVICES, LocateProtocol), "LocateProtocol"},
      {true, offsetof(EFI_BOOT_SERVICES, CreateEventEx), "CreateEventEx"},
      {false, offsetof(EFI_RUNTIME_SERVICES, GetTime), "GetTime"},
      {false, offsetof(EFI_RUNTIME_SERVICES, GetVariable), "GetVariable"},
      {false, offsetof(EFI_RUNTIME_SERVICES, ResetSystem), "ResetSystem"},
      {false, offsetof(EFI_RUNTIME_SERVICES, QueryVariableInfo), "QueryVariableInfo"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each case becomes the current one and starts with an empty Unexpected list,
    // so the comparison below sees this case's call alone.
    FakeFirmware firmware;
    void *table = c.boot ? static_cast<void *>(firmware.SystemTable.BootServices)
                         : static_cast<void *>(firmware.SystemTable.RuntimeServices);
    EFI_STATUS status = EFI_SUCCESS;
    // The macro catches the failure the slot raises, so this test passes when exactly one
    // non-fatal failure contains the text. The space before and the comma after the name make it
    // match whole: "CreateEvent," would not be found in a message about CreateEventEx.
    EXPECT_NONFATAL_FAILURE(status = SlotAt(table, c.offset)(), std::string(" called ") + c.name + ",");
    EXPECT_EQ(status, EFI_UNSUPPORTED);
    EXPECT_EQ(firmware.Unexpected, std::vector<std::string>{c.name});
  }
}

TEST(FakeFirmwareTest, FaultRulesPickTheirCallsAndCountEveryCall) {
  struct Case {
    const char *name;
    std::vector<FaultRule> rules;
    std::vector<std::string> calls;
    std::vector<EFI_STATUS> answers;
  };
  // In "the second call" the counts run 1, 2, 3 and the rule matches 2 alone. In "counted by
  // service" the GetVariable call leaves SetVariable's count at 0, so the second call overall is
  // SetVariable's first and gets the fault. In "a warning" two rules fit the same call and the
  // earlier one answers.
  const Case cases[] = {
      {"no rule", {}, {"GetVariable", "GetVariable"}, {EFI_SUCCESS, EFI_SUCCESS}},
      {"the second call",
       {{"GetVariable", 2, EFI_NOT_FOUND}},
       {"GetVariable", "GetVariable", "GetVariable"},
       {EFI_SUCCESS, EFI_NOT_FOUND, EFI_SUCCESS}},
      {"every call", {{"CloseEvent", kEveryCall, EFI_INVALID_PARAMETER}}, {"CloseEvent", "CloseEvent"},
       {EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER}},
      {"counted by service",
       {{"SetVariable", 1, EFI_OUT_OF_RESOURCES}},
       {"GetVariable", "SetVariable", "SetVariable"},
       {EFI_SUCCESS, EFI_OUT_OF_RESOURCES, EFI_SUCCESS}},
      {"a warning",
       {{"LocateProtocol", 1, EFI_WARN_STALE_DATA}, {"LocateProtocol", 1, EFI_NOT_FOUND}},
       {"LocateProtocol"},
       {EFI_WARN_STALE_DATA}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    FakeFirmware firmware;
    firmware.Faults = c.rules;
    std::vector<EFI_STATUS> answers;
    for (const std::string &call : c.calls) answers.push_back(firmware.StatusOf(call));
    EXPECT_EQ(answers, c.answers);
    int counted = 0;
    // The sum covers the services named here, so a case that calls another one must add it to this
    // list or the total falls short.
    for (const char *service : {"GetVariable", "SetVariable", "CloseEvent", "LocateProtocol"}) {
      counted += firmware.CallsTo(service);
    }
    EXPECT_EQ(counted, static_cast<int>(c.calls.size()));
  }
  FakeFirmware firmware;
  // The rule answers EFI_SUCCESS, which StatusOf() could not tell from having no rule. Fault() is
  // asked directly to see that call 1 gets nothing and call 2 gets the rule with its noInterface
  // flag.
  firmware.Faults = {{"AllocatePool", 2, EFI_SUCCESS, true}};
  EXPECT_FALSE(firmware.Fault("AllocatePool").has_value());
  const std::optional<FaultRule> second = firmware.Fault("AllocatePool");
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->noInterface);
  EXPECT_EQ(firmware.CallsTo("AllocatePool"), 2);
}

TEST(FakeFirmwareTest, TheFakeConstructedLastIsCurrent) {
  FakeFirmware first;
  EXPECT_EQ(&FakeFirmware::Current(), &first);
  {
    FakeFirmware second;
    // The first fake is still alive here, so this shows that the later construction decides.
    EXPECT_EQ(&FakeFirmware::Current(), &second);
  }
  FakeFirmware third;
  EXPECT_EQ(&FakeFirmware::Current(), &third);
}

TEST(RecordingCpuTest, EveryAccessLandsInOneOrderedLogWithTheScriptedAnswers) {
  RecordingCpu cpu;
  cpu.ioRead = [](uint64_t port, uint32_t width) -> uint32_t { return port == 0x3FD && width == 8 ? 0x60 : 0xFF; };
  // XOR with the width puts both arguments into the answer: 0xFED80000 at width 16 gives
  // 0xFED80010.
  cpu.mmioRead = [](uint64_t address, uint32_t width) -> uint32_t { return uint32_t(address) ^ width; };
  // The closure keeps its own counter and adds before returning, so the first read answers 0x5003,
  // not 0x5000.
  cpu.tsc = [n = uint64_t{0x5000}]() mutable { return n += 3; };
  cpu.debuggerQuery = [](uint32_t, uint32_t, uint32_t ecx) -> uint16_t { return uint16_t(ecx + 1); };
  std::vector<std::string> seen;
  cpu.onIoWrite = [&](uint16_t port, uint32_t, uint32_t) { seen.push_back("out " + std::to_string(port)); };
  cpu.onPause = [&] { seen.push_back("pause"); };
  cpu.msr[0xC001100A] = 0x10;
  cpu.dr7 = 0x401;

  // The calls below go through the operations table and its context, the same route a bound driver
  // takes, and their order must match the expected log.
  const HOST_CPU_OPS &ops = *cpu.Ops();
  void *context = ops.Context;
  EXPECT_EQ(ops.IoRead(context, 0x3FD, 8), 0x60u);
  ops.IoWrite(context, 0x80, 32, 0x00070268);
  EXPECT_EQ(ops.MmioRead(context, 0xFED80000, 16), 0xFED80010u);
  ops.MmioWrite(context, 0xFED80004, 8, 0x5A);
  EXPECT_EQ(ops.ReadMsr(context, 0xC001100A), 0x10u);
  ops.WriteMsr(context, 0xC001100A, 0x11);
  EXPECT_EQ(ops.ReadRegister(context, HostRegDr7), 0x401u);
  ops.WriteRegister(context, HostRegDr2, 0x99CC);
  EXPECT_EQ(ops.ReadTsc(context), 0x5003u);
  ops.Pause(context);
  EXPECT_EQ(ops.DebuggerQuery(context, 0xBACCD00B, 2, 0x41), 0x42u);

  // The CPUID entry carries EBX (2) as its width and ECX (0x41) as its value; the answer 0x42 was
  // checked at the call because the log does not hold it.
  const std::vector<Access> expected = {
      {Op::IoRead, 0x3FD, 8, 0x60},           {Op::IoWrite, 0x80, 32, 0x00070268},
      {Op::MmioRead, 0xFED80000, 16, 0xFED80010}, {Op::MmioWrite, 0xFED80004, 8, 0x5A},
      {Op::MsrRead, 0xC001100A, 64, 0x10},    {Op::MsrWrite, 0xC001100A, 64, 0x11},
      {Op::RegRead, HostRegDr7, 64, 0x401},   {Op::RegWrite, HostRegDr2, 64, 0x99CC},
      {Op::Tsc, 0, 64, 0x5003},               {Op::Pause, 0, 0, 0},
      {Op::Cpuid, 0xBACCD00B, 2, 0x41},
  };
  EXPECT_EQ(cpu.log, expected);
  EXPECT_EQ(cpu.msr[0xC001100A], 0x11u);
  EXPECT_EQ(cpu.dr2, 0x99CCu);
  // Port 0x80 is 128 in decimal. The MMIO write leaves no line because its callback was left at
  // the default, which does nothing.
  EXPECT_EQ(seen, (std::vector<std::string>{"out 128", "pause"}));
  // The write to the same MSR index is left out, and the read keeps the value it had before that
  // write.
  EXPECT_EQ(cpu.Only(Op::MsrRead), (std::vector<Access>{{Op::MsrRead, 0xC001100A, 64, 0x10}}));
}

}  // namespace
}  // namespace testsupport
