// Whole boots in the platform model with the debug devices on the machine:
// what each setting and device state makes of the resume-script library's
// messages, as the trace shows it.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/runner/BootRunner.h"
#include "sim/trace/Text.h"

namespace debugtest {
namespace {

using dxesim::TraceRecord;
using nlohmann::json;

// The library's messages in a default boot (no resume-script table), as
// formatted: each line feed preceded by a carriage return.
const std::vector<std::string> kMessages = {"KivS3LibPrivateData allocation\r\n", "KivS3SaveCloseTableCallBack\r\n",
                                            "mKivS3LibPrivateData is NULL\r\n"};

std::string WithoutLineEnd(const std::string &message) { return message.substr(0, message.size() - 2); }

constexpr uint64_t kDebuggerEnableMsr = 0xC001100A;

struct BootRun {
  dxesim::Trace trace;
  dxesim::BootOutcome outcome;

  std::vector<const TraceRecord *> Of(const char *kind) const { return trace.OfKind(kind); }
  std::vector<std::string> Texts(const char *kind) const {
    std::vector<std::string> texts;
    for (const TraceRecord *r : Of(kind)) texts.push_back(r->Text("text"));
    return texts;
  }
  // The debug devices' records except the per-byte ones, as "kind port text".
  std::vector<std::string> DeviceRecords() const {
    std::vector<std::string> out;
    for (const TraceRecord &r : trace.Records()) {
      if (r.Is("debug_marker") || r.Is("debugger_print") || r.Is("uart_line")) {
        const uint64_t where = r.Is("uart_line") ? r.Number("uart") : r.Number("port");
        out.push_back(std::string(r.kind) + " " + (where ? dxesim::HexString(where) : "-") + " " + r.Text("text"));
      }
    }
    return out;
  }
  // Bytes the UART at `base` received, in order.
  std::string UartBytes(uint64_t base) const {
    std::string bytes;
    for (const TraceRecord *r : Of("uart_tx")) {
      if (r->Number("uart") == base) bytes.push_back(char(r->Number("byte")));
    }
    return bytes;
  }
  size_t Reads(uint16_t port) const {
    size_t reads = 0;
    for (const TraceRecord *io : Of("io")) reads += io->Text("dir") == "in" && io->Number("port") == port;
    return reads;
  }
  std::vector<uint64_t> MsrWrites(uint64_t index) const {
    std::vector<uint64_t> values;
    for (const TraceRecord *msr : Of("msr")) {
      if (msr->Text("dir") == "write" && msr->Number("index") == index) values.push_back(msr->Number("value"));
    }
    return values;
  }
  std::vector<std::string> RegisterWrites() const {
    std::vector<std::string> writes;
    for (const TraceRecord *r : Of("register")) writes.push_back(r->Text("name") + "=" + dxesim::HexString(r->Number("value")));
    return writes;
  }
};

BootRun Boot(const json &scenario) {
  BootRun run;
  dxesim::VariableStore store;
  dxesim::Scenario parsed = dxesim::Scenario::FromJson(scenario);
  dxesim::BootRunner runner(store, parsed, run.trace);
  run.outcome = runner.RunBoot();
  EXPECT_EQ(run.outcome.end.reason, dxesim::EndReason::Completed);
  return run;
}

TEST(DebugPrintScenario, DefaultSettingsTouchNoDebugDevice) {
  BootRun run = Boot(json::object());
  EXPECT_TRUE(run.DeviceRecords().empty());
  EXPECT_TRUE(run.Of("uart_tx").empty());
  EXPECT_TRUE(run.Of("debugger_signal").empty());
  EXPECT_TRUE(run.Of("register").empty());
  EXPECT_TRUE(run.MsrWrites(kDebuggerEnableMsr).empty());
  for (const TraceRecord *io : run.Of("io")) {
    const uint64_t port = io->Number("port");
    EXPECT_FALSE(port >= 0x3F8 && port <= 0x3FF) << dxesim::HexString(port);
    EXPECT_FALSE(port == 0x80 && io->Number("width") == 8) << "marker byte";
  }
}

// With the master enable on, every message goes to the four back ends in
// order: marker frame, debugger signal, the UART of DebugSerialBase, the raw
// UART at 0x3F8. The debugger is armed at start-up first. The devices sit
// where the machine places them, never where the driver's settings point: a
// UART the driver looks for where the machine has none receives nothing, and
// its bytes are plain port writes that nobody takes.
TEST(DebugPrintScenario, MasterEnableSendsEachMessageToAllFourBackEndsInOrder) {
  struct Case {
    const char *name;
    const char *serialBase;
    json devices;           // "machine.devices"
    std::optional<uint64_t> uart;  // where the 16550 back end's lines arrive
  } const cases[] = {
      {"UART at 0x2F8", "0x2F8", {{"uart", "0x2F8"}}, 0x2F8},
      {"memory-mapped UART", "0xFEDC9000", {{"uart", "0xFEDC9000"}}, 0xFEDC9000},
      {"the driver's UART at 0x2F8, the machine's at 0x3F8 alone", "0x2F8", json::object(), std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    BootRun run = Boot({{"settings", {{"DebugPrintEnable", 1}, {"DebugSerialBase", c.serialBase}}},
                        {"machine", {{"devices", c.devices}}}});
    std::vector<std::string> expected;
    std::string uartBytes, rawBytes;
    for (const std::string &m : kMessages) {
      expected.push_back("debug_marker 0x80 " + m);
      expected.push_back("debugger_print - " + m);
      if (c.uart) expected.push_back("uart_line " + dxesim::HexString(*c.uart) + " " + WithoutLineEnd(m));
      expected.push_back("uart_line 0x3f8 " + WithoutLineEnd(m));
      uartBytes += WithoutLineEnd(m) + "\r\r\n";  // CR before each LF, after the formatter's CR
      rawBytes += m;
    }
    EXPECT_EQ(run.DeviceRecords(), expected);
    if (c.uart) {
      EXPECT_EQ(run.UartBytes(*c.uart), uartBytes);
    } else {
      std::string unclaimed;
      for (const TraceRecord *io : run.Of("io")) {
        if (io->Text("dir") == "out" && io->Number("port") == 0x2F8) unclaimed.push_back(char(io->Number("value")));
      }
      EXPECT_EQ(unclaimed, uartBytes);
    }
    EXPECT_EQ(run.UartBytes(0x3F8), rawBytes);
    EXPECT_EQ(run.MsrWrites(kDebuggerEnableMsr), std::vector<uint64_t>{1});
    EXPECT_EQ(run.RegisterWrites(), (std::vector<std::string>{"dr2=0x99cc", "dr7=0x2000420", "cr4=0x8"}));
  }
}

// A control block from the HOB list: its filter replaces the default for the
// debugger only; in buffered mode the text collects in the block's area, is
// signalled whenever the area is full, and the rest stays in the block.
TEST(DebugPrintScenario, ControlBlockFromTheHobListShapesWhatTheDebuggerGets) {
  std::string stream;
  for (const std::string &m : kMessages) stream += m;
  struct Case {
    const char *name;
    json block;
    std::vector<std::string> prints;
    std::string left;  // the block's used text after the boot
  } const cases[] = {
      {"direct, own filter without bit 50", {{"filter_mask", "0x1"}}, {}, ""},
      {"direct, own filter with bit 50", {{"filter_mask", "0x4000000000000"}}, kMessages, ""},
      {"buffered, 32-byte area wraps twice",
       {{"buffered_mode", 1}, {"buffer_size", 32}},
       {stream.substr(0, 32), stream.substr(32, 32)},
       stream.substr(64)},
      {"print disabled", {{"print_enable", 0}}, {}, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    BootRun run = Boot({{"settings", {{"DebugPrintEnable", 1}}}, {"debugger", {{"control_block", c.block}}}});
    EXPECT_EQ(run.Texts("debugger_print"), c.prints);
    // The other back ends keep the default filter.
    EXPECT_EQ(run.Texts("debug_marker"), kMessages);
    ASSERT_EQ(run.Of("debugger_block").size(), 1u);
    EXPECT_EQ(run.Of("debugger_block")[0]->Text("text"), c.left);
    if (c.block.contains("buffered_mode")) {
      // Each buffered write starts with its first two bytes on port 0xFFED.
      std::vector<uint64_t> heads;
      for (const TraceRecord *io : run.Of("io")) {
        if (io->Number("port") == 0xFFED && io->Text("dir") == "out") heads.push_back(io->Number("value"));
      }
      EXPECT_EQ(heads, (std::vector<uint64_t>{0x694B, 0x694B, 0x4B6D}));  // "Ki", "Ki", "mK"
    }
  }
}

// Start-up arms the debugger whenever its back end is available, even with
// the master enable off, and never prints then.
TEST(DebugPrintScenario, StartUpArmingFollowsDr2AndTheOutputEnable) {
  struct Case {
    const char *name;
    json scenario;
    std::vector<uint64_t> msrWrites;
    std::vector<std::string> registerWrites;
  } const cases[] = {
      {"DR2 left at 0x99CC", {{"debugger", {{"dr2", "0x99CC"}, {"cr4", "0x20"}}}}, {1},
       {"dr2=0x99cc", "dr7=0x2000420", "cr4=0x28"}},
      {"already armed",
       {{"debugger", {{"dr2", "0x99CC"}, {"dr7", "0x2000420"}, {"cr4", 8}, {"msr_c001100a", 1}}}}, {}, {}},
      {"DebuggerOutputEnable 0",
       {{"debugger", {{"dr2", "0x99CC"}}}, {"settings", {{"DebuggerOutputEnable", 0}, {"DebugPrintEnable", 1}}}},
       {}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    BootRun run = Boot(c.scenario);
    EXPECT_EQ(run.MsrWrites(kDebuggerEnableMsr), c.msrWrites);
    EXPECT_EQ(run.RegisterWrites(), c.registerWrites);
    EXPECT_TRUE(run.Of("debugger_print").empty());
    EXPECT_TRUE(run.Of("debugger_signal").empty());
  }
}

// A UART that never shows its transmitter ready: every character, each line
// feed's carriage return included, waits its 2,000 status reads and is
// dropped; the other back ends are not held up.
TEST(DebugPrintScenario, UartThatNeverBecomesReadyDropsEveryCharacter) {
  BootRun run = Boot({{"settings", {{"DebugPrintEnable", 1}, {"DebugSerialBase", "0x2F8"}}},
                      {"machine", {{"devices", {{"uart", "0x2F8"}}}}},
                      {"uart", {{"never_ready", true}}}});
  size_t characters = 0;
  for (const std::string &m : kMessages) characters += m.size() + 1;
  EXPECT_EQ(run.Reads(0x2FD), 2000 * characters);
  EXPECT_EQ(run.UartBytes(0x2F8), "");
  EXPECT_EQ(run.Texts("debug_marker"), kMessages);
  EXPECT_EQ(run.UartBytes(0x3F8).size(), characters - kMessages.size());
}

TEST(DebugPrintScenario, BadDeviceSectionsAreRefusedNamingTheKey) {
  struct Case {
    json scenario;
    const char *named;
  } const cases[] = {
      {{{"uart", {{"speed", 9600}}}}, "uart"},
      {{{"debugger", {{"answer", 1}}}}, "debugger"},
      {{{"debugger", {{"control_block", {{"buffer_size", 70000}}}}}}, "buffer_size"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.scenario.dump());
    try {
      dxesim::Scenario::FromJson(c.scenario);
      ADD_FAILURE() << "accepted";
    } catch (const dxesim::ScenarioError &error) {
      EXPECT_NE(std::string(error.what()).find(c.named), std::string::npos) << error.what();
    }
  }
}

}  // namespace
}  // namespace debugtest
