// The whole start-up as the trace shows it: every call and access that the
// library start-up steps and the main routine make, from the entry point's
// call to its return, against a sequence written out here. Once on the usual
// platform and once with a hardware debugger that an earlier phase left its
// breakpoint port for, where the debug back ends' start-up shows between the
// shared heap list and the resume-script library.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "sim/trace/PlatformGuids.h"
#include "sim/runner/BootRunner.h"
#include "sim/runner/Scenario.h"
#include "tests/support/ExpectedMirroredFields.h"

namespace {

// Fields that hold host addresses, and the model's own labels for GUIDs and
// call counts: the rest of each record is compared.
bool Compared(std::string_view key) {
  for (const char *skipped : {"interface", "buffer", "address", "protocol", "group_name", "call", "registration"}) {
    if (key == skipped) return false;
  }
  return true;
}

std::string Value(const dxesim::TraceField &field) {
  char text[32];
  switch (field.type) {
    case dxesim::FieldType::Hex: std::snprintf(text, sizeof text, "0x%llx", (unsigned long long)field.number); break;
    case dxesim::FieldType::Unsigned: std::snprintf(text, sizeof text, "%llu", (unsigned long long)field.number); break;
    case dxesim::FieldType::Signed: std::snprintf(text, sizeof text, "%lld", (long long)field.number); break;
    case dxesim::FieldType::Bool: return field.number != 0 ? "true" : "false";
    case dxesim::FieldType::Text: return field.Text();
  }
  return text;
}

// The record as "kind key=value ...", its fields in their order. A Set64 on
// the PCD publishes an address too.
std::string Line(const dxesim::TraceRecord &record) {
  std::string line = record.kind;
  const bool publishes = record.Is("pcd") && record.Text("op") == "Set64";
  for (const dxesim::TraceField &field : record.fields) {
    if (!Compared(field.key) || (publishes && std::string(field.key) == "value")) continue;
    line += std::string(" ") + field.key + "=" + Value(field);
  }
  return line;
}

class StartUpOrderTest : public testing::Test {
 protected:
  // Boots once on a store whose mirror is in step with Setup; returns the
  // records from the entry point's call to its return, both left out.
  std::vector<std::string> StartUp(const std::string &scenario) {
    std::mt19937_64 random(0x5E7u);
    std::vector<uint8_t> setup(expected::kSetupSize), mirror(expected::kMirrorSize);
    for (uint8_t &byte : setup) byte = static_cast<uint8_t>(random());
    for (uint8_t &byte : mirror) byte = static_cast<uint8_t>(random());
    mirror = expected::CopyListedFields(setup, mirror);
    mirror[expected::kSpecialOptionMirror] = expected::SpecialOptionStored(setup[expected::kSpecialOptionSetup]);
    dxesim::VariableStore store;
    store.Put({u"Setup", dxesim::kSetupVariableGuid, 7, setup});
    store.Put({u"KivSetupSSP", dxesim::kSetupSspVariableGuid, 7, mirror});
    dxesim::Scenario parsed = dxesim::Scenario::FromText(scenario);
    dxesim::Trace trace;
    dxesim::BootRunner runner(store, parsed, trace);
    runner.Run(1);

    std::vector<std::string> lines;
    bool inside = false;
    for (const dxesim::TraceRecord &record : trace.Records()) {
      if (record.Is("entry")) {
        inside = record.Text("event") == "call";
        if (!inside) lines.push_back("entry returns " + Line(record).substr(sizeof "entry event=return"));
        continue;
      }
      if (inside) lines.push_back(Line(record));
    }
    return lines;
  }
};

// The shared heap list (no list published yet: this driver installs its own),
// then the resume-script constructor (first module: private data, the lock
// event signalled once, the Ready To Boot event), then the main routine.
const std::vector<std::string> kSharedHeapList = {
    "service service=LocateProtocol guid=AF62673D-DEDA-43AE-8F03-9C2D89FD78DA status=0x800000000000000e",
    "service service=InstallProtocolInterface guid=AF62673D-DEDA-43AE-8F03-9C2D89FD78DA status=0x0",
    "protocol_install guid=AF62673D-DEDA-43AE-8F03-9C2D89FD78DA",
};
const std::vector<std::string> kResumeScriptConstructor = {
    "service service=LocateProtocol guid=11B34006-D85B-4D0A-A290-D5A571310EF7 status=0x0",
    "pcd op=Get64 token=575 value=0x0",
    "msr dir=read index=0xc0010058 value=0xe0000001",
    "service service=AllocatePool memory_type=EfiRuntimeServicesData size=16 status=0x0",
    "pcd op=Set64 token=575",
    "service service=CreateEvent type=0x200 tpl=8 notify=BootScriptLockCallBack context=0x0 event=1 status=0x0",
    "service service=RegisterProtocolNotify guid=60FF8964-E906-41D0-AFED-F241E974E08E event=1 status=0x0",
    "service service=SignalEvent event=1 status=0x0",
    "event_notify notify=BootScriptLockCallBack event=1 tpl=8",
    "service service=LocateProtocol guid=60FF8964-E906-41D0-AFED-F241E974E08E status=0x800000000000000e",
    "service service=CreateEventEx type=0x200 tpl=8 notify=KivS3SaveCloseTableCallBack context=0x0 "
    "group=7CE88FB3-4BD7-4679-87A8-A8D8DEE50D2B event=2 status=0x0",
};
const std::vector<std::string> kMainRoutineInStep = {
    "service service=GetVariable name=Setup guid=EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9 size=4026 size_out=4026 "
    "status=0x0",
    "service service=GetVariable name=KivSetupSSP guid=3A997502-647A-4C82-998E-52EF9486A247 size=1668 "
    "size_out=1668 status=0x0",
    "service service=CreateEvent type=0x200 tpl=8 notify=PmRegisterCallBack context=0x0 event=3 status=0x0",
    "service service=RegisterProtocolNotify guid=DBC9FD21-FAD8-45B0-9E78-27158867CC93 event=3 status=0x0",
    "entry returns status=0x0",
};

std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto &part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST_F(StartUpOrderTest, UsualPlatform) {
  // The HOB list lookup reads the configuration table and the debug back ends
  // find nothing to start: neither leaves a record.
  EXPECT_EQ(StartUp("{}"), Join({kSharedHeapList, kResumeScriptConstructor, kMainRoutineInStep}));
}

TEST_F(StartUpOrderTest, DebuggerBreakpointLeftByAnEarlierPhase) {
  // DR2 holds 0x99CC: the debugger back end is supported and, not yet armed,
  // is armed: MSR 0xC001100A bit 0, DR2, DR7 0x02000420, CR4 bit 3. Its
  // control block comes in a heap buffer, so the import allocates one node of
  // 32 bytes and the block's 0x201 bytes before a 256-byte text area.
  const std::string scenario =
      R"({"debugger": {"dr2": "0x99CC", "control_block": {"buffer_size": 256, "buffer_used": 0,)"
      R"( "print_enable": 1, "buffered_mode": 1, "filter_mask": "0x4000000000000"}}})";
  const std::vector<std::string> heapListWithControlBlock = {
      kSharedHeapList[0],
      "service service=AllocatePool memory_type=EfiBootServicesData size=801 status=0x0",
      kSharedHeapList[1],
      kSharedHeapList[2],
  };
  const std::vector<std::string> debuggerArmed = {
      "msr dir=read index=0xc001100a value=0x0",
      "msr dir=read index=0xc001100a value=0x0",
      "msr dir=write index=0xc001100a value=0x1",
      "register name=dr2 value=0x99cc",
      "register name=dr7 value=0x2000420",
      "register name=cr4 value=0x8",
  };
  EXPECT_EQ(StartUp(scenario),
            Join({heapListWithControlBlock, debuggerArmed, kResumeScriptConstructor, kMainRoutineInStep}));
}

}  // namespace
