#include "sim/runner/Traps.h"

// The trap engine needs x86-64 Linux: its signal contexts, prctl and
// arch_prctl. Elsewhere the model builds with the stubs at the end, and a PE
// image is refused before it gets here (DriverImage).
#if defined(__x86_64__) && defined(__linux__)

#include <asm/prctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "sim/machine/Machine.h"
#include "sim/runner/DebuggerHooks.h"
#include "sim/runner/FaultGuard.h"
#include "sim/trace/Text.h"

namespace dxesim {

namespace {

constexpr uint8_t kUd2[2] = {0x0F, 0x0B};
// The hardware debugger intercepts one OUT: port 0x99CC (DX of EDX) with
// ECX = EDX = this value, EAX the text's address and EBX its length.
constexpr uint32_t kDebuggerPrintMagic = 0xC0BF99CCu;
constexpr uint16_t kDebuggerPrintPort = 0x99CC;
constexpr uint64_t kPageSize = 4096;
constexpr size_t kAltStackSize = 256 * 1024;

long ArchPrctl(int code, unsigned long argument) { return syscall(SYS_arch_prctl, code, argument); }

thread_local TrapSession *gSession = nullptr;

// ---- Registers of the interrupted context ----

greg_t *Slot(ucontext_t *uc, ZydisRegister reg) {
  greg_t *g = uc->uc_mcontext.gregs;
  switch (ZydisRegisterGetLargestEnclosing(ZYDIS_MACHINE_MODE_LONG_64, reg)) {
    case ZYDIS_REGISTER_RAX: return &g[REG_RAX];
    case ZYDIS_REGISTER_RCX: return &g[REG_RCX];
    case ZYDIS_REGISTER_RDX: return &g[REG_RDX];
    case ZYDIS_REGISTER_RBX: return &g[REG_RBX];
    case ZYDIS_REGISTER_RSP: return &g[REG_RSP];
    case ZYDIS_REGISTER_RBP: return &g[REG_RBP];
    case ZYDIS_REGISTER_RSI: return &g[REG_RSI];
    case ZYDIS_REGISTER_RDI: return &g[REG_RDI];
    case ZYDIS_REGISTER_R8: return &g[REG_R8];
    case ZYDIS_REGISTER_R9: return &g[REG_R9];
    case ZYDIS_REGISTER_R10: return &g[REG_R10];
    case ZYDIS_REGISTER_R11: return &g[REG_R11];
    case ZYDIS_REGISTER_R12: return &g[REG_R12];
    case ZYDIS_REGISTER_R13: return &g[REG_R13];
    case ZYDIS_REGISTER_R14: return &g[REG_R14];
    case ZYDIS_REGISTER_R15: return &g[REG_R15];
    case ZYDIS_REGISTER_RIP: return &g[REG_RIP];
    default: return nullptr;
  }
}

bool IsHighByte(ZydisRegister reg) {
  return reg == ZYDIS_REGISTER_AH || reg == ZYDIS_REGISTER_CH || reg == ZYDIS_REGISTER_DH || reg == ZYDIS_REGISTER_BH;
}

bool IsGeneral(ZydisRegister reg) {
  const ZydisRegisterClass cls = ZydisRegisterGetClass(reg);
  return cls == ZYDIS_REGCLASS_GPR8 || cls == ZYDIS_REGCLASS_GPR16 || cls == ZYDIS_REGCLASS_GPR32 ||
         cls == ZYDIS_REGCLASS_GPR64;
}

uint64_t Mask(unsigned bits) { return bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1; }

uint64_t ReadGpr(ucontext_t *uc, ZydisRegister reg) {
  const uint64_t full = uint64_t(*Slot(uc, reg));
  if (IsHighByte(reg)) return (full >> 8) & 0xFF;
  return full & Mask(ZydisRegisterGetWidth(ZYDIS_MACHINE_MODE_LONG_64, reg));
}

// As the processor writes a register: 32-bit results clear the upper half,
// 8- and 16-bit ones keep the rest.
void WriteGpr(ucontext_t *uc, ZydisRegister reg, uint64_t value) {
  greg_t *slot = Slot(uc, reg);
  uint64_t full = uint64_t(*slot);
  const unsigned bits = ZydisRegisterGetWidth(ZYDIS_MACHINE_MODE_LONG_64, reg);
  if (IsHighByte(reg)) {
    full = (full & ~uint64_t{0xFF00}) | ((value & 0xFF) << 8);
  } else if (bits >= 32) {
    full = value & Mask(bits);
  } else {
    full = (full & ~Mask(bits)) | (value & Mask(bits));
  }
  *slot = greg_t(full);
}

uint64_t Reg(ucontext_t *uc, int index) { return uint64_t(uc->uc_mcontext.gregs[index]); }
void SetReg32(ucontext_t *uc, int index, uint32_t value) { uc->uc_mcontext.gregs[index] = greg_t(value); }

std::optional<HOST_CPU_REGISTER> ModelRegister(ZydisRegister reg) {
  switch (reg) {
    case ZYDIS_REGISTER_DR2: return HostRegDr2;
    case ZYDIS_REGISTER_DR3: return HostRegDr3;
    case ZYDIS_REGISTER_DR7: return HostRegDr7;
    case ZYDIS_REGISTER_CR4: return HostRegCr4;
    default: return std::nullopt;
  }
}

// The port of IN/OUT: an immediate or DX.
uint16_t PortOf(ucontext_t *uc, const ZydisDecodedOperand &op) {
  if (op.type == ZYDIS_OPERAND_TYPE_IMMEDIATE) return uint16_t(op.imm.value.u);
  return uint16_t(ReadGpr(uc, op.reg.value));
}

// The effective address of a memory operand (no segment overrides in the image).
uint64_t EffectiveAddress(ucontext_t *uc, const ZydisDecodedInstruction &i, const ZydisDecodedOperand &op) {
  uint64_t address = uint64_t(op.mem.disp.value);
  if (op.mem.base == ZYDIS_REGISTER_RIP) {
    address += Reg(uc, REG_RIP) + i.length;
  } else if (op.mem.base != ZYDIS_REGISTER_NONE) {
    address += ReadGpr(uc, op.mem.base);
  }
  if (op.mem.index != ZYDIS_REGISTER_NONE) address += ReadGpr(uc, op.mem.index) * op.mem.scale;
  return address;
}

bool IsMmioMove(const DecodedInstruction &d) {
  const ZydisDecodedInstruction &i = d.instruction;
  if (i.mnemonic != ZYDIS_MNEMONIC_MOV || i.operand_count_visible != 2) return false;
  const ZydisDecodedOperand &dst = d.operands[0], &src = d.operands[1];
  const unsigned width = dst.size;
  if (width != 8 && width != 16 && width != 32) return false;
  const bool load = dst.type == ZYDIS_OPERAND_TYPE_REGISTER && IsGeneral(dst.reg.value) &&
                    src.type == ZYDIS_OPERAND_TYPE_MEMORY;
  const bool store = dst.type == ZYDIS_OPERAND_TYPE_MEMORY &&
                     ((src.type == ZYDIS_OPERAND_TYPE_REGISTER && IsGeneral(src.reg.value)) ||
                      src.type == ZYDIS_OPERAND_TYPE_IMMEDIATE);
  const ZydisDecodedOperand &mem = load ? src : dst;
  return (load || store) && (mem.mem.segment == ZYDIS_REGISTER_DS || mem.mem.segment == ZYDIS_REGISTER_SS ||
                             mem.mem.segment == ZYDIS_REGISTER_NONE);
}

void *AlternateStack() {
  thread_local void *stack = nullptr;
  if (stack == nullptr) {
    void *memory = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) throw std::runtime_error("cannot allocate the trap handler's signal stack");
    stack = memory;
  }
  return stack;
}

// Where the handler goes when the fault is not a session's.
struct sigaction gPrevious[2];

struct sigaction &PreviousFor(int signal) { return gPrevious[signal == SIGILL ? 1 : 0]; }

void Handler(int signal, siginfo_t *info, void *context) {
  if (TrapSession::Claim(signal, info, context)) return;
  // An instruction of the image that is not performed here: the driver
  // crashed. The fault guard (FaultGuard.h) ends the boot, and calls the
  // debugger's hook first, once.
  struct sigaction &previous = PreviousFor(signal);
  if (CallPreviousHandler(previous, signal, info, context)) return;
  // Nobody else handles it: the instruction faults again and the process stops as it would have.
  sigaction(signal, &previous, nullptr);
}

// Once per thread an alternate stack (unless one is there), once per process
// the handler. It stays installed: with no session active it only passes
// each fault on to the handler that was there before it.
void InstallHandler() {
  thread_local bool stackChecked = false;
  if (!stackChecked) {
    stack_t current{};
    sigaltstack(nullptr, &current);
    if ((current.ss_flags & SS_DISABLE) != 0) {
      stack_t alternate{};
      alternate.ss_sp = AlternateStack();
      alternate.ss_size = kAltStackSize;
      sigaltstack(&alternate, nullptr);
    }
    stackChecked = true;
  }
  static std::once_flag installed;
  std::call_once(installed, [] {
    struct sigaction action {};
    action.sa_sigaction = Handler;
    // NODEFER: a boot that ends inside a trapped instruction (a reset on port
    // 0xCF9) jumps out of the handler, and the signal must not stay blocked.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, &PreviousFor(SIGSEGV));
    sigaction(SIGILL, &action, &PreviousFor(SIGILL));
  });
}

}  // namespace

