/*
 * Implements the processor operations as lambdas that find their object through the context
 * pointer, log the access and answer from its scripted state. Reads fetch the value first and log
 * it afterwards, since the entry holds the answer. Port and MMIO writes, PAUSE and the debugger
 * calls log first and then run the test's callback, so the callback finds its own access as the
 * last entry and whatever it triggers follows in order. MSRs and registers have no callback and
 * use the stored values directly.
 */
#include "tests/support/RecordingCpu.h"

#include <cstdlib>

#include "sim/machine/devices/HardwareDebugger.h"

namespace testsupport {

namespace {

RecordingCpu &Self(void *context) { return *static_cast<RecordingCpu *>(context); }

const char *Name(Op op) {
  switch (op) {
    case Op::IoRead: return "IoRead";
    case Op::IoWrite: return "IoWrite";
    case Op::MmioRead: return "MmioRead";
    case Op::MmioWrite: return "MmioWrite";
    case Op::MsrRead: return "MsrRead";
    case Op::MsrWrite: return "MsrWrite";
    case Op::RegRead: return "RegRead";
    case Op::RegWrite: return "RegWrite";
    case Op::Tsc: return "Tsc";
    case Op::Pause: return "Pause";
    case Op::Cpuid: return "Cpuid";
    case Op::Signal: return "Signal";
  }
  return "?";
}

// Widths are in bits, and anything but 8 or 16 is taken as 32. Narrow reads come back
// zero-extended. The volatile pointer keeps the compiler from merging or dropping the access.
uint32_t LoadWidth(uint64_t address, uint32_t width) {
  switch (width) {
    case 8: return *reinterpret_cast<volatile uint8_t *>(address);
    case 16: return *reinterpret_cast<volatile uint16_t *>(address);
    default: return *reinterpret_cast<volatile uint32_t *>(address);
  }
}

// A narrow store keeps the low bits: value 0x1234 at width 8 writes 0x34 and leaves the next byte
// alone.
void StoreWidth(uint64_t address, uint32_t width, uint32_t value) {
  switch (width) {
    case 8: *reinterpret_cast<volatile uint8_t *>(address) = uint8_t(value); break;
    case 16: *reinterpret_cast<volatile uint16_t *>(address) = uint16_t(value); break;
    default: *reinterpret_cast<volatile uint32_t *>(address) = value; break;
  }
}

}  // namespace

// A 32-bit write of 0x70268 to port 0x80 prints as IoWrite(0x80, 32, 0x70268). The closing
// std::dec returns the caller's stream to decimal.
std::ostream &operator<<(std::ostream &out, const Access &access) {
  return out << Name(access.op) << "(0x" << std::hex << access.where << ", " << std::dec << access.width << ", 0x"
             << std::hex << access.value << std::dec << ")";
}

RecordingCpu::RecordingCpu() {
  // The table points back at this object, so the object must stay alive while a driver is bound to
  // it.
  ops_.Context = this;
  ops_.IoRead = [](void *context, UINT16 port, UINT32 width) -> UINT32 {
    const uint32_t value = Self(context).ioRead(port, width);
    Self(context).log.push_back({Op::IoRead, port, width, value});
    return value;
  };
  ops_.IoWrite = [](void *context, UINT16 port, UINT32 width, UINT32 value) {
    Self(context).log.push_back({Op::IoWrite, port, width, value});
    Self(context).onIoWrite(port, width, value);
  };
  ops_.MmioRead = [](void *context, UINT64 address, UINT32 width) -> UINT32 {
    const uint32_t value = Self(context).mmioRead(address, width);
    Self(context).log.push_back({Op::MmioRead, address, width, value});
    return value;
  };
  ops_.MmioWrite = [](void *context, UINT64 address, UINT32 width, UINT32 value) {
    Self(context).log.push_back({Op::MmioWrite, address, width, value});
    Self(context).onMmioWrite(address, width, value);
  };
  ops_.ReadMsr = [](void *context, UINT32 index) -> UINT64 {
    const uint64_t value = Self(context).msr[index];
    Self(context).log.push_back({Op::MsrRead, index, 64, value});
    return value;
  };
  ops_.WriteMsr = [](void *context, UINT32 index, UINT64 value) {
    Self(context).msr[index] = value;
    Self(context).log.push_back({Op::MsrWrite, index, 64, value});
  };
  ops_.ReadRegister = [](void *context, HOST_CPU_REGISTER reg) -> UINT64 {
    const uint64_t value = Self(context).Register(reg);
    Self(context).log.push_back({Op::RegRead, static_cast<uint64_t>(reg), 64, value});
    return value;
  };
  ops_.WriteRegister = [](void *context, HOST_CPU_REGISTER reg, UINT64 value) {
    Self(context).Register(reg) = value;
    Self(context).log.push_back({Op::RegWrite, static_cast<uint64_t>(reg), 64, value});
  };
  ops_.ReadTsc = [](void *context) -> UINT64 {
    const uint64_t value = Self(context).tsc();
    Self(context).log.push_back({Op::Tsc, 0, 64, value});
    return value;
  };
  ops_.Pause = [](void *context) {
    Self(context).log.push_back({Op::Pause, 0, 0, 0});
    Self(context).onPause();
  };
  ops_.DebuggerQuery = [](void *context, UINT32 eax, UINT32 ebx, UINT32 ecx) -> UINT16 {
    // The entry holds the three inputs; the 16-bit answer is not logged.
    Self(context).log.push_back(Cpuid(eax, ebx, ecx));
    return Self(context).debuggerQuery(eax, ebx, ecx);
  };
  ops_.DebuggerPrintSignal = [](void *context, UINT32 address, UINT32 length) {
    RecordingCpu &cpu = Self(context);
    cpu.log.push_back(Sig(address, length));
    // The address arrives as 32 bits: the text lies in a known region or in a
    // caller's frame on this very stack.
    int local = 0;
    const uint8_t *text = dxesim::ResolveLow32(address, length, cpu.knownRegions, &local);
    // The length bounds the copy, so the text needs no terminating zero. An unresolved address
    // still adds an entry, so there is one per signal.
    cpu.signalled.push_back(text ? std::string(reinterpret_cast<const char *>(text), length) : std::string("?"));
    cpu.onPrintSignal(address, length, text);
  };
}

uint64_t &RecordingCpu::Register(HOST_CPU_REGISTER reg) {
  switch (reg) {
    case HostRegDr2: return dr2;
    case HostRegDr3: return dr3;
    case HostRegDr7: return dr7;
    case HostRegCr4: return cr4;
  }
  // The caller needs a reference to real storage, so a register outside the four cases ends the
  // process.
  std::abort();
}

std::vector<Access> RecordingCpu::Only(Op op) const {
  std::vector<Access> out;
  for (const Access &access : log) {
    if (access.op == op) out.push_back(access);
  }
  return out;
}

// Both callbacks are replaced, dropping any script set earlier. From then on the addresses are
// dereferenced in this process and must be mapped memory.
void RecordingCpu::MmioIsMemory() {
  mmioRead = LoadWidth;
  onMmioWrite = StoreWidth;
}

}  // namespace testsupport
