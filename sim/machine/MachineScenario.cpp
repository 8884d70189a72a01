// Scenario keys of the machine's own state: "machine.msrs" (index -> value),
// "machine.registers" (dr2, dr3, dr7, cr4 -> value), "machine.tsc" (start
// value), "machine.hang_pauses" (PAUSEs in a row that count as a hang) and
// "machine.watchdog_ms" (the processor time a boot may use).
#include <utility>
#include <vector>

#include "sim/machine/Machine.h"
#include "sim/platform/Installer.h"
#include "sim/platform/Platform.h"
#include "sim/platform/ScenarioReader.h"

namespace dxesim {

// Starts from the default DeviceLayout, so a key left out keeps its default port. Parsing happens
// here, while the returned function stores a copy and replaces the processor's whole layout when
// it runs. Installers that read the layout, such as those of the PM registers and the POST code
// display, have to run after this one to see the ports given here.
Installer ParseMachineDevices(const nlohmann::json *section, const std::string &path) {
  if (section == nullptr) return {};
  SectionReader reader(*section, path);
  DeviceLayout layout;
  // The bound is at most 0xFFFF, so the cast to 16 bits drops nothing.
  auto port = [&reader](const char *key, uint16_t fallback, uint64_t max = 0xFFFF) {
    return uint16_t(reader.Number(key, fallback, max));
  };
  layout.markerPort = port("marker_port", layout.markerPort);
  // The highest base whose window still ends inside the address space: with a window of 8 bytes it
  // would be 0xFFFFFFFFFFFFFFF8, and base + 7 is the last address. One more would wrap to 0.
  layout.uart = reader.Number("uart", layout.uart, UINT64_MAX - DeviceLayout::kUartWindow + 1);
  layout.serialPort = port("serial_port", layout.serialPort);
  layout.debuggerPort = port("debugger_port", layout.debuggerPort);
  layout.postCodePort = port("post_code_port", layout.postCodePort);
  layout.haltMarkPort = port("halt_mark_port", layout.haltMarkPort);
  // The data port follows the index port.
  layout.pmIndexPort = port("pm_index_port", layout.pmIndexPort, 0xFFFE);
  layout.resetControlPort = port("reset_control_port", layout.resetControlPort);
  reader.Finish();
  return [layout](Platform &platform) { platform.Cpu().layout = layout; };
}

Installer ParseMachineMsrs(const nlohmann::json *section, const std::string &path) {
  if (section == nullptr) return {};
  if (!section->is_object()) ThrowExpected(path, "an object of \"0xINDEX\": value", *section);
  std::vector<std::pair<uint32_t, uint64_t>> msrs;
  for (auto it = section->begin(); it != section->end(); ++it) {
    const std::string key = path + "." + it.key();
    // JSON object keys are text, so the key is wrapped as a JSON value to go through the same
    // number parser as the values. Two spellings of one index, such as "0x1B" and "0x1b", are
    // different keys: both entries are kept, and the one later in the iteration is set last.
    uint32_t index = uint32_t(ReadNumber(nlohmann::json(it.key()), key + " (the MSR index)", 0xFFFFFFFF));
    msrs.emplace_back(index, ReadNumber(it.value(), key));
  }
  return [msrs](Platform &platform) {
    for (auto [index, value] : msrs) platform.Cpu().SetMsr(index, value);
  };
}

Installer ParseMachineRegisters(const nlohmann::json *section, const std::string &path) {
  if (section == nullptr) return {};
  SectionReader reader(*section, path);
  struct Row {
    const char *key;
    HOST_CPU_REGISTER reg;
  };
  static constexpr Row kRows[] = {{"dr2", HostRegDr2}, {"dr3", HostRegDr3}, {"dr7", HostRegDr7}, {"cr4", HostRegCr4}};
  std::vector<std::pair<HOST_CPU_REGISTER, uint64_t>> values;
  for (const Row &row : kRows) {
    // A register without a key is not added to the list, so the installer leaves it as the
    // processor has it; a given 0 is added and written.
    if (auto value = reader.OptionalNumber(row.key)) values.emplace_back(row.reg, *value);
  }
  reader.Finish();
  return [values](Platform &platform) {
    for (auto [reg, value] : values) platform.Cpu().SetRegister(reg, value);
  };
}

Installer ParseMachineTsc(const nlohmann::json *section, const std::string &path) {
  if (section == nullptr) return {};
  uint64_t start = ReadNumber(*section, path);
  return [start](Platform &platform) { platform.Cpu().SetTsc(start); };
}

Installer ParseMachineHangPauses(const nlohmann::json *section, const std::string &path) {
  if (section == nullptr) return {};
  uint64_t pauses = ReadNumber(*section, path);
  // Zero passes ReadNumber, which gets no lower bound, so it is refused here while the scenario is
  // still being parsed.
  if (pauses == 0) ThrowExpected(path, "a count from 1", *section);
  return [pauses](Platform &platform) { platform.Cpu().hangPauses = pauses; };
}

Installer ParseMachineWatchdog(const nlohmann::json *section, const std::string &path) {
  if (section == nullptr) return {};
  // Up to a day: a budget is a guard against a spin, not a schedule.
  constexpr uint64_t kLongest = 24ull * 3600 * 1000;
  // The upper bound comes to 86,400,000 ms. It covers the top end only, hence the separate test
  // for 0.
  const uint64_t milliseconds = ReadNumber(*section, path, kLongest);
  if (milliseconds == 0) ThrowExpected(path, "milliseconds from 1", *section);
  return [milliseconds](Platform &platform) { platform.Cpu().watchdogMs = milliseconds; };
}

}  // namespace dxesim