const TrapSupport &ProbeTrapSupport() {
  static const TrapSupport support = [] {
    TrapSupport s;
    int tsc = 0;
    if (prctl(PR_GET_TSC, &tsc, 0, 0, 0) == 0 && prctl(PR_SET_TSC, PR_TSC_SIGSEGV, 0, 0, 0) == 0) {
      s.tscFaulting = true;
      prctl(PR_SET_TSC, tsc, 0, 0, 0);
    }
    const long cpuid = ArchPrctl(ARCH_GET_CPUID, 0);
    if (cpuid >= 0 && ArchPrctl(ARCH_SET_CPUID, 0) == 0) {
      s.cpuidFaulting = true;
      ArchPrctl(ARCH_SET_CPUID, cpuid);
    }
    return s;
  }();
  return support;
}

TrapPath TrapPathFromEnvironment() {
  const char *value = std::getenv("DXESIM_TRAP");
  return value != nullptr && std::strcmp(value, "fault") == 0 ? TrapPath::Fault : TrapPath::Patch;
}

PatchPlan PlanPatches(const CodeAnalysis &code, TrapPath path) {
  PatchPlan plan;
  const TrapSupport &support = ProbeTrapSupport();
  plan.tscFaulting = path == TrapPath::Fault && support.tscFaulting;
  plan.cpuidFaulting = path == TrapPath::Fault && support.cpuidFaulting;
  for (const CodeSite &site : code.sites) {
    const bool patch = site.kind == InstructionKind::Pause ||
                       (site.kind == InstructionKind::ReadTsc && !plan.tscFaulting) ||
                       (site.kind == InstructionKind::Cpuid && !plan.cpuidFaulting);
    if (!patch || site.length != sizeof kUd2) continue;
    plan.patches.push_back({site.rva, {kUd2[0], kUd2[1]}});
    plan.sites.emplace_back(site.rva, site.kind);
  }
  return plan;
}

