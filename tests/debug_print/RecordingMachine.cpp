/*
 * Fills a HOST_CPU_OPS table with captureless lambdas that find their machine through the context
 * pointer. Port and memory reads ask the test's callbacks, MSRs and registers live in the
 * machine's own fields, and port and memory writes go only into the log. A read is logged after
 * its value is known, so the entry carries the answer. A print signal is also turned back into
 * text and kept beside the log.
 */
#include "RecordingMachine.h"

#include <cstdlib>

#include "sim/machine/devices/HardwareDebugger.h"

namespace debugtest {

namespace {

RecordingMachine &Self(void *context) { return *static_cast<RecordingMachine *>(context); }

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
    case Op::Signal: return "Signal";
  }
  return "?";
}

uint64_t &Register(RecordingMachine &machine, HOST_CPU_REGISTER reg) {
  switch (reg) {
    case HostRegDr2: return machine.dr2;
    case HostRegDr3: return machine.dr3;
    case HostRegDr7: return machine.dr7;
    case HostRegCr4: return machine.cr4;
  }
  // A reference has to be returned, so a register without a field here ends the test program.
  std::abort();
}

}  // namespace

std::ostream &operator<<(std::ostream &out, const Access &access) {
  // Hex and decimal alternate, and the stream is left in decimal: IoW(0x80, 8, 0x1F) prints as
  // IoWrite(0x80, 8, 0x1f).
  return out << Name(access.op) << "(0x" << std::hex << access.where << ", " << std::dec << access.width << ", 0x"
             << std::hex << access.value << std::dec << ")";
}

RecordingMachine::RecordingMachine() {
  // The table points back at this very object, which is why copying is deleted in the header.
  ops_.Context = this;
  ops_.IoRead = [](void *context, UINT16 port, UINT32 width) -> UINT32 {
    // The callback runs before its own access is logged, so it sees only earlier entries in the
    // log.
    uint32_t value = Self(context).ioRead(port, width);
    Self(context).log.push_back({Op::IoRead, port, width, value});
    return value;
  };
  ops_.IoWrite = [](void *context, UINT16 port, UINT32 width, UINT32 value) {
    Self(context).log.push_back({Op::IoWrite, port, width, value});
  };
  ops_.MmioRead = [](void *context, UINT64 address, UINT32 width) -> UINT32 {
    uint32_t value = Self(context).mmioRead(address, width);
    Self(context).log.push_back({Op::MmioRead, address, width, value});
    return value;
  };
  ops_.MmioWrite = [](void *context, UINT64 address, UINT32 width, UINT32 value) {
    Self(context).log.push_back({Op::MmioWrite, address, width, value});
  };
  ops_.ReadMsr = [](void *context, UINT32 index) -> UINT64 {
    // An MSR that was neither set nor written reads as 0, and the lookup adds it to the map.
    uint64_t value = Self(context).msr[index];
    Self(context).log.push_back({Op::MsrRead, index, 64, value});
    return value;
  };
  ops_.WriteMsr = [](void *context, UINT32 index, UINT64 value) {
    Self(context).msr[index] = value;
    Self(context).log.push_back({Op::MsrWrite, index, 64, value});
  };
  ops_.ReadRegister = [](void *context, HOST_CPU_REGISTER reg) -> UINT64 {
    uint64_t value = Register(Self(context), reg);
    Self(context).log.push_back({Op::RegRead, static_cast<uint64_t>(reg), 64, value});
    return value;
  };
  ops_.WriteRegister = [](void *context, HOST_CPU_REGISTER reg, UINT64 value) {
    Register(Self(context), reg) = value;
    Self(context).log.push_back({Op::RegWrite, static_cast<uint64_t>(reg), 64, value});
  };
  // Time stands still and leaves no log entry, as do Pause and DebuggerQuery.
  ops_.ReadTsc = [](void *) -> UINT64 { return 0; };
  ops_.Pause = [](void *) {};
  ops_.DebuggerQuery = [](void *, UINT32, UINT32, UINT32) -> UINT16 { return 0; };
  ops_.DebuggerPrintSignal = [](void *context, UINT32 address, UINT32 length) {
    RecordingMachine &machine = Self(context);
    machine.log.push_back({Op::Signal, address, length, 0});
    // The address arrives as 32 bits: the text lies in a registered region or
    // in a caller's frame on this very stack.
    int local = 0;
    const uint8_t *text = dxesim::ResolveLow32(address, length, machine.knownRegions, &local);
    // The length bounds the text, so it needs no terminator. An unresolved address still adds "?",
    // which keeps signalled in step with the Signal entries of the log.
    machine.signalled.push_back(text ? std::string(reinterpret_cast<const char *>(text), length) : std::string("?"));
  };
}

std::vector<Access> RecordingMachine::Only(Op op) const {
  std::vector<Access> out;
  for (const Access &access : log) {
    if (access.op == op) {
      out.push_back(access);
    }
  }
  return out;
}

}  // namespace debugtest
