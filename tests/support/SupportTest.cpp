// The shared test support itself: the fake firmware answers every slot and
// names the unexpected call, its fault rules pick the calls they say, its
// event services answer what they cannot use as firmware does, and the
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

// Reads the function pointer stored `offset` bytes into `table` and views it as a function without
// parameters. That lets one loop call slots whose real signatures all differ. `offset` must come
// from offsetof on the same table type, and the slot must be one whose answer doesn't depend on
// arguments, since none are passed.
Slot SlotAt(void *table, size_t offset) { return *reinterpret_cast<Slot *>(static_cast<char *>(table) + offset); }

TEST(FakeFirmwareTest, AnUnansweredSlotAnswersUnsupportedAndFailsTheTestNamingTheService) {
  struct Case {
    bool boot;
    size_t offset;
    const char *name;
  };
  // `boot` chooses the table that `offset` is measured from, so the two must agree in each row.
  // Reserved is listed as well: it is a slot like the others and must answer rather than be null.
  const Case cases[] = {
      {true, offsetof(EFI_BOOT_SERVICES, RaiseTPL), "RaiseTPL"},
      {true, offsetof(EFI_BOOT_SERVICES, AllocatePages), "AllocatePages"},
      {true, offsetof(EFI_BOOT_SERVICES, Reserved), "Reserved"},
      {true, offsetof(EFI_BOOT_SERVICES, HandleProtocol), "HandleProtocol"},
      {true, offsetof(EFI_BOOT_SERVICES, Stall), "Stall"},
      {true, offsetof(EFI_BOOT_SERVICES, LocateHandleBuffer), "LocateHandleBuffer"},
      {true, offsetof(EFI_BOOT_SERVICES, SetMem), "SetMem"},
      {false, offsetof(EFI_RUNTIME_SERVICES, GetTime), "GetTime"},
      {false, offsetof(EFI_RUNTIME_SERVICES, GetNextVariableName), "GetNextVariableName"},
      {false, offsetof(EFI_RUNTIME_SERVICES, QueryVariableInfo), "QueryVariableInfo"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each row, so that Unexpected starts empty and can be compared with exactly
    // one name.
    FakeFirmware firmware;
    // Goes through the system table's pointers, the way a driver reaches its services, so the
    // links between the tables are exercised too.
    void *table = c.boot ? static_cast<void *>(firmware.SystemTable.BootServices)
                         : static_cast<void *>(firmware.SystemTable.RuntimeServices);
    EFI_STATUS status = EFI_SUCCESS;
    // The macro catches the failure the slot raises and passes only if there was exactly one,
    // non-fatal, containing this text. The leading " called " and the closing comma pin the whole
    // service name, so a longer name that merely contains it doesn't match.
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
  // In "counted by service" the GetVariable call doesn't advance SetVariable's count: the first
  // SetVariable is still call 1 and fails, the next is call 2 and succeeds. In "a warning" both
  // rules fit call 1, and the one listed first wins.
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
    // The four names cover every service the rows call, so the sum must equal the number of calls
    // made, including those no rule applied to: "the second call" gives 3.
    int counted = 0;
    for (const char *service : {"GetVariable", "SetVariable", "CloseEvent", "LocateProtocol"}) {
      counted += firmware.CallsTo(service);
    }
    EXPECT_EQ(counted, static_cast<int>(c.calls.size()));
  }
  FakeFirmware firmware;
  // This rule's status is EFI_SUCCESS, which StatusOf() would also answer without a rule. Only the
  // optional from Fault() tells the two apart.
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
    EXPECT_EQ(&FakeFirmware::Current(), &second);
  }
  // Built after `second` is gone and while `first` still lives: the newest fake must take over
  // whatever came and went before it.
  FakeFirmware third;
  EXPECT_EQ(&FakeFirmware::Current(), &third);
}

// The driver's code may hand an event service anything: an event whose
// creation failed (NULL), one it closed, a wild pointer. Each is answered
// EFI_INVALID_PARAMETER as in firmware, logged, and nothing is thrown or
// written back, so the test's own assertions see the call.
int gNotified;
// A notify function is a plain function pointer, so the count lives in a global. It tells how many
// notifies ran, not for which event, and must be set to zero before each step that is checked.
void EFIAPI CountNotify(EFI_EVENT, void *) { gNotified++; }
// Not const, because the boot services take a pointer to a mutable GUID; the const GUIDs further
// down need a cast for the same calls.
EFI_GUID gWatched = {0x1D3A5C7E, 0x2B4D, 0x4F61, {0x83, 0x95, 0xA7, 0xB9, 0xCB, 0xDD, 0xEF, 0x01}};

