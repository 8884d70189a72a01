// The model's debug devices, driven by the driver's own back ends: a loaded
// image prints through a processor that routes to the devices built from a
// scenario, and the records the devices emit are checked.
#include <gtest/gtest.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "debug_print/DebugPrint.h"
#include "DebugImageFixture.h"
#include "sim/image/DriverImage.h"
#include "sim/machine/devices/DebugDevices.h"
#include "sim/modules/DebugOutput.h"
#include "sim/modules/ModuleSettings.h"
#include "sim/platform/ScenarioReader.h"
#include "tests/support/DriverFunction.h"

namespace debugtest {
namespace {

using nlohmann::json;

// The scenario's section `key`, or null.
const json *Section(const json &scenario, const char *key) {
  // The pointer refers into the scenario, which must outlive its use. Null stands for an absent
  // section, and the readers accept it.
  auto it = scenario.find(key);
  return it == scenario.end() ? nullptr : &*it;
}


// Where the scenario's machine places a device ("machine.devices"), or the default.
uint64_t Placed(const json &scenario, const char *key, uint64_t fallback) {
  const json *machine = Section(scenario, "machine");
  const json *devices = machine != nullptr ? Section(*machine, "devices") : nullptr;
  const json *place = devices != nullptr ? Section(*devices, key) : nullptr;
  return place != nullptr ? dxesim::ReadNumber(*place, key) : fallback;
}

// The recording processor with only the debug devices behind it, placed as
// the scenario's machine says: ports and memory go to the devices, the print
// signal to the debugger, and the registers and the debugger's MSR start as
// the scenario's debugger describes them.
class DeviceMachine : public RecordingCpu {
 public:
  static constexpr uint32_t kDebuggerMsr = 0xC001100A;

  explicit DeviceMachine(const json &scenario) : debugger_(&trace) {
    dxesim::UartDesc uart = dxesim::ReadUartSection(Section(scenario, "uart"), "uart");
    uart.base = Placed(scenario, "uart", 0x3F8);
    devices_ = std::make_unique<dxesim::DebugDevices>(uint16_t(Placed(scenario, "marker_port", 0x80)), uart, 0x3F8,
                                                      &trace);
    debugger_.SetDesc(dxesim::ReadDebuggerSection(Section(scenario, "debugger"), "debugger"));
    const dxesim::DebuggerDesc &debugger = debugger_.Desc();
    dr2 = debugger.dr2;
    dr3 = debugger.dr3;
    dr7 = debugger.dr7;
    cr4 = debugger.cr4;
    msr[kDebuggerMsr] = debugger.msrC001100a;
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
    onPrintSignal = [this](uint32_t address, uint32_t length, const uint8_t *) {
      int local = 0;
      dxesim::DebuggerRegisters regs{msr[kDebuggerMsr], dr2, dr7, cr4};
      if (!debugger_.OnPrintSignal(address, length, regs,
                                   [&](uint32_t a, uint32_t n, const void *) { return dxesim::ResolveLow32(a, n, {}, &local); })) {
        unclaimed.push_back(0x99CC);
      }
    };
  }

  dxesim::DebugDevices &Devices() { return *devices_; }

  // The "text" of each record of the kind.
  std::vector<std::string> Texts(const std::string &kind) const {
    std::vector<std::string> out;
    for (const dxesim::TraceRecord *r : trace.OfKind(kind)) out.push_back(r->Text("text"));
    return out;
  }

  // Declared ahead of devices_, because the devices receive its address while they are built and
  // are destroyed before it.
  dxesim::Trace trace;
  std::vector<uint16_t> unclaimed;

