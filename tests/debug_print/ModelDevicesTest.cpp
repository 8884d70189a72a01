// The model's debug devices, driven by the driver's own back ends: a loaded
// image prints through a processor that routes to the devices built from a
// scenario, and the records the devices emit are checked.
#include <gtest/gtest.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "debug_print/DebugPrint.h"
#include "DebugImageFixture.h"
#include "sim/runner/DriverImage.h"
#include "sim/machine/devices/DebugDevices.h"
#include "sim/modules/DebugOutput.h"
#include "tests/support/DriverFunction.h"

namespace debugtest {
namespace {

using nlohmann::json;

// The recording processor with only the debug devices behind it: ports and
// memory go to the devices, the registers and the debugger's MSR start as the
// scenario's debugger describes them.
class DeviceMachine : public RecordingCpu {
 public:
  static constexpr uint32_t kDebuggerMsr = 0xC001100A;

  explicit DeviceMachine(const json &scenario)
      : devices_(dxesim::DebugDevices::FromScenario(scenario, [this](json r) { records.push_back(std::move(r)); })) {
    const dxesim::DebuggerDesc &debugger = devices_->Debugger().Desc();
    dr2 = debugger.dr2;
    dr3 = debugger.dr3;
    dr7 = debugger.dr7;
    cr4 = debugger.cr4;
    msr[kDebuggerMsr] = debugger.msr_c001100a;
    ioRead = [this](uint64_t port, uint32_t width) -> uint32_t {
      return devices_->OnIoRead(static_cast<uint16_t>(port), width).value_or(0xFF);
    };
    onIoWrite = [this](uint16_t port, uint32_t width, uint32_t value) {
      if (!devices_->OnIoWrite(port, width, value)) unclaimed.push_back(port);
    };
    mmioRead = [this](uint64_t address, uint32_t width) -> uint32_t {
      return devices_->OnMmioRead(address, width).value_or(0xFF);
    };
    onMmioWrite = [this](uint64_t address, uint32_t width, uint32_t value) {
      devices_->OnMmioWrite(address, width, value);
    };
    // The text as the recording processor resolved it, next to the frame of
    // the signal (a frame further down may lie on another stack, such as a
    // sanitizer's fake stack, too far away to resolve the 32-bit address).
    onPrintSignal = [this](uint32_t address, uint32_t length, const uint8_t *text) {
      dxesim::DebuggerRegisters regs{msr[kDebuggerMsr], dr2, dr7, cr4};
      if (!devices_->OnPrintSignal(address, length, regs, [&](uint32_t a, uint32_t n) {
            return a == address && n == length ? text : nullptr;
          })) {
        unclaimed.push_back(0x99CC);
      }
    };
  }

  dxesim::DebugDevices &Devices() { return *devices_; }

  std::vector<json> OfKind(const std::string &kind) const {
    std::vector<json> out;
    for (const json &r : records) {
      if (r["kind"] == kind) out.push_back(r);
    }
    return out;
  }

  std::vector<json> records;
  std::vector<uint16_t> unclaimed;