TEST(FakeFirmwareTest, AnEventServiceGivenNoOpenEventAnswersInvalidParameter) {
  struct Case {
    const char *service;
    EFI_STATUS (*call)(EFI_BOOT_SERVICES &, EFI_EVENT);
  } const services[] = {
      {"RegisterProtocolNotify",
       [](EFI_BOOT_SERVICES &bs, EFI_EVENT event) {
         // A recognisable non-null value, so that a service writing null on failure would be
         // noticed as well.
         void *registration = reinterpret_cast<void *>(0x5A5A);
         const EFI_STATUS status = bs.RegisterProtocolNotify(&gWatched, event, &registration);
         EXPECT_EQ(registration, reinterpret_cast<void *>(0x5A5A)) << "no registration handed back";
         return status;
       }},
      {"SignalEvent", [](EFI_BOOT_SERVICES &bs, EFI_EVENT event) { return bs.SignalEvent(event); }},
      {"CloseEvent", [](EFI_BOOT_SERVICES &bs, EFI_EVENT event) { return bs.CloseEvent(event); }},
  };
  for (const Case &c : services) {
    for (const char *which : {"no event", "a closed event", "a wild pointer"}) {
      SCOPED_TRACE(std::string(c.service) + " with " + which);
      FakeFirmware firmware;
      // The rule hits only call 1 of CreateEvent. The first creation below therefore fails in each
      // round, while the second one, made for the closed event, succeeds.
      firmware.Faults = {{"CreateEvent", 1, EFI_OUT_OF_RESOURCES}};
      EFI_EVENT event = nullptr;
      ASSERT_EQ(firmware.BootServices.CreateEvent(0x200, 8, CountNotify, nullptr, &event), EFI_OUT_OF_RESOURCES);
      EXPECT_EQ(event, nullptr) << "a failed creation leaves the variable";
      if (std::string(which) == "a closed event") {
        ASSERT_EQ(firmware.BootServices.CreateEvent(0x200, 8, CountNotify, nullptr, &event), EFI_SUCCESS);
        ASSERT_EQ(firmware.BootServices.CloseEvent(event), EFI_SUCCESS);
      } else if (std::string(which) == "a wild pointer") {
        // A valid address, but of no event: the service has to look it up among its open events
        // instead of reading it as one. With "no event" neither branch runs and `event` stays
        // null.
        event = &firmware;
      }
      gNotified = 0;
      EXPECT_EQ(c.call(firmware.BootServices, event), EFI_INVALID_PARAMETER);
      EXPECT_EQ(firmware.Calls.back().Service, c.service);
      EXPECT_EQ(firmware.Calls.back().Status, EFI_INVALID_PARAMETER);
      EXPECT_EQ(gNotified, 0);
      // Shows up a registration that was stored although the call was refused: the install would
      // then run CountNotify.
      firmware.Install(gWatched, &firmware);
      EXPECT_EQ(gNotified, 0) << "nothing was registered";
      EXPECT_TRUE(firmware.Unexpected.empty());
    }
  }
}