 private:
  dxesim::HardwareDebugger debugger_;
  std::unique_ptr<dxesim::DebugDevices> devices_;
};

struct Boot {
  explicit Boot(const json &scenario)
      : image(WithSettings(LoadFreshImage(), scenario)), machine(scenario) {
    image->BindCpu(machine.Ops());
  }
  static std::unique_ptr<dxesim::DriverImage> WithSettings(std::unique_ptr<dxesim::DriverImage> image,
                                                           const json &scenario) {
    dxesim::ApplyModuleSettings(*image, dxesim::ReadModuleSettings(Section(scenario, "settings"), "settings"));
    return image;
  }
  void StartUp() { DRIVER_FUNCTION(*image, InitializeDebugBackends)(); }
  void Print(const char *format) {
    DRIVER_FUNCTION(*image, DebugPrint)(DEBUG_LEVEL_S3LIB, format);
    machine.Devices().Flush();
  }
  std::unique_ptr<dxesim::DriverImage> image;
  DeviceMachine machine;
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
        {"machine", {{"devices", {{"uart", "0x2F8"}, {"marker_port", "0x84"}}}}},
        {"uart", {{"ready_after_reads", 1999}}}},
       {text},
       {"S3 ok", "S3 ok"},
       {text}},
      {"memory-mapped UART",
       {{"settings", {{"DebugPrintEnable", 1}, {"DebugSerialBase", "0xFED00000"}}},
        {"machine", {{"devices", {{"uart", "0xFED00000"}}}}}},
       {text},
       {"S3 ok", "S3 ok"},
       {text}},
      {"UART never ready drops every character; the raw UART still sends",
       {{"settings", {{"DebugPrintEnable", 1}, {"DebugSerialBase", "0x2F8"}, {"DebuggerOutputEnable", 0}}},
        {"machine", {{"devices", {{"uart", "0x2F8"}}}}},
        {"uart", {{"never_ready", true}}}},
       {text},
       {"S3 ok"},
       {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Boot boot(c.scenario);
    boot.StartUp();
    boot.Print("S3 ok\n");

    EXPECT_EQ(boot.machine.Texts("debug_marker"), c.marker);
    EXPECT_EQ(boot.machine.Texts("uart_line"), c.uartLines);
    EXPECT_EQ(boot.machine.Texts("debugger_print"), c.debugger);
  }
}

TEST(ModelDevices, ArmedAtStartUpFromDr2WithPrintingOff) {
  Boot boot(json{{"debugger", {{"dr2", "0x99CC"}}}});
  boot.StartUp();
  EXPECT_TRUE(dxesim::HardwareDebugger(nullptr).Armed({1, 0x99CC, 0x02000420, 8}));
  boot.Print("quiet\n");
  EXPECT_EQ(boot.machine.trace.Size(), 0u);
  EXPECT_TRUE(boot.machine.unclaimed.empty());
}

TEST(ModelDevices, UnarmedSignalIsNotReceived) {
  dxesim::HardwareDebugger debugger(nullptr);
  const uint8_t text[] = "x";
  auto resolve = [&](uint32_t, uint32_t, const void *) { return text; };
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
  const dxesim::DebuggerDesc desc = dxesim::ReadDebuggerSection(Section(scenario, "debugger"), "debugger");
  ASSERT_TRUE(desc.controlBlock);
  EXPECT_EQ(desc.dr3, 1u);
  const dxesim::HeapHobDesc hob = dxesim::ControlBlockHob(*desc.controlBlock);
  EXPECT_EQ(hob.handle, 0xA014u);
  ASSERT_EQ(hob.data.size(), 0x201u + 8);
  EXPECT_EQ(hob.data[0], 0xCC);
  EXPECT_EQ(hob.data[3], 0xDB);
  EXPECT_EQ(hob.data[6], 8);
  EXPECT_EQ(hob.data[8], 3);
  EXPECT_EQ(hob.data[0x0A], 1);
  EXPECT_EQ(hob.data[0x12], 1);
  EXPECT_EQ(hob.data[0x18], 1);

  dxesim::Trace trace;
  dxesim::HardwareDebugger debugger(&trace);
  debugger.ReportControlBlock(hob.data.data(), static_cast<uint32_t>(hob.data.size()));
  ASSERT_EQ(trace.Size(), 1u);
  EXPECT_EQ(trace.Records()[0].ToJson(),
            R"({"boot":0,"seq":1,"kind":"debugger_block","buffer_size":8,"buffer_used":3,"text":"abc"})");
}

// A wrong key, type or range throws instead of falling back to a default, so a misspelling such as
// DebugPrintEnabled cannot pass unnoticed.
TEST(ModelDevices, BadScenarioSectionsAreClearErrors) {
  struct Case {
    json scenario;
    const char *says;  // the key path and what is wrong
  } cases[] = {
      {{{"settings", {{"DebugPrintEnable", 256}}}}, "key 'settings.DebugPrintEnable': 256 is out of range 0..255"},
      {{{"settings", {{"DebugPrintEnabled", 1}}}}, "key 'settings.DebugPrintEnabled': unknown key"},
      {{{"settings", {{"DebugSerialBase", "0x3F8z"}}}}, "key 'settings.DebugSerialBase': \"0x3F8z\" is not a number"},
      {{{"settings", {{"DebugFilterMask", -1}}}}, "key 'settings.DebugFilterMask': -1 is negative"},
      {{{"uart", {{"never_ready", 1}}}}, "key 'uart.never_ready': expected true or false"},
      {{{"uart", {{"baud", 9600}}}}, "key 'uart.baud': unknown key"},
      {{{"uart", "0x3F8"}}, "key 'uart': expected an object"},
      {{{"debugger", {{"dr8", 0}}}}, "key 'debugger.dr8': unknown key"},
      {{{"debugger", {{"control_block", {{"buffer_size", 65536}}}}}},
       "key 'debugger.control_block.buffer_size': 65536 is out of range 0..65535"},
      {{{"debugger", {{"control_block", {{"text", 5}}}}}}, "key 'debugger.control_block.text': expected a string"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.scenario.dump());
    try {
      // The readers run in turn and the first to throw ends the attempt. Sections the case leaves
      // out arrive as null and must be accepted, or the bad one after them would not be reached.
      dxesim::ReadModuleSettings(Section(c.scenario, "settings"), "settings");
      dxesim::ReadUartSection(Section(c.scenario, "uart"), "uart");
      dxesim::ReadDebuggerSection(Section(c.scenario, "debugger"), "debugger");
      ADD_FAILURE() << "accepted";
    } catch (const dxesim::ScenarioError &e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
}

TEST(ModelDevices, MarkerCaptureLeavesPostCodesAlone) {
  dxesim::Trace trace;
  dxesim::MarkerPortCapture marker(0x80, &trace);
  EXPECT_FALSE(marker.OnIoWrite(0x80, 32, 0x00070268));  // a halt code
  EXPECT_FALSE(marker.OnIoWrite(0x80, 8, 0x55));
  // Before the start marker the capture declines writes to its own port, which leaves them to be
  // treated as post codes. From here to the end marker it claims them, and a later start marker
  // opens a new message.
  EXPECT_TRUE(marker.OnIoWrite(0x80, 32, dxesim::MarkerPortCapture::kStartMarker));
  EXPECT_TRUE(marker.OnIoWrite(0x80, 8, 'h'));
  EXPECT_TRUE(marker.OnIoWrite(0x80, 8, 0xE9));
  EXPECT_TRUE(marker.OnIoWrite(0x80, 32, dxesim::MarkerPortCapture::kEndMarker));
  EXPECT_TRUE(marker.OnIoWrite(0x80, 32, dxesim::MarkerPortCapture::kStartMarker));
  EXPECT_TRUE(marker.OnIoWrite(0x80, 8, 'x'));
  // The second message has no end marker; Flush closes it and flags its record as unterminated.
  marker.Flush();
  ASSERT_EQ(trace.Size(), 2u);
  // Bytes above 0x7F keep their value as code points.
  EXPECT_EQ(trace.Records()[0].ToJson(), "{\"boot\":0,\"seq\":1,\"kind\":\"debug_marker\",\"port\":\"0x80\",\"text\":\"h\u00E9\"}");
  EXPECT_EQ(trace.Records()[1].ToJson(),
            R"({"boot":0,"seq":2,"kind":"debug_marker","port":"0x80","text":"x","unterminated":true})");
  // Messages keeps the raw byte 0xE9, while the JSON record above carries it as a Unicode
  // character.
  EXPECT_EQ(marker.Messages(), (std::vector<std::string>{"h\xE9", "x"}));
}

}  // namespace
}  // namespace debugtest