bool TrapPerforms(const DecodedInstruction &d) {
  const auto kind = PrivilegedKindOf(d);
  if (!kind) return false;
  const ZydisDecodedOperand *ops = d.operands;
  switch (*kind) {
    case InstructionKind::PortIn:
    case InstructionKind::PortOut: {
      const ZydisDecodedOperand &data = *kind == InstructionKind::PortIn ? ops[0] : ops[1];
      return data.type == ZYDIS_OPERAND_TYPE_REGISTER && (data.size == 8 || data.size == 16 || data.size == 32);
    }
    case InstructionKind::ReadMsr:
    case InstructionKind::WriteMsr:
    case InstructionKind::ReadTsc:
    case InstructionKind::Cpuid:
    case InstructionKind::Pause:
      return true;
    case InstructionKind::ReadControlRegister:
    case InstructionKind::ReadDebugRegister:
      return ModelRegister(ops[1].reg.value).has_value();
    case InstructionKind::WriteControlRegister:
    case InstructionKind::WriteDebugRegister:
      return ModelRegister(ops[0].reg.value).has_value();
    case InstructionKind::Other:
      return false;
  }
  return false;
}

TrapSession::TrapSession(Machine &machine, const PeMapping &image, const PatchPlan &plan)
    : machine_(machine), image_(image), plan_(plan) {
  // The device windows become holes in the address space, so that a MOV there faults.
  try {
    for (const auto &[base, size] : machine.MmioWindows()) Reserve(base, size);
  } catch (...) {
    Release();
    throw;
  }
  machine.onMapMmio = [this](uint64_t base, uint64_t size) { Reserve(base, size); };

  InstallHandler();

  if (plan.tscFaulting) {
    prctl(PR_GET_TSC, &oldTsc_, 0, 0, 0);
    tscArmed_ = prctl(PR_SET_TSC, PR_TSC_SIGSEGV, 0, 0, 0) == 0;
  }
  if (plan.cpuidFaulting) cpuidArmed_ = ArchPrctl(ARCH_SET_CPUID, 0) == 0;
  outer_ = gSession;
  gSession = this;
}

