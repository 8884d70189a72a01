#include "sim/machine/devices/HardwareDebugger.h"

#include <cstring>
#include <stdexcept>

#include "sim/trace/Text.h"

namespace dxesim {

namespace {

constexpr uint64_t kDr7Armed = 0x02000420;
constexpr uint64_t kCr4DebuggingExtensions = 0x8;

template <typename T>
T Field(const nlohmann::json &value, const std::string &name, uint64_t max) {
  return static_cast<T>(NumberFromJson(value, name.c_str(), max));
}

ControlBlockDesc ControlBlockFromJson(const nlohmann::json &block) {
  if (!block.is_object()) {
    throw std::invalid_argument("debugger.control_block: expected an object, got " + block.dump());
  }
  ControlBlockDesc desc;
  for (const auto &[key, value] : block.items()) {
    const std::string name = "debugger.control_block." + key;
    if (key == "buffer_size") {
      desc.buffer_size = Field<uint16_t>(value, name, 0xFFFF);
    } else if (key == "buffer_used") {
      desc.buffer_used = Field<uint16_t>(value, name, 0xFFFF);
    } else if (key == "print_enable") {
      desc.print_enable = Field<uint8_t>(value, name, 0xFF);
    } else if (key == "buffered_mode") {
      desc.buffered_mode = Field<uint8_t>(value, name, 0xFF);
    } else if (key == "filter_mask") {
      desc.filter_mask = NumberFromJson(value, name.c_str());
    } else if (key == "signature") {
      desc.signature = Field<uint32_t>(value, name, 0xFFFFFFFF);
    } else if (key == "heap_size") {
      desc.heap_size = Field<uint32_t>(value, name, 0x10000000);
    } else if (key == "text") {
      if (!value.is_string()) {
        throw std::invalid_argument(name + ": expected text, got " + value.dump());
      }
      desc.text = value.get<std::string>();
    } else {
      throw std::invalid_argument("debugger.control_block: unknown key \"" + key + "\"");
    }
  }
  return desc;
}

}  // namespace

DebuggerDesc DebuggerFromJson(const nlohmann::json &scenario) {
  DebuggerDesc desc;
  if (!scenario.contains("debugger")) {
    return desc;
  }
  const nlohmann::json &debugger = scenario.at("debugger");
  if (!debugger.is_object()) {
    throw std::invalid_argument("debugger: expected an object, got " + debugger.dump());
  }
  bool dr3Given = false;
  for (const auto &[key, value] : debugger.items()) {
    const std::string name = "debugger." + key;
    if (key == "dr2") {
      desc.dr2 = NumberFromJson(value, name.c_str());
    } else if (key == "dr3") {
      desc.dr3 = NumberFromJson(value, name.c_str());
      dr3Given = true;
    } else if (key == "dr7") {
      desc.dr7 = NumberFromJson(value, name.c_str());
    } else if (key == "cr4") {
      desc.cr4 = NumberFromJson(value, name.c_str());
    } else if (key == "msr_c001100a") {
      desc.msr_c001100a = NumberFromJson(value, name.c_str());
    } else if (key == "control_block") {
      desc.control_block = ControlBlockFromJson(value);
    }
    // Other keys belong to the halt query side of the same debugger.
  }
  if (desc.control_block && !dr3Given) {
    desc.dr3 = 1;
  }
  return desc;
}

bool HardwareDebugger::Armed(const DebuggerRegisters &registers) {
  return (registers.msr_c001100a & 1) != 0 && registers.dr2 == kSignalPort &&
         (registers.dr7 & kDr7Armed) == kDr7Armed && (registers.cr4 & kCr4DebuggingExtensions) != 0;
}

bool HardwareDebugger::OnPrintSignal(uint32_t address, uint32_t length, const DebuggerRegisters &registers,
                                     const Resolver &resolve) {
  if (!Armed(registers)) {
    return false;
  }
  nlohmann::json record = {{"kind", "debugger_print"}, {"address", HexString(address)}, {"length", length}};
  const uint8_t *text = resolve ? resolve(address, length) : nullptr;
  if (text != nullptr) {
    std::string bytes(reinterpret_cast<const char *>(text), length);
    received_.push_back(bytes);
    record["text"] = TextFromBytes(bytes);
  }
  if (trace_) {
    trace_(std::move(record));
  }
  return true;
}

void HardwareDebugger::ReportControlBlock(const uint8_t *data, uint32_t heapSize) {
  auto get = [&](size_t offset, size_t width) {
    uint64_t value = 0;
    for (size_t i = 0; i < width && offset + i < heapSize; i++) {
      value |= static_cast<uint64_t>(data[offset + i]) << (8 * i);
    }
    return value;
  };
  const uint64_t size = get(0x06, 2);
  const uint64_t used = get(0x08, 2);
  // Only what lies inside the heap buffer is read.
  std::string text;
  for (uint64_t i = 0; i < used && i < size && kTextAreaOffset + i < heapSize; i++) {
    text.push_back(static_cast<char>(data[kTextAreaOffset + i]));
  }
  if (trace_) {
    trace_({{"kind", "debugger_block"},
            {"buffer_size", size},
            {"buffer_used", used},
            {"text", TextFromBytes(text)}});
  }
}

const uint8_t *ResolveLow32(uint32_t address, uint32_t length,
                            const std::vector<std::pair<const uint8_t *, size_t>> &regions, const void *stackHint) {
  for (const auto &[base, size] : regions) {
    const uintptr_t start = reinterpret_cast<uintptr_t>(base);
    for (uintptr_t high = (start >> 32); high <= ((start + size) >> 32); high++) {
      const uintptr_t full = (high << 32) | address;
      if (full >= start && full + length <= start + size) {
        return reinterpret_cast<const uint8_t *>(full);
      }
    }
  }
  if (stackHint == nullptr) {
    return nullptr;
  }
  // The nearest address with these low 32 bits, within 1 MiB of the hint.
  const uintptr_t here = reinterpret_cast<uintptr_t>(stackHint);
  uintptr_t best = 0;
  uintptr_t bestDistance = UINTPTR_MAX;
  for (int step = -1; step <= 1; step++) {
    const uintptr_t candidate = (((here >> 32) + step) << 32) | address;
    const uintptr_t distance = candidate > here ? candidate - here : here - candidate;
    if (distance < bestDistance) {
      best = candidate;
      bestDistance = distance;
    }
  }
  return bestDistance < (uintptr_t{1} << 20) ? reinterpret_cast<const uint8_t *>(best) : nullptr;
}

}  // namespace dxesim
