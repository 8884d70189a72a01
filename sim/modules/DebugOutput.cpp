#include "sim/modules/DebugOutput.h"

#include <algorithm>
#include <array>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "heap/HeapLayouts.h"
#include "sim/machine/Machine.h"
#include "sim/machine/MappedMemory.h"
#include "sim/firmware/Firmware.h"
#include "sim/trace/PlatformGuids.h"
#include "sim/modules/HobList.h"
#include "sim/platform/Platform.h"
#include "sim/platform/ScenarioReader.h"

namespace dxesim {

namespace {

// The heap list is walked only this far: a list the driver left broken must
// not hang the model.
constexpr size_t kMaxHeapNodes = 4096;

// The largest heap buffer a scenario's control block may ask for.
constexpr uint64_t kMaxControlBlockHeap = 0x10000000;

// The driver's copy of the control block: the data of heap node 0xA014 in the
// shared heap list, as the platform knows it: the interface of the first
// SHARED_HEAP_LIST_PROTOCOL installed (the driver's own, or the one it
// borrowed).
std::optional<std::pair<uint8_t *, size_t>> ControlBlockNode(Platform &platform) {
  auto *shared = static_cast<SHARED_HEAP_LIST_PROTOCOL *>(platform.Fw().FindProtocol(kSharedHeapListProtocolGuid));
  if (shared == nullptr) return std::nullopt;
  LIST_ENTRY *head = &shared->HeapList;
  // Read as a debugger reads memory: a link into nowhere ends the walk, it
  // does not crash the model.
  LIST_ENTRY *link = nullptr;
  if (CopyDriverMemory(&link, reinterpret_cast<uintptr_t>(&head->ForwardLink), sizeof link) != sizeof link) {
    return std::nullopt;
  }
  for (size_t i = 0; link != nullptr && link != head && i < kMaxHeapNodes; i++) {
    HEAP_BUFFER_NODE node;
    if (CopyDriverMemory(&node, reinterpret_cast<uintptr_t>(link), sizeof node) != sizeof node) return std::nullopt;
    if (node.Header.Handle == HardwareDebugger::kControlBlockHandle) {
      auto *data = reinterpret_cast<uint8_t *>(reinterpret_cast<HEAP_BUFFER_NODE *>(link) + 1);
      uint8_t last = 0;
      if (node.Header.Size != 0 &&
          CopyDriverMemory(&last, reinterpret_cast<uintptr_t>(data) + node.Header.Size - 1, 1) != 1) {
        return std::nullopt;
      }
      return std::make_pair(data, size_t(node.Header.Size));
    }
    link = node.Link.ForwardLink;
  }
  return std::nullopt;
}

// A control block as the "debugger" section's "control_block" gives it.
ControlBlockDesc ReadControlBlock(const nlohmann::json &section, const std::string &path) {
  SectionReader reader(section, path);
  ControlBlockDesc desc;
  desc.bufferSize = uint16_t(reader.Number("buffer_size", desc.bufferSize, 0xFFFF));
  desc.bufferUsed = uint16_t(reader.Number("buffer_used", desc.bufferUsed, 0xFFFF));
  desc.printEnable = uint8_t(reader.Number("print_enable", desc.printEnable, 0xFF));
  desc.bufferedMode = uint8_t(reader.Number("buffered_mode", desc.bufferedMode, 0xFF));
  desc.filterMask = reader.Number("filter_mask", desc.filterMask);
  desc.signature = uint32_t(reader.Number("signature", desc.signature, 0xFFFFFFFF));
  // Left unset when absent, so that ControlBlockHob derives the size from bufferSize.
  if (auto heapSize = reader.OptionalNumber("heap_size", kMaxControlBlockHeap)) desc.heapSize = uint32_t(*heapSize);
  desc.text = reader.String("text", desc.text);
  reader.Finish();
  return desc;
}


}  // namespace

// Lays the block out in a zero-filled buffer, little-endian, at the fixed offsets below; bytes
// that belong to no field stay 0.
HeapHobDesc ControlBlockHob(const ControlBlockDesc &desc) {
  const uint32_t size = desc.heapSize.value_or(HardwareDebugger::kTextAreaOffset + desc.bufferSize);
  std::vector<uint8_t> data(size, 0);
  // Drops bytes past the end, so a small heapSize gives a cut-off block and no overrun. With a
  // heapSize of 7, the two-byte value at 0x06 keeps only its low byte.
  auto put = [&](size_t offset, uint64_t value, size_t width) {
    for (size_t i = 0; i < width && offset + i < data.size(); i++) {
      data[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    }
  };
  put(0x00, desc.signature, 4);
  put(0x06, desc.bufferSize, 2);
  put(0x08, desc.bufferUsed, 2);
  put(0x0A, desc.printEnable, 1);
  put(0x12, desc.bufferedMode, 1);
  put(0x18, desc.filterMask, 8);
  // Text beyond the buffer is cut off and no terminator is added. bufferUsed is not derived from
  // the text, so a scenario has to set both.
  for (size_t i = 0; i < desc.text.size() && HardwareDebugger::kTextAreaOffset + i < data.size(); i++) {
    data[HardwareDebugger::kTextAreaOffset + i] = static_cast<uint8_t>(desc.text[i]);
  }
  HeapHobDesc hob;
  hob.handle = HardwareDebugger::kControlBlockHandle;
  hob.data = std::move(data);
  return hob;
}

UartDesc ReadUartSection(const nlohmann::json *section, const std::string &path) {
  UartDesc uart;
  if (section == nullptr) return uart;
  SectionReader reader(*section, path);
  // Where the UART sits is the machine's: "machine.devices.uart".
  uart.readyAfterReads = uint32_t(reader.Number("ready_after_reads", uart.readyAfterReads, UINT32_MAX));
  uart.neverReady = reader.Bool("never_ready", uart.neverReady);
  reader.Finish();
  return uart;
}

DebuggerDesc ReadDebuggerSection(const nlohmann::json *section, const std::string &path) {
  DebuggerDesc debugger;
  if (section == nullptr) return debugger;
  SectionReader reader(*section, path);
  debugger.dr2 = reader.Number("dr2", debugger.dr2);
  // Kept optional, because what an absent dr3 means is settled only once control_block has been
  // read.
  const std::optional<uint64_t> dr3 = reader.OptionalNumber("dr3");
  debugger.dr7 = reader.Number("dr7", debugger.dr7);
  debugger.cr4 = reader.Number("cr4", debugger.cr4);
  debugger.msrC001100a = reader.Number("msr_c001100a", debugger.msrC001100a);
  if (const nlohmann::json *block = reader.Get("control_block")) {
    debugger.controlBlock = ReadControlBlock(*block, reader.PathOf("control_block"));
  }
  // The halt-query side is "machine.debugger_answer": anything else here is a mistake.
  reader.Finish();
  // A debugger that hands over a control block has set DR3 to 1.
  debugger.dr3 = dr3.value_or(debugger.controlBlock ? 1 : debugger.dr3);
  return debugger;
}

void DebugOutputModule::BeforeEntry(Platform &platform) {
  const DeviceLayout &layout = platform.Cpu().layout;
  UartDesc uart = uart_;
  uart.base = layout.uart;
  devices_ = std::make_unique<DebugDevices>(layout.markerPort, uart, layout.serialPort, &platform.Log());

  // Each port once, even where the marker port and a UART overlap; named
  // after every device that listens on it, in the order they were listed;
  // mapped by port number. A boot lists 17 ports: a short list, sorted.
  struct Listener {
    uint16_t port;
    const char *name;
  };
  std::array<Listener, 1 + 8 + 8> listeners;
  size_t count = 0;
  auto listen = [&](uint64_t port, const char *name) { listeners[count++] = {uint16_t(port), name}; };
  listen(layout.markerPort, "debug marker port");
  for (uint64_t reg = 0; reg < 8 && layout.serialPort + reg <= 0xFFFF; reg++) {
    listen(layout.serialPort + reg, "serial port");
  }
  if (!devices_->Uart().MemoryMapped()) {
    for (uint64_t reg = 0; reg < 8 && uart.base + reg <= 0xFFFF; reg++) listen(uart.base + reg, "UART");
  } else {
    platform.Cpu().MapMmio(uart.base, DeviceLayout::kUartWindow, this);
  }
  std::stable_sort(listeners.begin(), listeners.begin() + count,
                   [](const Listener &a, const Listener &b) { return a.port < b.port; });
  std::string names;
  for (size_t i = 0; i < count;) {
    size_t end = i + 1;
    while (end < count && listeners[end].port == listeners[i].port) end++;
    if (end == i + 1) {
      platform.Cpu().MapIo(listeners[i].port, listeners[i].port, this, listeners[i].name);
    } else {
      names.clear();
      for (size_t k = i; k < end; k++) names.append(k == i ? "" : ", ").append(listeners[k].name);
      platform.Cpu().MapIo(listeners[i].port, listeners[i].port, this, names);
    }
    i = end;
  }
  platform.Cpu().NameMsr(HardwareDebugger::kEnableMsr, "debugger enable");

  // The print signal's 32-bit address names either the control block's text
  // area (buffered mode) or a message on the driver's stack, near the stack
  // pointer at the signal (or, for the host image, near this frame).
  DebuggerOf(platform).SetResolver([&platform](uint32_t address, uint32_t length, const void *stack) {
    std::pair<const uint8_t *, size_t> region{};
    size_t regions = 0;
    if (auto block = ControlBlockNode(platform)) {
      region = *block;
      regions = 1;
    }
    const int here = 0;
    const void *hint = stack != nullptr ? stack : &here;
    return ResolveLow32(address, length, std::span(&region, regions), hint);
  });
}

void DebugOutputModule::AfterBoot(Platform &platform) {
  if (!devices_) return;
  devices_->Flush();
  if (!DebuggerOf(platform).Desc().controlBlock) return;
  if (auto block = ControlBlockNode(platform)) {
    DebuggerOf(platform).ReportControlBlock(block->first, uint32_t(block->second));
  }
}

bool DebugOutputModule::IoRead(uint16_t port, unsigned width, uint32_t &value) {
  // When no device answers, value is left untouched and false is returned.
  if (auto answer = devices_->OnIoRead(port, width)) {
    value = *answer;
    return true;
  }
  return false;
}

void DebugOutputModule::IoWrite(uint16_t port, unsigned width, uint32_t value) {
  devices_->OnIoWrite(port, width, value);
}

uint32_t DebugOutputModule::MmioRead(uint64_t address, unsigned width) {
  // An MMIO read cannot decline as IoRead does, so a register without an answer reads as 0.
  return devices_->OnMmioRead(address, width).value_or(0);
}

void DebugOutputModule::MmioWrite(uint64_t address, unsigned width, uint32_t value) {
  devices_->OnMmioWrite(address, width, value);
}

// The installers can run in either order, as whichever comes first creates the module. The
// reference taken before the move stays valid, because moving a unique_ptr does not move the
// object it owns.
DebugOutputModule &DebugOutputOf(Platform &platform) {
  if (auto *found = dynamic_cast<DebugOutputModule *>(platform.FindModule(DebugOutputModule::kName))) return *found;
  auto module = std::make_unique<DebugOutputModule>();
  DebugOutputModule &added = *module;
  platform.AddModule(std::move(module));
  return added;
}

Installer ParseUart(const nlohmann::json *section, const std::string &path) {
  const UartDesc uart = ReadUartSection(section, path);
  return [uart](Platform &platform) { DebugOutputOf(platform).SetUart(uart); };
}

Installer ParseDebugger(const nlohmann::json *section, const std::string &path) {
  if (section == nullptr) {
    return [](Platform &platform) { DebugOutputOf(platform); };
  }
  const DebuggerDesc debugger = ReadDebuggerSection(section, path);
  return [debugger](Platform &platform) {
    DebugOutputOf(platform);
    DebuggerOf(platform).SetDesc(debugger);
    Machine &cpu = platform.Cpu();
    cpu.SetRegister(HostRegDr2, debugger.dr2);
    cpu.SetRegister(HostRegDr3, debugger.dr3);
    cpu.SetRegister(HostRegDr7, debugger.dr7);
    cpu.SetRegister(HostRegCr4, debugger.cr4);
    cpu.SetMsr(HardwareDebugger::kEnableMsr, debugger.msrC001100a);
    if (debugger.controlBlock) HobListOf(platform).Append(ControlBlockHob(*debugger.controlBlock));
  };
}

}  // namespace dxesim
