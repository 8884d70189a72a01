/*
 * Watches the processor's OUT and CPUID instructions and plays the debugger's part in both. An OUT
 * with the magic values is traced, then checked against the debug registers read from the attached
 * machine; if they are armed, the 32-bit address is resolved to host memory and the text is kept
 * and traced. A CPUID goes to the answer function, whose nonzero result is put into SI. DebuggerOf
 * creates and attaches the device on first use.
 */
#include "sim/machine/devices/HardwareDebugger.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include <algorithm>
#include <cstring>
#include <string_view>
#include <memory>

#include "sim/machine/devices/DebuggerInterface.h"
#include "sim/platform/Platform.h"

namespace dxesim {

namespace {

constexpr uint64_t kDr7Armed = 0x02000420;
constexpr uint64_t kCr4DebuggingExtensions = 0x8;

}  // namespace

void HardwareDebugger::Attach(Machine &machine) {
  machine_ = &machine;
  machine.Watch(this);
}

// DR7 needs every bit of kDr7Armed, and its other bits are ignored: the default 0x400 fails,
// 0x02000420 passes.
bool HardwareDebugger::Armed(const DebuggerRegisters &registers) const {
  return (registers.msrC001100a & 1) != 0 && registers.dr2 == port_ && (registers.dr7 & kDr7Armed) == kDr7Armed &&
         (registers.cr4 & kCr4DebuggingExtensions) != 0;
}

// True says that the OUT was the print signal, not that it was received: an unarmed processor gets
// true as well. Only the low 32 bits of RCX and RDX are compared.
bool HardwareDebugger::WatchOut(uint16_t port, unsigned width, uint32_t value, const InstructionRegisters *registers) {
  if (port != port_ || width != 32 || registers == nullptr || uint32_t(registers->rcx) != kDebuggerPrintMagic ||
      uint32_t(registers->rdx) != kDebuggerPrintMagic) {
    return false;
  }
  const uint32_t length = uint32_t(registers->rbx);
  if (trace_) trace_->Add("debugger_signal").Hex("address", value).Uint("length", length);
  // Without an attached machine these stay 0, and Armed refuses them because bit 0 of the MSR is
  // clear.
  DebuggerRegisters armed;
  if (machine_ != nullptr) {
    armed = {machine_->PeekMsr(kEnableMsr), machine_->PeekRegister(HostRegDr2), machine_->PeekRegister(HostRegDr7),
             machine_->PeekRegister(HostRegCr4)};
  }
  OnPrintSignal(value, length, armed, resolve_, registers->stack);
  return true;
}

void HardwareDebugger::WatchCpuid(const InstructionRegisters &asked, InstructionRegisters &registers) {
  const uint32_t eax = uint32_t(asked.rax), ebx = uint32_t(asked.rbx), ecx = uint32_t(asked.rcx);
  const uint16_t reply = answer ? answer(eax, ebx, ecx) : 0;
  if (trace_) trace_->Add("debugger_query").Hex("eax", eax).Hex("ebx", ebx).Hex("ecx", ecx).Hex("answer", reply);
  // An answer goes into SI, the rest of RSI as it was; no answer leaves SI alone.
  if (reply != 0) registers.rsi = (asked.rsi & ~uint64_t{0xFFFF}) | reply;
}

bool HardwareDebugger::OnPrintSignal(uint32_t address, uint32_t length, const DebuggerRegisters &registers,
                                     const Resolver &resolve, const void *stack) {
  if (!Armed(registers)) {
    return false;
  }
  // An address that cannot be resolved still counts as a received signal: the record goes out
  // without text, and nothing is added to received_.
  const uint8_t *text = resolve ? resolve(address, length, stack) : nullptr;
  if (text != nullptr) received_.emplace_back(reinterpret_cast<const char *>(text), length);
  if (trace_) {
    RecordBuilder record = trace_->Add("debugger_print").Hex("address", address).Uint("length", length);
    if (text != nullptr) record.Str("text", TextFromBytes(std::string_view(received_.back())));
  }
  return true;
}

// Fields are read as little-endian, with bytes beyond the heap buffer taken as 0. The text is cut
// to the smallest of used, size and the room after the text offset: with heapSize 528, size 256
// and used 40, 528 - 513 leaves 15 bytes.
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
  const uint64_t shown = kTextAreaOffset < heapSize ? std::min({used, size, uint64_t(heapSize - kTextAreaOffset)}) : 0;
  if (trace_) {
    trace_->Add("debugger_block")
        .Uint("buffer_size", size)
        .Uint("buffer_used", used)
        .Str("text", TextFromBytes(std::string_view(reinterpret_cast<const char *>(data) + kTextAreaOffset, shown)));
  }
}

HardwareDebugger &DebuggerOf(Platform &platform) {
  // The cast gives null both for no watcher and for one of another type. Attach below makes the
  // new debugger the watcher, which is how the next call finds it. The port is taken from the
  // layout at that moment, so the layout has to be installed before the first call.
  if (auto *found = dynamic_cast<HardwareDebugger *>(platform.Cpu().Watcher())) return *found;
  auto &debugger =
      platform.Adopt(std::make_unique<HardwareDebugger>(&platform.Log(), platform.Cpu().layout.debuggerPort));
  debugger.Attach(platform.Cpu());
  return debugger;
}

namespace {

// Under AddressSanitizer (the sanitizer build of the host image) the
// driver's message may sit in a fake stack frame, megabytes from any hint: a
// candidate with the signal's low 32 bits inside one is taken.
const uint8_t *InFakeStack(uint32_t address, const void *hint) {
#if defined(__SANITIZE_ADDRESS__)
  void *fake = __asan_get_current_fake_stack();
  const uintptr_t high = reinterpret_cast<uintptr_t>(hint) >> 32;
  // The frame may lie in the 4 GiB block next to the hint's, so the neighbouring high halves are
  // tried too.
  for (uintptr_t h = high - 1; fake != nullptr && h <= high + 1; h++) {
    void *candidate = reinterpret_cast<void *>(h << 32 | address);
    if (__asan_addr_is_in_fake_stack(fake, candidate, nullptr, nullptr) != nullptr) {
      return static_cast<const uint8_t *>(candidate);
    }
  }
#else
  (void)address;
  (void)hint;
#endif
  return nullptr;
}

}  // namespace

const uint8_t *ResolveLow32(uint32_t address, uint32_t length,
                            std::span<const std::pair<const uint8_t *, size_t>> regions, const void *stackHint) {
  for (const auto &[base, size] : regions) {
    const uintptr_t start = reinterpret_cast<uintptr_t>(base);
    // A region may cross a 4 GiB boundary, so each high half it touches is tried. For a start of
    // 0x1FFFFF000, a size of 0x2000 and the address 0x800, high half 1 falls below the start and 2
    // gives 0x200000800, which is inside.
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
  // The neighbouring halves matter near a boundary: for the hint 0x7FFF00000100 and the address
  // 0xFFFFFFF0, step -1 gives 0x7FFEFFFFFFF0, just 0x110 away, while step 0 is almost 4 GiB off.
  for (int step = -1; step <= 1; step++) {
    const uintptr_t candidate = (((here >> 32) + step) << 32) | address;
    const uintptr_t distance = candidate > here ? candidate - here : here - candidate;
    if (distance < bestDistance) {
      best = candidate;
      bestDistance = distance;
    }
  }
  if (bestDistance < (uintptr_t{1} << 20)) return reinterpret_cast<const uint8_t *>(best);
  return InFakeStack(address, stackHint);
}

}  // namespace dxesim