 private:
  std::unique_ptr<dxesim::DebugDevices> devices_;
};

struct Boot {
  explicit Boot(const json &scenario) : machine(scenario), image(LoadFreshImage()) {
    image->BindCpu(machine.Ops());
    dxesim::ApplyDebugSettings(*image, dxesim::DebugSettingsFromJson(scenario));
  }
  void StartUp() { DRIVER_FUNCTION(*image, InitializeDebugBackends)(); }
  void Print(const char *format) {
    DRIVER_FUNCTION(*image, DebugPrint)(DEBUG_LEVEL_S3LIB, format);
    machine.Devices().Flush();
  }
  DeviceMachine machine;
  std::unique_ptr<dxesim::DriverImage> image;
};

TEST(ModelDevices, ScenarioSectionsShapeWhatTheDevicesRecord) {
  struct Case {
    const char *name;
    json scenario;
    std::vector<std::string> marker;  // debug_marker texts
    std::vector<std::string> uartLines;
    std::vector<std::string> debugger;  // debugger_print texts
  };
  const std::string text = "S3 ok\r\n";
  const Case cases[] = {
      {"defaults print nothing", json::object(), {}, {}, {}},
      {"master enable: marker, debugger, UART and raw UART share 0x3F8",
       {{"settings", {{"DebugPrintEnable", 1}}}},
       {text},
       {"S3 ok", "S3 ok"},
       {text}},
      {"UART elsewhere and slow, marker on another port",
       {{"settings", {{"DebugPrintEnable", "0x1"}, {"DebugSerialBase", "0x2F8"}, {"DebugMarkerPort", "0x84"}}},
        {"uart", {{"base", "0x2F8"}, {"ready_after_reads", 1999}}}},
       {text},
       {"S3 ok", "S3 ok"},
       {text}},
      {"memory-mapped UART",
       {{"settings", {{"DebugPrintEnable", 1}, {"DebugSerialBase", "0xFED00000"}}},
        {"uart", {{"base", "0xFED00000"}}}},
       {text},
       {"S3 ok", "S3 ok"},
       {text}},
      {"UART never ready drops every character; the raw UART still sends",
       {{"settings", {{"DebugPrintEnable", 1}, {"DebugSerialBase", "0x2F8"}, {"DebuggerOutputEnable", 0}}},
        {"uart", {{"base", "0x2F8"}, {"never_ready", true}}}},
       {text},
       {"S3 ok"},
       {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Boot boot(c.scenario);
    boot.StartUp();
    boot.Print("S3 ok\n");

    std::vector<std::string> marker, lines, debugger;
    for (const json &r : boot.machine.OfKind("debug_marker")) marker.push_back(r["text"]);
    for (const json &r : boot.machine.OfKind("uart_line")) lines.push_back(r["text"]);
    for (const json &r : boot.machine.OfKind("debugger_print")) debugger.push_back(r["text"]);
    EXPECT_EQ(marker, c.marker);
    EXPECT_EQ(lines, c.uartLines);
    EXPECT_EQ(debugger, c.debugger);
  }
}

TEST(ModelDevices, ArmedAtStartUpFromDr2WithPrintingOff) {
  Boot boot(json{{"debugger", {{"dr2", "0x99CC"}}}});
  boot.StartUp();
  EXPECT_TRUE(dxesim::HardwareDebugger::Armed({1, 0x99CC, 0x02000420, 8}));
  boot.Print("quiet\n");
  EXPECT_TRUE(boot.machine.records.empty());
  EXPECT_TRUE(boot.machine.unclaimed.empty());
}

TEST(ModelDevices, UnarmedSignalIsNotReceived) {
  dxesim::HardwareDebugger debugger({}, nullptr);
  const uint8_t text[] = "x";
  auto resolve = [&](uint32_t, uint32_t) { return text; };
  const dxesim::DebuggerRegisters armed = {1, 0x99CC, 0x02000420, 8};
  struct Case {
    const char *name;
    dxesim::DebuggerRegisters registers;
    bool received;
  };
  const Case cases[] = {
      {"armed", armed, true},
      {"MSR bit 0 clear", {0, 0x99CC, 0x02000420, 8}, false},
      {"DR2 elsewhere", {1, 0x99CD, 0x02000420, 8}, false},
      {"DR7 not an I/O breakpoint", {1, 0x99CC, 0x420, 8}, false},
      {"CR4.DE clear", {1, 0x99CC, 0x02000420, 0}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(debugger.OnPrintSignal(0x1000, 1, c.registers, resolve), c.received);
  }
}

TEST(ModelDevices, ControlBlockHobCarriesTheFieldsAndTheModelReadsTheTextArea) {
  const json scenario = {{"debugger",
                          {{"control_block",
                            {{"buffer_size", 8}, {"buffer_used", 3}, {"buffered_mode", 1}, {"filter_mask", "0x1"},
                             {"text", "abc"}}}}}};
  const dxesim::DebuggerDesc desc = dxesim::DebuggerFromJson(scenario);
  ASSERT_TRUE(desc.control_block);
  EXPECT_EQ(desc.dr3, 1u);
  const dxesim::HeapHobDesc hob = dxesim::ControlBlockHob(*desc.control_block);
  EXPECT_EQ(hob.handle, 0xA014u);
  ASSERT_EQ(hob.data.size(), 0x201u + 8);
  EXPECT_EQ(hob.data[0], 0xCC);
  EXPECT_EQ(hob.data[3], 0xDB);
  EXPECT_EQ(hob.data[6], 8);
  EXPECT_EQ(hob.data[8], 3);
  EXPECT_EQ(hob.data[0x0A], 1);
  EXPECT_EQ(hob.data[0x12], 1);
  EXPECT_EQ(hob.data[0x18], 1);

  std::vector<json> records;
  dxesim::HardwareDebugger debugger(desc, [&](json r) { records.push_back(std::move(r)); });
  debugger.ReportControlBlock(hob.data.data(), static_cast<uint32_t>(hob.data.size()));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["text"], "abc");
  EXPECT_EQ(records[0]["buffer_used"], 3);
}

TEST(ModelDevices, BadScenarioSectionsAreClearErrors) {
  const json cases[] = {
      {{"settings", {{"DebugPrintEnable", 256}}}},
      {{"settings", {{"DebugPrintEnabled", 1}}}},
      {{"settings", {{"DebugSerialBase", "0x3F8z"}}}},
      {{"settings", {{"DebugFilterMask", -1}}}},
      {{"uart", {{"never_ready", 1}}}},
      {{"uart", {{"baud", 9600}}}},
      {{"uart", "0x3F8"}},
      {{"debugger", {{"control_block", {{"buffer_size", 65536}}}}}},
      {{"debugger", {{"control_block", {{"text", 5}}}}}},
  };
  for (const json &scenario : cases) {
    SCOPED_TRACE(scenario.dump());
    EXPECT_THROW(dxesim::DebugDevices::FromScenario(scenario, nullptr), std::invalid_argument);
  }
}

TEST(ModelDevices, MarkerCaptureLeavesPostCodesAlone) {
  std::vector<json> records;
  dxesim::MarkerPortCapture marker(0x80, [&](json r) { records.push_back(std::move(r)); });
  EXPECT_FALSE(marker.OnIoWrite(0x80, 32, 0x00070268));  // a halt code
  EXPECT_FALSE(marker.OnIoWrite(0x80, 8, 0x55));
  EXPECT_TRUE(marker.OnIoWrite(0x80, 32, dxesim::MarkerPortCapture::kStartMarker));
  EXPECT_TRUE(marker.OnIoWrite(0x80, 8, 'h'));
  EXPECT_TRUE(marker.OnIoWrite(0x80, 8, 0xE9));
  EXPECT_TRUE(marker.OnIoWrite(0x80, 32, dxesim::MarkerPortCapture::kEndMarker));
  EXPECT_TRUE(marker.OnIoWrite(0x80, 32, dxesim::MarkerPortCapture::kStartMarker));
  EXPECT_TRUE(marker.OnIoWrite(0x80, 8, 'x'));
  marker.Flush();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["text"], "h\u00E9");  // bytes above 0x7F keep their value as code points
  EXPECT_EQ(records[1]["text"], "x");
  EXPECT_EQ(records[1]["unterminated"], true);
  EXPECT_EQ(marker.Messages(), (std::vector<std::string>{"h\xE9", "x"}));
}

}  // namespace
}  // namespace debugtest