void TrapSession::Reserve(uint64_t base, uint64_t size) {
  const uint64_t first = base / kPageSize * kPageSize;
  const uint64_t length = (base + size - first + kPageSize - 1) / kPageSize * kPageSize;
  for (const Reserved &r : reserved_) {
    if (first >= r.base && first + length <= r.base + r.size) {
      windows_.push_back({base, size});
      return;
    }
  }
  void *hole = mmap(reinterpret_cast<void *>(first), length, PROT_NONE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  if (hole == MAP_FAILED || hole != reinterpret_cast<void *>(first)) {
    const int error = errno;
    if (hole != MAP_FAILED) munmap(hole, length);
    throw std::runtime_error("the MMIO window at " + HexString(base) +
                             " cannot be reserved at its physical address in the model's process (" +
                             (error == EEXIST ? std::string("the address is in use") : std::strerror(error)) +
                             "): the shipped image cannot reach that device here; the host image can");
  }
  reserved_.push_back({first, length});
  windows_.push_back({base, size});
}

void TrapSession::Release() {
  for (const Reserved &r : reserved_) munmap(reinterpret_cast<void *>(r.base), r.size);
  reserved_.clear();
}

TrapSession::~TrapSession() {
  machine_.onMapMmio = nullptr;
  gSession = outer_;
  if (cpuidArmed_) ArchPrctl(ARCH_SET_CPUID, 1);
  if (tscArmed_) prctl(PR_SET_TSC, oldTsc_, 0, 0, 0);
  Release();
}

bool TrapSession::Claim(int signal, siginfo_t *info, void *context) {
  TrapSession *session = gSession;
  if (session == nullptr) return false;
  // A fault of the image's code that is not performed here is a crash: the
  // fault guard calls the debugger's hook, once, and ends the boot.
  return session->Perform(signal, info, context);
}

bool TrapSession::InWindow(uint64_t address) const {
  for (const Window &w : windows_) {
    if (address >= w.base && address - w.base < w.size) return true;
  }
  return false;
}

// RDTSC or CPUID outside the image (the C library's clock, say): the faulting
// this session turned on is not theirs, so they run for real.
bool TrapSession::PerformPassThrough(void *context) {
  auto *uc = static_cast<ucontext_t *>(context);
  const auto *rip = reinterpret_cast<const uint8_t *>(Reg(uc, REG_RIP));
  DecodedInstruction d;
  if (!DecodeInstruction(rip, 15, d)) return false;
  const ZydisMnemonic m = d.instruction.mnemonic;
  if (m == ZYDIS_MNEMONIC_RDTSC && tscArmed_) {
    prctl(PR_SET_TSC, PR_TSC_ENABLE, 0, 0, 0);
    uint32_t low, high;
    __asm__ __volatile__("rdtsc" : "=a"(low), "=d"(high));
    prctl(PR_SET_TSC, PR_TSC_SIGSEGV, 0, 0, 0);
    SetReg32(uc, REG_RAX, low);
    SetReg32(uc, REG_RDX, high);
  } else if (m == ZYDIS_MNEMONIC_CPUID && cpuidArmed_) {
    ArchPrctl(ARCH_SET_CPUID, 1);
    uint32_t a = uint32_t(Reg(uc, REG_RAX)), b, c = uint32_t(Reg(uc, REG_RCX)), dx;
    __asm__ __volatile__("cpuid" : "+a"(a), "=b"(b), "+c"(c), "=d"(dx));
    ArchPrctl(ARCH_SET_CPUID, 0);
    SetReg32(uc, REG_RAX, a);
    SetReg32(uc, REG_RBX, b);
    SetReg32(uc, REG_RCX, c);
    SetReg32(uc, REG_RDX, dx);
  } else {
    return false;
  }
  uc->uc_mcontext.gregs[REG_RIP] += d.instruction.length;
  return true;
}

bool TrapSession::Perform(int signal, siginfo_t *, void *context) {
  auto *uc = static_cast<ucontext_t *>(context);
  const uint64_t rip = Reg(uc, REG_RIP);
  if (!image_.InCode(rip)) return signal == SIGSEGV && PerformPassThrough(context);

  const HOST_CPU_OPS &cpu = *machine_.CpuOps();
  void *m = cpu.Context;
  machine_.SetProcessorStack(reinterpret_cast<const void *>(Reg(uc, REG_RSP)));
  auto done = [&](unsigned length) {
    uc->uc_mcontext.gregs[REG_RIP] += length;
    machine_.SetProcessorStack(nullptr);
    performed_++;
    return true;
  };

  if (signal == SIGILL) {
    // Only the loader's own UD2s; any other is the image's and a crash.
    const uint32_t rva = uint32_t(rip - image_.Address());
    auto it = std::lower_bound(plan_.sites.begin(), plan_.sites.end(), std::make_pair(rva, InstructionKind::PortIn));
    if (it == plan_.sites.end() || it->first != rva) return false;
    switch (it->second) {
      case InstructionKind::Pause:
        cpu.Pause(m);
        return done(2);
      case InstructionKind::ReadTsc: {
        const uint64_t tsc = cpu.ReadTsc(m);
        SetReg32(uc, REG_RAX, uint32_t(tsc));
        SetReg32(uc, REG_RDX, uint32_t(tsc >> 32));
        return done(2);
      }
      case InstructionKind::Cpuid:
        break;  // decoded below as if it were there
      default:
        return false;
    }
  }
  if (signal != SIGSEGV && signal != SIGILL) return false;

  DecodedInstruction d;
  const uint64_t end = image_.CodeEnd(rip);
  if (signal == SIGILL) {
    static const uint8_t kCpuid[2] = {0x0F, 0xA2};
    if (!DecodeInstruction(kCpuid, sizeof kCpuid, d)) return false;
  } else if (!DecodeInstruction(image_.LoadedCode(rip), std::min<uint64_t>(15, end - rip), d)) {
    return false;
  }
  const ZydisDecodedInstruction &i = d.instruction;
  const ZydisDecodedOperand *ops = d.operands;
  const unsigned length = i.length;

  if (IsMmioMove(d)) {
    const bool load = ops[1].type == ZYDIS_OPERAND_TYPE_MEMORY;
    const uint64_t address = EffectiveAddress(uc, i, load ? ops[1] : ops[0]);
    if (!InWindow(address)) return false;  // a plain wild access: a crash
    const unsigned width = ops[0].size;
    if (load) {
      WriteGpr(uc, ops[0].reg.value, cpu.MmioRead(m, address, width));
    } else {
      const uint64_t value = ops[1].type == ZYDIS_OPERAND_TYPE_IMMEDIATE ? ops[1].imm.value.u : ReadGpr(uc, ops[1].reg.value);
      cpu.MmioWrite(m, address, width, uint32_t(value & Mask(width)));
    }
    return done(length);
  }
  if (!TrapPerforms(d)) return false;

  switch (*PrivilegedKindOf(d)) {
    case InstructionKind::PortIn: {
      const uint16_t port = PortOf(uc, ops[1]);
      WriteGpr(uc, ops[0].reg.value, cpu.IoRead(m, port, ops[0].size));
      return done(length);
    }
    case InstructionKind::PortOut: {
      const uint16_t port = PortOf(uc, ops[0]);
      const unsigned width = ops[1].size;
      const uint32_t value = uint32_t(ReadGpr(uc, ops[1].reg.value));
      if (port == kDebuggerPrintPort && width == 32 && uint32_t(Reg(uc, REG_RCX)) == kDebuggerPrintMagic &&
          uint32_t(Reg(uc, REG_RDX)) == kDebuggerPrintMagic) {
        cpu.DebuggerPrintSignal(m, value, uint32_t(Reg(uc, REG_RBX)));
      } else {
        cpu.IoWrite(m, port, width, value);
      }
      return done(length);
    }
    case InstructionKind::ReadMsr: {
      const uint64_t value = cpu.ReadMsr(m, uint32_t(Reg(uc, REG_RCX)));
      SetReg32(uc, REG_RAX, uint32_t(value));
      SetReg32(uc, REG_RDX, uint32_t(value >> 32));
      return done(length);
    }
    case InstructionKind::WriteMsr:
      cpu.WriteMsr(m, uint32_t(Reg(uc, REG_RCX)), (Reg(uc, REG_RDX) << 32) | uint32_t(Reg(uc, REG_RAX)));
      return done(length);
    case InstructionKind::ReadControlRegister:
    case InstructionKind::ReadDebugRegister:
      WriteGpr(uc, ops[0].reg.value, cpu.ReadRegister(m, *ModelRegister(ops[1].reg.value)));
      return done(length);
    case InstructionKind::WriteControlRegister:
    case InstructionKind::WriteDebugRegister:
      cpu.WriteRegister(m, *ModelRegister(ops[0].reg.value), ReadGpr(uc, ops[1].reg.value));
      return done(length);
    case InstructionKind::ReadTsc: {
      const uint64_t tsc = cpu.ReadTsc(m);
      SetReg32(uc, REG_RAX, uint32_t(tsc));
      SetReg32(uc, REG_RDX, uint32_t(tsc >> 32));
      return done(length);
    }
    case InstructionKind::Cpuid: {
      // The model's processor knows one leaf: the hardware debugger's query,
      // answered in SI. Every register CPUID writes reads 0.
      const uint16_t answer = cpu.DebuggerQuery(m, uint32_t(Reg(uc, REG_RAX)), uint32_t(Reg(uc, REG_RBX)),
                                                uint32_t(Reg(uc, REG_RCX)));
      SetReg32(uc, REG_RAX, 0);
      SetReg32(uc, REG_RBX, 0);
      SetReg32(uc, REG_RCX, 0);
      SetReg32(uc, REG_RDX, 0);
      WriteGpr(uc, ZYDIS_REGISTER_SI, answer);
      return done(signal == SIGILL ? 2 : length);
    }
    case InstructionKind::Pause:
      cpu.Pause(m);
      return done(length);
    case InstructionKind::Other:
      break;
  }
  return false;
}

}  // namespace dxesim

#else  // not x86-64 Linux

#include <stdexcept>

namespace dxesim {

const TrapSupport &ProbeTrapSupport() {
  static const TrapSupport none;
  return none;
}
TrapPath TrapPathFromEnvironment() { return TrapPath::Patch; }
PatchPlan PlanPatches(const CodeAnalysis &, TrapPath) { return {}; }
bool TrapPerforms(const DecodedInstruction &) { return false; }
TrapSession::TrapSession(Machine &machine, const PeMapping &image, const PatchPlan &plan)
    : machine_(machine), image_(image), plan_(plan) {
  throw std::runtime_error("the shipped PE32+ image runs natively only on x86-64 Linux");
}
TrapSession::~TrapSession() = default;
bool TrapSession::Claim(int, siginfo_t *, void *) { return false; }

}  // namespace dxesim

#endif
