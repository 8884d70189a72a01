#include "HaltCpu.h"

namespace halttest {

namespace {

HaltCpu &Self(void *context) { return *static_cast<HaltCpu *>(context); }

const char *Name(Op op) {
  switch (op) {
    case Op::IoRead: return "IoRead";
    case Op::IoWrite: return "IoWrite";
    case Op::MmioRead: return "MmioRead";
    case Op::MmioWrite: return "MmioWrite";
    case Op::MsrRead: return "MsrRead";
    case Op::MsrWrite: return "MsrWrite";
    case Op::Cpuid: return "Cpuid";
    case Op::Tsc: return "Tsc";
    case Op::Pause: return "Pause";
  }
  return "?";
}

uint32_t Cut(uint64_t value, uint32_t width) { return width == 32 ? uint32_t(value) : uint32_t(value & ((1u << width) - 1)); }

// Plain memory, one access of the width, as a device register sees it.
uint32_t LoadWidth(uint64_t address, uint32_t width) {
  switch (width) {
    case 8: return *reinterpret_cast<volatile uint8_t *>(address);
    case 16: return *reinterpret_cast<volatile uint16_t *>(address);
    default: return *reinterpret_cast<volatile uint32_t *>(address);
  }
}

void StoreWidth(uint64_t address, uint32_t width, uint32_t value) {
  switch (width) {
    case 8: *reinterpret_cast<volatile uint8_t *>(address) = uint8_t(value); break;
    case 16: *reinterpret_cast<volatile uint16_t *>(address) = uint16_t(value); break;
    default: *reinterpret_cast<volatile uint32_t *>(address) = value; break;
  }
}

}  // namespace

std::ostream &operator<<(std::ostream &out, const Access &access) {
  return out << Name(access.op) << "(0x" << std::hex << access.where << ", " << std::dec << access.width << ", 0x"
             << std::hex << access.value << std::dec << ")";
}

HaltCpu::HaltCpu() {
  ops_.Context = this;
  ops_.IoRead = [](void *context, UINT16 port, UINT32 width) -> UINT32 {
    uint32_t value = Cut(Self(context).portValue, width);
    Self(context).log.push_back({Op::IoRead, port, width, value});
    return value;
  };
  ops_.IoWrite = [](void *context, UINT16 port, UINT32 width, UINT32 value) {
    Self(context).log.push_back({Op::IoWrite, port, width, value});
    if (port == kPostCodePort && width == 32) {
      Self(context).PostCode(value);
    }
  };
  ops_.MmioRead = [](void *context, UINT64 address, UINT32 width) -> UINT32 {
    uint32_t value = LoadWidth(address, width);
    Self(context).log.push_back({Op::MmioRead, address, width, value});
    return value;
  };
  ops_.MmioWrite = [](void *context, UINT64 address, UINT32 width, UINT32 value) {
    Self(context).log.push_back({Op::MmioWrite, address, width, value});
    StoreWidth(address, width, value);
  };
  ops_.ReadMsr = [](void *context, UINT32 index) -> UINT64 {
    uint64_t value = Self(context).msr[index];
    Self(context).log.push_back({Op::MsrRead, index, 64, value});
    return value;
  };
  ops_.WriteMsr = [](void *context, UINT32 index, UINT64 value) {
    Self(context).msr[index] = value;
    Self(context).log.push_back({Op::MsrWrite, index, 64, value});
  };
  ops_.ReadRegister = [](void *, HOST_CPU_REGISTER) -> UINT64 { return 0; };
  ops_.WriteRegister = [](void *, HOST_CPU_REGISTER, UINT64) {};
  ops_.ReadTsc = [](void *context) -> UINT64 { return Self(context).ReadTsc(); };
  ops_.Pause = [](void *context) { Self(context).Pause(); };
  ops_.DebuggerQuery = [](void *context, UINT32 eax, UINT32 ebx, UINT32 ecx) -> UINT16 {
    Self(context).log.push_back(Cpuid(eax, ebx, ecx));
    return Self(context).debuggerAnswer;
  };
  ops_.DebuggerPrintSignal = [](void *, UINT32, UINT32) {};
}

bool HaltCpu::Run(const std::function<void()> &call) {
  if (setjmp(end_) != 0) {
    return true;
  }
  call();
  return false;
}

void HaltCpu::PostCode(uint32_t value) {
  postCodes.push_back(value);
  holdStarted_ = false;
  if (stopAtPostCodes != 0 && postCodes.size() >= stopAtPostCodes) {
    std::longjmp(end_, 1);
  }
  if (postCodes.size() > 1) {
    pausesPerHold.push_back(0);
  }
}

uint64_t HaltCpu::ReadTsc() {
  if (!holdStarted_ && !pausesPerHold.empty()) {
    holdStarted_ = true;
    holdStart_ = tsc_;
  }
  log.push_back({Op::Tsc, 0, 64, tsc_});
  return tsc_;
}

void HaltCpu::Pause() {
  log.push_back({Op::Pause, 0, 0, 0});
  if (pausesPerHold.empty()) {
    return;
  }
  size_t hold = pausesPerHold.size() - 1;
  int pauses = ++pausesPerHold.back();
  if (pauses == 1) {
    duringHold(hold);
    tsc_ = holdStart_ + expectedHold(hold);
  } else if (pauses == 2) {
    tsc_ = holdStart_ + expectedHold(hold) + 1;
  } else {
    // Held too long: leap ahead so the loop ends and the count shows it.
    tsc_ += uint64_t{1} << 40;
  }
}

std::vector<Access> HaltCpu::Only(Op op) const {
  std::vector<Access> out;
  for (const Access &access : log) {
    if (access.op == op) {
      out.push_back(access);
    }
  }
  return out;
}

}  // namespace halttest