// What other modules do: an install signals the open events registered for
// its protocol, a group signal every open member; a member signalled by the
// driver signals its whole group.
TEST(FakeFirmwareTest, InstallsAndGroupsSignalTheOpenEventsThatWaitForThem) {
  // The two GUIDs differ only in their last byte, 07 against 08, so a comparison that stops short
  // would mix them up.
  const EFI_GUID protocol = {0x6E0F1A2B, 0x3C4D, 0x4E5F, {0x90, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07}};
  const EFI_GUID other = {0x6E0F1A2B, 0x3C4D, 0x4E5F, {0x90, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x08}};
  FakeFirmware firmware;
  EFI_BOOT_SERVICES &bs = firmware.BootServices;
  EFI_EVENT watching = nullptr, closed = nullptr, member = nullptr, second = nullptr;
  void *registration = nullptr;
  ASSERT_EQ(bs.CreateEvent(0x200, 8, CountNotify, nullptr, &watching), EFI_SUCCESS);
  ASSERT_EQ(bs.CreateEvent(0x200, 8, CountNotify, nullptr, &closed), EFI_SUCCESS);
  ASSERT_EQ(bs.RegisterProtocolNotify(const_cast<EFI_GUID *>(&protocol), watching, &registration), EFI_SUCCESS);
  ASSERT_EQ(bs.RegisterProtocolNotify(const_cast<EFI_GUID *>(&protocol), closed, &registration), EFI_SUCCESS);
  // Closed after registering, so its registration exists and only the closed state can keep its
  // notify from running.
  ASSERT_EQ(bs.CloseEvent(closed), EFI_SUCCESS);
  gNotified = 0;
  firmware.Install(other, &firmware);
  EXPECT_EQ(gNotified, 0) << "another protocol";
  firmware.Install(protocol, &firmware);
  EXPECT_EQ(gNotified, 1) << "the open event only";
  void *found = nullptr;
  EXPECT_EQ(bs.LocateProtocol(const_cast<EFI_GUID *>(&protocol), nullptr, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &firmware);

  // `other` now serves as an event group. Its earlier install as a protocol has no bearing on the
  // members created here.
  ASSERT_EQ(bs.CreateEventEx(0x200, 8, CountNotify, nullptr, &other, &member), EFI_SUCCESS);
  ASSERT_EQ(bs.CreateEventEx(0x200, 8, CountNotify, nullptr, &other, &second), EFI_SUCCESS);
  gNotified = 0;
  firmware.SignalGroup(other);
  EXPECT_EQ(gNotified, 2);
  gNotified = 0;
  EXPECT_EQ(bs.SignalEvent(member), EFI_SUCCESS);
  EXPECT_EQ(gNotified, 2) << "the whole group";
  // Everything but `protocol` is named "G", gWatched included, which is why the failed lookup
  // below is logged as LocateProtocol(G).
  firmware.NameOfGuid = [&](const EFI_GUID &guid) { return SameGuid(guid, protocol) ? "P" : "G"; };
  // Leaves only the three calls that follow, so Calls[0] is the lookup.
  firmware.Calls.clear();
  bs.LocateProtocol(&gWatched, nullptr, &found);  // never installed here
  // `found` still held the fake's address from the earlier lookup, so null proves that the miss
  // overwrote it.
  EXPECT_EQ(found, nullptr);
  bs.CreateEventEx(0x200, 8, CountNotify, nullptr, &other, &member);
  bs.RegisterProtocolNotify(const_cast<EFI_GUID *>(&protocol), member, &registration);
  EXPECT_EQ(firmware.CallNames(),
            (std::vector<std::string>{"LocateProtocol(G)", "CreateEventEx(G)", "RegisterProtocolNotify(P)"}));
  EXPECT_EQ(firmware.Calls[0].Status, EFI_NOT_FOUND);
}

TEST(RecordingCpuTest, EveryAccessLandsInOneOrderedLogWithTheScriptedAnswers) {
  RecordingCpu cpu;
  // The answers depend on what is passed in, so a swapped or dropped argument changes the result:
  // here only an 8-bit read of port 0x3FD gives 0x60.
  cpu.ioRead = [](uint64_t port, uint32_t width) -> uint32_t { return port == 0x3FD && width == 8 ? 0x60 : 0xFF; };
  cpu.mmioRead = [](uint64_t address, uint32_t width) -> uint32_t { return uint32_t(address) ^ width; };
  // Steps before it answers: the first read gives 0x5000 + 3 = 0x5003.
  cpu.tsc = [n = uint64_t{0x5000}]() mutable { return n += 3; };
  cpu.debuggerQuery = [](uint32_t, uint32_t, uint32_t ecx) -> uint16_t { return uint16_t(ecx + 1); };
  std::vector<std::string> seen;
  cpu.onIoWrite = [&](uint16_t port, uint32_t, uint32_t) { seen.push_back("out " + std::to_string(port)); };
  cpu.onPause = [&] { seen.push_back("pause"); };
  cpu.msr[0xC001100A] = 0x10;
  // Differs from the default 0x400, so the read below can't pass on the initial value.
  cpu.dr7 = 0x401;

  // Called as the driver image would, through the table of functions, with its Context handed back
  // on each call.
  const HOST_CPU_OPS &ops = *cpu.Ops();
  void *context = ops.Context;
  EXPECT_EQ(ops.IoRead(context, 0x3FD, 8), 0x60u);
  ops.IoWrite(context, 0x80, 32, 0x00070268);
  // 0xFED80000 ^ 16 = 0xFED80010: address and width both reach the script.
  EXPECT_EQ(ops.MmioRead(context, 0xFED80000, 16), 0xFED80010u);
  ops.MmioWrite(context, 0xFED80004, 8, 0x5A);
  EXPECT_EQ(ops.ReadMsr(context, 0xC001100A), 0x10u);
  ops.WriteMsr(context, 0xC001100A, 0x11);
  EXPECT_EQ(ops.ReadRegister(context, HostRegDr7), 0x401u);
  ops.WriteRegister(context, HostRegDr2, 0x99CC);
  EXPECT_EQ(ops.ReadTsc(context), 0x5003u);
  ops.Pause(context);
  EXPECT_EQ(ops.DebuggerQuery(context, 0xBACCD00B, 2, 0x41), 0x42u);

  // MSR, register and TSC accesses are logged as 64 bits wide. The CPUID entry keeps the ECX
  // passed in, 0x41, and not the answer 0x42.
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
  // Port 0x80 prints as 128. The port read leaves no entry, since the hook belongs to writes.
  EXPECT_EQ(seen, (std::vector<std::string>{"out 128", "pause"}));
  EXPECT_EQ(cpu.Only(Op::MsrRead), (std::vector<Access>{{Op::MsrRead, 0xC001100A, 64, 0x10}}));
}

}  // namespace
}  // namespace testsupport
