#include "sim/image/Traps.h"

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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "sim/machine/Machine.h"
#include "sim/machine/MappedMemory.h"
#include "sim/image/CodeRegisters.h"
#include "sim/image/DebuggerHooks.h"
#include "sim/image/FaultGuard.h"
#include "sim/image/TrapGates.h"
#include "sim/trace/Text.h"

namespace dxesim {

namespace {

constexpr uint8_t kUd2[2] = {0x0F, 0x0B};
constexpr uint64_t kPageSize = 4096;

long ArchPrctl(int code, unsigned long argument) { return syscall(SYS_arch_prctl, code, argument); }

thread_local TrapSession *gSession = nullptr;

// Where every gate's common entry calls (TrapGates.h), with the Microsoft
// calling convention the image runs under: it keeps RSI, RDI and XMM6-15 for
// the image's callers. A gate outside a boot, or one the session does not
// know (another copy's), cannot be performed: the process stops with a
// message rather than run the image on.
extern "C" __attribute__((ms_abi, used)) void DxesimTrapGate(long long *frame, uint32_t number) {
  if (TrapSession::Enter(frame, number)) return;
  std::fprintf(stderr, "dxesim: the image ran trap gate %u outside a boot of it\n", number);
  std::abort();
}

using Registers = TrapSession::Registers;
enum : int { kRax = 0, kRcx = 1, kRdx = 2, kRbx = 3, kRsp = 4, kRsi = 6 };

uint64_t Reg(Registers &r, int number) { return uint64_t(*r.gpr[number]); }

// What the machine's devices on the processor see of the instruction.
InstructionRegisters Snapshot(Registers &r) {
  return {Reg(r, kRax), Reg(r, kRbx), Reg(r, kRcx), Reg(r, kRdx), Reg(r, kRsi),
          reinterpret_cast<const void *>(Reg(r, kRsp))};
}
void SetReg32(Registers &r, int number, uint32_t value) { *r.gpr[number] = greg_t(value); }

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
uint16_t PortOf(Registers &r, const ZydisDecodedOperand &op) {
  if (op.type == ZYDIS_OPERAND_TYPE_IMMEDIATE) return uint16_t(op.imm.value.u);
  return uint16_t(ReadGpr(r, op.reg.value));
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

// The trap engine's claim on the fault guard's signals (FaultGuard.h).
// Only SIGSEGV and SIGILL can be an instruction it performs.
bool ClaimFault(int signal, siginfo_t *info, ucontext_t *context, void *) {
  return (signal == SIGSEGV || signal == SIGILL) && TrapSession::Claim(signal, info, context);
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
  if (value == nullptr || *value == '\0' || std::strcmp(value, "gate") == 0) return TrapPath::Gate;
  if (std::strcmp(value, "patch") == 0) return TrapPath::Patch;
  if (std::strcmp(value, "fault") == 0) return TrapPath::Fault;
  throw TrapPathError(std::string("DXESIM_TRAP=") + value + ": expected gate, patch or fault");
}

const char *TrapPathName(TrapPath path) {
  switch (path) {
    case TrapPath::Gate: return "gate";
    case TrapPath::Patch: return "patch";
    case TrapPath::Fault: return "fault";
  }
  return "?";
}

PatchPlan PlanPatches(const PeFile &file, const CodeAnalysis &code, TrapPath path) {
  PatchPlan plan;
  const TrapSupport &support = ProbeTrapSupport();
  plan.tscFaulting = path == TrapPath::Fault && support.tscFaulting;
  plan.cpuidFaulting = path == TrapPath::Fault && support.cpuidFaulting;
  std::vector<GateWindow> windows;
  uint32_t gatedUpTo = 0;  // the end of the last window: its sites are its pieces
  for (const CodeSite &site : code.sites) {
    if (site.rva < gatedUpTo) continue;
    const uint8_t *bytes = file.FileBytesAt(site.rva, site.length);
    TrappedSite trapped{site.rva, site.kind, {}};
    if (bytes == nullptr || !DecodeInstruction(bytes, site.length, trapped.instruction)) continue;
    if (path == TrapPath::Gate) {
      auto window = FindGateWindow(file, code, site.rva);
      const bool performed = window && std::all_of(window->pieces.begin(), window->pieces.end(), [](const GatePiece &p) {
                               return !p.trapped || TrapPerforms(p.instruction);
                             });
      if (performed) {
        for (const GatePiece &piece : window->pieces) {
          if (piece.trapped) plan.gated.push_back({piece.rva, *PrivilegedKindOf(piece.instruction), piece.instruction});
        }
        gatedUpTo = window->rva + window->live;
        windows.push_back(std::move(*window));
        continue;
      }
    }
    const bool patch = site.kind == InstructionKind::Pause ||
                       (site.kind == InstructionKind::ReadTsc && !plan.tscFaulting) ||
                       (site.kind == InstructionKind::Cpuid && !plan.cpuidFaulting);
    if (!patch || site.length != sizeof kUd2) continue;
    plan.changes.patches.push_back({site.rva, {kUd2[0], kUd2[1]}});
    plan.patched.push_back(std::move(trapped));
  }
  GateCode gates = AssembleGates(file, windows, reinterpret_cast<uint64_t>(&DxesimTrapGate));
  plan.changes.appended = std::move(gates.appended);
  for (CodePatch &jump : gates.jumps) plan.changes.patches.push_back(std::move(jump));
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

  FaultGuard::AddClaim(ClaimFault, nullptr);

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
  if (outer_ == nullptr) FaultGuard::RemoveClaim(ClaimFault, nullptr);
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
  Registers r = Registers::OfContext(uc);
  // Copied, not read in place: a jump to where nothing is mapped faults here too.
  uint8_t code[15];
  const size_t length = CopyMappedMemory(code, r.rip, sizeof code);
  DecodedInstruction d;
  if (length == 0 || !DecodeInstruction(code, length, d)) return false;
  const ZydisMnemonic m = d.instruction.mnemonic;
  if (m == ZYDIS_MNEMONIC_RDTSC && tscArmed_) {
    prctl(PR_SET_TSC, PR_TSC_ENABLE, 0, 0, 0);
    uint32_t low, high;
    __asm__ __volatile__("rdtsc" : "=a"(low), "=d"(high));
    prctl(PR_SET_TSC, PR_TSC_SIGSEGV, 0, 0, 0);
    SetReg32(r, kRax, low);
    SetReg32(r, kRdx, high);
  } else if (m == ZYDIS_MNEMONIC_CPUID && cpuidArmed_) {
    ArchPrctl(ARCH_SET_CPUID, 1);
    uint32_t a = uint32_t(Reg(r, kRax)), b, c = uint32_t(Reg(r, kRcx)), dx;
    __asm__ __volatile__("cpuid" : "+a"(a), "=b"(b), "+c"(c), "=d"(dx));
    ArchPrctl(ARCH_SET_CPUID, 0);
    SetReg32(r, kRax, a);
    SetReg32(r, kRbx, b);
    SetReg32(r, kRcx, c);
    SetReg32(r, kRdx, dx);
  } else {
    return false;
  }
  uc->uc_mcontext.gregs[REG_RIP] += d.instruction.length;
  return true;
}

bool TrapSession::Enter(long long *frame, uint32_t number) {
  TrapSession *session = gSession;
  if (session == nullptr || number >= session->plan_.gated.size()) return false;
  // The stub that called is this session's copy's, not another copy's.
  if (!session->image_.InCode(uint64_t(frame[GateFrame::kReturn]))) return false;
  Registers registers = Registers::OfGateFrame(frame);
  if (!session->PerformInstruction(session->plan_.gated[number].instruction, registers)) return false;
  session->gated_++;
  return true;
}

bool TrapSession::Perform(int signal, siginfo_t *, void *context) {
  auto *uc = static_cast<ucontext_t *>(context);
  Registers registers = Registers::OfContext(uc);
  const uint64_t rip = registers.rip;
  if (!image_.InCode(rip)) return signal == SIGSEGV && PerformPassThrough(context);
  auto stepPast = [&](unsigned length) {
    uc->uc_mcontext.gregs[REG_RIP] += length;
    return true;
  };

  if (signal == SIGILL) {
    // Only the loader's own UD2s, each over an instruction of its length;
    // any other is the image's and a crash.
    const uint32_t rva = uint32_t(rip - image_.Address());
    auto it = std::lower_bound(plan_.patched.begin(), plan_.patched.end(), rva,
                               [](const TrappedSite &site, uint32_t at) { return site.rva < at; });
    if (it == plan_.patched.end() || it->rva != rva) return false;
    return PerformInstruction(it->instruction, registers) && stepPast(it->instruction.instruction.length);
  }
  if (signal != SIGSEGV) return false;

  DecodedInstruction d;
  const uint64_t end = image_.CodeEnd(rip);
  if (!DecodeInstruction(image_.LoadedCode(rip), std::min<uint64_t>(15, end - rip), d)) return false;
  const ZydisDecodedInstruction &i = d.instruction;
  const ZydisDecodedOperand *ops = d.operands;

  if (IsMmioMove(d)) {
    const bool load = ops[1].type == ZYDIS_OPERAND_TYPE_MEMORY;
    const uint64_t address = EffectiveAddress(registers, i, load ? ops[1] : ops[0]);
    if (!InWindow(address)) return false;  // a plain wild access: a crash
    const HOST_CPU_OPS &cpu = *machine_.CpuOps();
    const unsigned width = ops[0].size;
    const InstructionRegisters snapshot = Snapshot(registers);
    machine_.SetInstruction(&snapshot);
    if (load) {
      WriteGpr(registers, ops[0].reg.value, cpu.MmioRead(cpu.Context, address, width));
    } else {
      const uint64_t value =
          ops[1].type == ZYDIS_OPERAND_TYPE_IMMEDIATE ? ops[1].imm.value.u : ReadGpr(registers, ops[1].reg.value);
      cpu.MmioWrite(cpu.Context, address, width, uint32_t(value & Mask(width)));
    }
    machine_.SetInstruction(nullptr);
    performed_++;
    return stepPast(i.length);
  }
  return PerformInstruction(d, registers) && stepPast(i.length);
}

// One instruction TrapPerforms() accepts, on the machine, on these registers.
bool TrapSession::PerformInstruction(const DecodedInstruction &d, Registers &r) {
  if (!TrapPerforms(d)) return false;
  const ZydisDecodedOperand *ops = d.operands;
  const HOST_CPU_OPS &cpu = *machine_.CpuOps();
  void *m = cpu.Context;
  const InstructionRegisters snapshot = Snapshot(r);
  machine_.SetInstruction(&snapshot);
  switch (*PrivilegedKindOf(d)) {
    case InstructionKind::PortIn: {
      const uint16_t port = PortOf(r, ops[1]);
      WriteGpr(r, ops[0].reg.value, cpu.IoRead(m, port, ops[0].size));
      break;
    }
    case InstructionKind::PortOut: {
      const uint16_t port = PortOf(r, ops[0]);
      cpu.IoWrite(m, port, ops[1].size, uint32_t(ReadGpr(r, ops[1].reg.value)));
      break;
    }
    case InstructionKind::ReadMsr: {
      const uint64_t value = cpu.ReadMsr(m, uint32_t(Reg(r, kRcx)));
      SetReg32(r, kRax, uint32_t(value));
      SetReg32(r, kRdx, uint32_t(value >> 32));
      break;
    }
    case InstructionKind::WriteMsr:
      cpu.WriteMsr(m, uint32_t(Reg(r, kRcx)), (Reg(r, kRdx) << 32) | uint32_t(Reg(r, kRax)));
      break;
    case InstructionKind::ReadControlRegister:
    case InstructionKind::ReadDebugRegister:
      WriteGpr(r, ops[0].reg.value, cpu.ReadRegister(m, *ModelRegister(ops[1].reg.value)));
      break;
    case InstructionKind::WriteControlRegister:
    case InstructionKind::WriteDebugRegister:
      cpu.WriteRegister(m, *ModelRegister(ops[0].reg.value), ReadGpr(r, ops[1].reg.value));
      break;
    case InstructionKind::ReadTsc: {
      const uint64_t tsc = cpu.ReadTsc(m);
      SetReg32(r, kRax, uint32_t(tsc));
      SetReg32(r, kRdx, uint32_t(tsc >> 32));
      break;
    }
    case InstructionKind::Cpuid: {
      // CPUID writes EAX to EDX; a device on the processor may write more
      // (a debugger's answer in SI).
      InstructionRegisters results = snapshot;
      machine_.Cpuid(results);
      SetReg32(r, kRax, uint32_t(results.rax));
      SetReg32(r, kRbx, uint32_t(results.rbx));
      SetReg32(r, kRcx, uint32_t(results.rcx));
      SetReg32(r, kRdx, uint32_t(results.rdx));
      *r.gpr[kRsi] = greg_t(results.rsi);
      break;
    }
    case InstructionKind::Pause:
      cpu.Pause(m);
      break;
    case InstructionKind::Other:
      machine_.SetInstruction(nullptr);
      return false;
  }
  machine_.SetInstruction(nullptr);
  performed_++;
  return true;
}

}  // namespace dxesim

#else  // not x86-64 Linux

#include <stdexcept>

namespace dxesim {

const TrapSupport &ProbeTrapSupport() {
  static const TrapSupport none;
  return none;
}
TrapPath TrapPathFromEnvironment() { return TrapPath::Gate; }
PatchPlan PlanPatches(const PeFile &, const CodeAnalysis &, TrapPath) { return {}; }
const char *TrapPathName(TrapPath) { return "gate"; }
bool TrapPerforms(const DecodedInstruction &) { return false; }
TrapSession::TrapSession(Machine &machine, const PeMapping &image, const PatchPlan &plan)
    : machine_(machine), image_(image), plan_(plan) {
  throw std::runtime_error("the shipped PE32+ image runs natively only on x86-64 Linux");
}
TrapSession::~TrapSession() = default;
bool TrapSession::Claim(int, siginfo_t *, void *) { return false; }
bool TrapSession::Enter(long long *, uint32_t) { return false; }

}  // namespace dxesim

#endif
