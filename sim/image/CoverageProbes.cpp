#include "sim/image/CoverageProbes.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "sim/image/CodeRegisters.h"
#include "sim/image/CompareGates.h"
#include "sim/image/FaultGuard.h"
#include "sim/image/PeDriver.h"
#include "sim/image/TrapGates.h"
#include "sim/machine/MappedMemory.h"

// The fuzzer's compare tracing (weak: outside a fuzzer there is none, and a
// sanitizer's runtime has empty ones).
extern "C" {
void __sanitizer_cov_trace_cmp1(uint8_t, uint8_t) __attribute__((weak));
void __sanitizer_cov_trace_cmp2(uint16_t, uint16_t) __attribute__((weak));
void __sanitizer_cov_trace_cmp4(uint32_t, uint32_t) __attribute__((weak));
void __sanitizer_cov_trace_cmp8(uint64_t, uint64_t) __attribute__((weak));
void __sanitizer_cov_trace_const_cmp1(uint8_t, uint8_t) __attribute__((weak));
void __sanitizer_cov_trace_const_cmp2(uint16_t, uint16_t) __attribute__((weak));
void __sanitizer_cov_trace_const_cmp4(uint32_t, uint32_t) __attribute__((weak));
void __sanitizer_cov_trace_const_cmp8(uint64_t, uint64_t) __attribute__((weak));
}

namespace dxesim {

namespace {

constexpr uint8_t kInt3 = 0xCC;

uintptr_t PageOf(uintptr_t address) { return address & ~uintptr_t(getpagesize() - 1); }

// Code pages are read-only and executable; bytes are written with their
// pages writable for that moment.
void WriteCode(uintptr_t address, const uint8_t *bytes, size_t count) {
  const uintptr_t first = PageOf(address);
  const size_t size = PageOf(address + count - 1) + size_t(getpagesize()) - first;
  mprotect(reinterpret_cast<void *>(first), size, PROT_READ | PROT_WRITE | PROT_EXEC);
  for (size_t i = 0; i < count; i++) reinterpret_cast<volatile uint8_t *>(address)[i] = bytes[i];
  mprotect(reinterpret_cast<void *>(first), size, PROT_READ | PROT_EXEC);
}
void WriteCode(uintptr_t address, uint8_t value) { WriteCode(address, &value, 1); }

// Fresh pages within a rel32 of [near, near + 1 GiB), for the gates' stubs;
// null when there are none.
uint8_t *MapNear(uint64_t near, size_t size) {
  constexpr uint64_t kStep = 1 << 20;
  for (uint64_t hint = (near + kStep - 1) & ~(kStep - 1); hint < near + (uint64_t{1} << 30); hint += kStep) {
    void *at = mmap(reinterpret_cast<void *>(hint), size, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (at == MAP_FAILED) continue;
    if (reinterpret_cast<uint64_t>(at) == hint) return static_cast<uint8_t *>(at);
    munmap(at, size);  // a kernel that took the address as a hint only
  }
  return nullptr;
}

// Inside one of the loader's patches, past its first byte: a probe there
// would cut the patched instruction.
bool InsidePatch(const CodeChanges &changes, uint32_t rva) {
  for (const CodePatch &patch : changes.patches) {
    if (rva > patch.rva && rva < patch.rva + patch.bytes.size()) return true;
  }
  return false;
}

bool ReadableOperand(const ZydisDecodedOperand &op) {
  switch (op.type) {
    case ZYDIS_OPERAND_TYPE_REGISTER: return IsGeneral(op.reg.value);
    case ZYDIS_OPERAND_TYPE_IMMEDIATE: return true;
    case ZYDIS_OPERAND_TYPE_MEMORY:
      return op.mem.segment == ZYDIS_REGISTER_NONE || op.mem.segment == ZYDIS_REGISTER_DS ||
             op.mem.segment == ZYDIS_REGISTER_SS;
    default: return false;
  }
}

// A CMP whose two operands a probe can read.
bool Probeable(const DecodedInstruction &d) {
  const ZydisDecodedInstruction &i = d.instruction;
  if (i.mnemonic != ZYDIS_MNEMONIC_CMP || i.operand_count_visible != 2) return false;
  const unsigned bits = d.operands[0].size;
  if (bits != 8 && bits != 16 && bits != 32 && bits != 64) return false;
  return ReadableOperand(d.operands[0]) && ReadableOperand(d.operands[1]);
}

// An operand as the CMP reads it; false when its memory is not mapped (the
// CMP itself would fault there). In a signal handler memory is read through
// the kernel; in a gate as the model reads the driver's memory.
bool ReadOperand(CodeRegisters &r, const DecodedInstruction &d, const ZydisDecodedOperand &op, unsigned bits,
                 bool inSignal, uint64_t &value) {
  switch (op.type) {
    case ZYDIS_OPERAND_TYPE_REGISTER:
      value = ReadGpr(r, op.reg.value);
      return true;
    case ZYDIS_OPERAND_TYPE_IMMEDIATE:
      value = op.imm.value.u & Mask(bits);  // sign-extended to the width, as the CMP takes it
      return true;
    default: {
      const size_t bytes = bits / 8;
      const uint64_t address = EffectiveAddress(r, d.instruction, op);
      value = 0;
      if (inSignal) return CopyMappedMemory(&value, address, bytes) == bytes;
      return CopyDriverMemory(&value, address, bytes) == bytes;
    }
  }
}

// A call site of its own per compare: the stub at kCallSiteSize * index
// calls the hook given in RDX with the arguments in RDI and RSI, keeping the
// stack aligned, so that the hook's caller address names the compare. The
// fuzzer folds a compare's address into a table of value profiles by its low
// nine bits (address * 128, modulo 2^16): an odd stride gives 512 compares in
// a row 512 different slots, where a stride of 16 would crowd them into 32.
constexpr size_t kCallSiteSize = 17;
constexpr uint8_t kCallSite[kCallSiteSize] = {
    0x48, 0x83, 0xEC, 0x08,  // sub rsp, 8
    0xFF, 0xD2,              // call rdx
    0x48, 0x83, 0xC4, 0x08,  // add rsp, 8
    0xC3,                    // ret
    0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC};
using Hook = void (*)(uint64_t, uint64_t);
using CallSite = void (*)(uint64_t, uint64_t, Hook);

// The hooks take their arguments at their own width; the stub passes
// 64-bit registers, of which they read the low part.
template <typename F>
Hook AsHook(F *hook) {
  return reinterpret_cast<Hook>(reinterpret_cast<void (*)()>(hook));
}

Hook HookFor(unsigned bits, bool constant) {
  switch (bits) {
    case 8: return AsHook(constant ? __sanitizer_cov_trace_const_cmp1 : __sanitizer_cov_trace_cmp1);
    case 16: return AsHook(constant ? __sanitizer_cov_trace_const_cmp2 : __sanitizer_cov_trace_cmp2);
    case 32: return AsHook(constant ? __sanitizer_cov_trace_const_cmp4 : __sanitizer_cov_trace_cmp4);
    default: return AsHook(constant ? __sanitizer_cov_trace_const_cmp8 : __sanitizer_cov_trace_cmp8);
  }
}

CoverageProbes *gProbes = nullptr;

// Where the gates' common entry calls.
extern "C" __attribute__((ms_abi, used)) void DxesimCompareGate(long long *frame, uint32_t number) {
  CoverageProbes::EnterGate(frame, number);
}

}  // namespace

uint64_t CompareFlags(unsigned bits, uint64_t left, uint64_t right) {
  const uint64_t mask = Mask(bits);
  left &= mask;
  right &= mask;
  const uint64_t result = (left - right) & mask;
  const unsigned top = bits - 1;
  uint64_t flags = 0;
  if (left < right) flags |= 1u << 0;                                         // CF: a borrow
  if (!__builtin_parity(unsigned(result & 0xFF))) flags |= 1u << 2;           // PF: even low byte
  if ((left ^ right ^ result) & 0x10) flags |= 1u << 4;                       // AF: a borrow from bit 4
  if (result == 0) flags |= 1u << 6;                                          // ZF
  if ((result >> top) & 1) flags |= 1u << 7;                                  // SF
  if ((((left ^ right) & (left ^ result)) >> top) & 1) flags |= 1u << 11;     // OF: signs differ, result's is right's
  return flags;
}

CoverageProbes::CoverageProbes(const PeDriver &driver, CompareKind kind) {
  if (gProbes != nullptr) {
    std::fprintf(stderr, "dxesim: one set of coverage probes per process\n");
    std::abort();
  }
  const PeImageFile &file = driver.File();
  const PeMapping &mapping = driver.Mapping();
  base_ = mapping.Address();
  auto probeable = [&](uint32_t rva) {
    return !InsidePatch(file.plan.changes, rva) && mapping.InCode(uintptr_t(base_ + rva));
  };
  std::map<uintptr_t, Probe> probes;
  std::map<uint32_t, int32_t> blockOf;  // rva -> block
  for (uint32_t rva : file.code.blocks) {
    if (!probeable(rva)) continue;
    const uintptr_t address = uintptr_t(base_ + rva);
    blockOf[rva] = int32_t(blockAddresses_.size());
    Probe &probe = probes[address];
    probe.address = address;
    probe.block = int32_t(blockAddresses_.size());
    blockAddresses_.push_back(address);
    pcs_.push_back(address);
    pcs_.push_back(file.names.count(rva) ? 1 : 0);
  }
  auto block = [&](uint32_t rva) {
    auto it = blockOf.find(rva);
    return it == blockOf.end() ? -1 : it->second;
  };
  std::vector<std::pair<size_t, CompareSite>> sites;
  for (const CompareSite &site : file.code.compares) {
    if (!probeable(site.rva)) continue;
    const uintptr_t address = uintptr_t(base_ + site.rva);
    Compare compare;
    compare.rva = site.rva;
    if (!DecodeInstruction(mapping.LoadedCode(address), site.length, compare.decoded) ||
        compare.decoded.instruction.length != site.length || !Probeable(compare.decoded)) {
      continue;
    }
    compare.taken = block(site.taken);
    compare.notTaken = block(site.notTaken);
    Probe &probe = probes[address];
    probe.address = address;
    probe.compare = int32_t(compares_.size());
    sites.emplace_back(compares_.size(), site);
    compares_.push_back(compare);
  }
  comparesOpen_ = compares_.size();
  resting_.reserve(compares_.size());
  counters_.assign(blockAddresses_.size(), 0);
  hit_.assign(blockAddresses_.size(), 0);
  if (kind == CompareKind::Gates) WriteGates(driver, sites);
  // Where a gate went, its JMP is in place of the INT3s: the block that
  // starts at its CMP, and the fall-through's when it moved too, are the
  // gate's to mark.
  for (Gate &gate : gates_) {
    auto first = probes.lower_bound(uintptr_t(base_ + gate.rva));
    if (first != probes.end() && first->first == uintptr_t(base_ + gate.rva)) gate.block = first->second.block;
    probes.erase(first, probes.lower_bound(uintptr_t(base_ + gate.rva + gate.length)));
  }
  for (auto &[address, probe] : probes) {
    probe.original = *mapping.LoadedCode(address);
    probe.written = true;
    probes_.push_back(probe);
  }

  if (!compares_.empty()) {
    callSitesSize_ = (compares_.size() * kCallSiteSize + size_t(getpagesize()) - 1) & ~size_t(getpagesize() - 1);
    void *sites = mmap(nullptr, callSitesSize_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (sites == MAP_FAILED) {
      std::perror("dxesim: the compare probes' call sites");
      std::abort();
    }
    callSites_ = static_cast<uint8_t *>(sites);
    for (size_t i = 0; i < compares_.size(); i++) std::copy_n(kCallSite, kCallSiteSize, callSites_ + i * kCallSiteSize);
    mprotect(sites, callSitesSize_, PROT_READ | PROT_EXEC);
  }

  gProbes = this;
  FaultGuard::AddClaim(Claim, this);
  // One protection change per page for the writing.
  std::vector<uintptr_t> pages;
  for (const Probe &probe : probes_) {
    if (pages.empty() || pages.back() != PageOf(probe.address)) pages.push_back(PageOf(probe.address));
  }
  const size_t size = size_t(getpagesize());
  for (uintptr_t page : pages) mprotect(reinterpret_cast<void *>(page), size, PROT_READ | PROT_WRITE | PROT_EXEC);
  for (const Probe &probe : probes_) *reinterpret_cast<uint8_t *>(probe.address) = kInt3;
  for (uintptr_t page : pages) mprotect(reinterpret_cast<void *>(page), size, PROT_READ | PROT_EXEC);
}

CoverageProbes::~CoverageProbes() {
  for (Probe &probe : probes_) {
    if (probe.written) Remove(probe);
  }
  for (Gate &gate : gates_) {
    if (gate.patched) Unpatch(gate);
  }
  FaultGuard::RemoveClaim(Claim, this);
  if (callSites_ != nullptr) munmap(callSites_, callSitesSize_);
  if (gateCode_ != nullptr) munmap(gateCode_, gateCodeSize_);
  gProbes = nullptr;
}

void CoverageProbes::Remove(Probe &probe) {
  WriteCode(probe.address, probe.original);
  probe.written = false;
}

bool CoverageProbes::Settled(const Compare &compare) const {
  return (compare.taken < 0 || hit_[size_t(compare.taken)]) && (compare.notTaken < 0 || hit_[size_t(compare.notTaken)]);
}

bool CoverageProbes::ReadOperands(const Compare &compare, CodeRegisters &registers, bool inSignal,
                                  CompareEvent &event) const {
  registers.rip = uint64_t(base_ + compare.rva);
  const DecodedInstruction &d = compare.decoded;
  event.rva = compare.rva;
  event.bits = d.operands[0].size;
  event.constant = d.operands[1].type == ZYDIS_OPERAND_TYPE_IMMEDIATE;
  return ReadOperand(registers, d, d.operands[0], event.bits, inSignal, event.left) &&
         ReadOperand(registers, d, d.operands[1], event.bits, inSignal, event.right);
}

// Hands a compare to the fuzzer (from its own call site) and the observer.
void CoverageProbes::Deliver(Compare &compare, size_t index, const CompareEvent &event) {
  if (Hook hook = HookFor(event.bits, event.constant); hook != nullptr) {
    const auto site = reinterpret_cast<CallSite>(callSites_ + index * kCallSiteSize);
    // The compiler's tracing passes the constant first.
    if (event.constant) site(event.right, event.left, hook);
    else site(event.left, event.right, hook);
  }
  if (observer_ != nullptr) observer_(event, observerCookie_);
  reported_++;
  compare.thisInput++;
  if (!compare.varied) {
    if (compare.steady == 0) {
      compare.firstLeft = event.left;
      compare.firstRight = event.right;
    } else if (event.left != compare.firstLeft || event.right != compare.firstRight) {
      compare.varied = true;
    }
    compare.steady++;
  }
}

// At an INT3: reads the CMP's operands, reports them and performs the CMP
// (its flags, RIP past it). False when an operand cannot be read.
bool CoverageProbes::Report(Compare &compare, size_t index, ucontext_t *context) {
  CodeRegisters registers = CodeRegisters::OfContext(context);
  CompareEvent event;
  if (!ReadOperands(compare, registers, true, event)) return false;
  greg_t &flags = context->uc_mcontext.gregs[REG_EFL];
  flags = greg_t((uint64_t(flags) & ~kCompareFlagsMask) | CompareFlags(event.bits, event.left, event.right));
  context->uc_mcontext.gregs[REG_RIP] = greg_t(base_ + compare.rva + compare.decoded.instruction.length);
  Deliver(compare, index, event);
  return true;
}

void CoverageProbes::WriteGates(const PeDriver &driver, const std::vector<std::pair<size_t, CompareSite>> &sites) {
  if (sites.empty()) return;
  const PeImageFile &file = driver.File();
  const PeMapping &mapping = driver.Mapping();
  uint64_t end = 0;
  for (const PeMapping::Range &range : mapping.Code()) end = std::max(end, range.end);
  // The entry and a stub per compare (the quiet test, push, call, CMP, Jcc
  // rel32, moved instructions, JMP rel32, alignment), then the quiet bytes.
  const size_t page = size_t(getpagesize());
  const size_t codeSize = (256 + sites.size() * 96 + page - 1) & ~(page - 1);
  const size_t quietSize = (sites.size() + page - 1) & ~(page - 1);
  gateCodeSize_ = codeSize + quietSize;
  gateCode_ = MapNear(end, gateCodeSize_);
  if (gateCode_ == nullptr) return;  // no room near the copy: every compare keeps its INT3
  quiet_ = gateCode_ + codeSize;
  const CompareGateCode code = AssembleCompareGates(
      file.file, file.code, file.plan.changes, mapping, sites, reinterpret_cast<uint64_t>(gateCode_),
      reinterpret_cast<uint64_t>(quiet_), reinterpret_cast<uint64_t>(&DxesimCompareGate));
  if (code.code.size() > codeSize) std::abort();  // the estimate above is the stubs' longest
  std::copy(code.code.begin(), code.code.end(), gateCode_);
  mprotect(gateCode_, codeSize, PROT_READ | PROT_EXEC);
  gates_.reserve(code.gates.size());
  for (const CompareGate &assembled : code.gates) {
    Gate gate;
    gate.rva = assembled.rva;
    gate.length = assembled.length;
    gate.jump = assembled.jump;
    const uint8_t *loaded = mapping.LoadedCode(base_ + assembled.rva);
    gate.original.assign(loaded, loaded + assembled.length);
    gate.compare = int32_t(assembled.compare);
    gate.condition = assembled.condition;
    if (assembled.movesFallThrough) gate.fallThrough = compares_[assembled.compare].notTaken;
    WriteCode(uintptr_t(base_ + gate.rva), gate.jump.data(), gate.jump.size());
    gate.patched = true;
    gates_.push_back(std::move(gate));
  }
}

void CoverageProbes::Unpatch(Gate &gate) {
  WriteCode(uintptr_t(base_ + gate.rva), gate.original.data(), gate.original.size());
  gate.patched = false;
}

void CoverageProbes::MarkBlock(int32_t block) {
  if (block < 0 || hit_[size_t(block)]) return;
  hit_[size_t(block)] = 1;
  counters_[size_t(block)] = 1;
  reached_++;
}

void CoverageProbes::EnterGate(long long *frame, uint32_t number) {
  CoverageProbes *probes = gProbes;
  if (probes == nullptr || number >= probes->gates_.size()) {
    std::fprintf(stderr, "dxesim: the image ran compare gate %u with no probes of it\n", number);
    std::abort();
  }
  probes->Gated(frame, number);
}

// In a gate: the stub runs the CMP and its branch when this returns, unless
// the return slot is moved to the CMP itself, put back in the copy.
void CoverageProbes::Gated(long long *frame, uint32_t number) {
  Gate &gate = gates_[number];
  MarkBlock(gate.block);
  Compare &compare = compares_[size_t(gate.compare)];
  // Past its reports for this input, with nothing left to mark, the gate
  // stays and does nothing: a call costs less than taking it out and
  // putting it back (two protection changes, each a TLB shootdown across the
  // fuzzer's threads).
  const bool quiet = compare.thisInput >= kGateReportsPerInput;
  if (quiet && (gate.fallThrough < 0 || hit_[size_t(gate.fallThrough)])) {
    quiet_[number] = 1;  // the stub runs the CMP without calling, until the next input
    return;
  }
  CodeRegisters registers = CodeRegisters::OfGateFrame(reinterpret_cast<greg_t *>(frame));
  CompareEvent event;
  if (!compare.open || Settled(compare) || !ReadOperands(compare, registers, false, event)) {
    // Settled, or an operand the CMP could not read either: the CMP runs
    // where it is, and faults there if it must.
    Close(compare);
    Unpatch(gate);
    frame[GateFrame::kReturn] = static_cast<long long>(base_ + gate.rva);
    return;
  }
  if (gate.fallThrough >= 0 &&
      !ConditionHolds(gate.condition, CompareFlags(event.bits, event.left, event.right))) {
    MarkBlock(gate.fallThrough);
  }
  if (!quiet) Deliver(compare, size_t(gate.compare), event);
}

void CoverageProbes::Close(Compare &compare) {
  if (!compare.open) return;
  compare.open = false;
  comparesOpen_--;
}

void CoverageProbes::NextInput() {
  for (size_t index : resting_) {
    Probe &probe = probes_[index];
    WriteCode(probe.address, kInt3);
    probe.written = true;
  }
  resting_.clear();
  for (Compare &compare : compares_) compare.thisInput = 0;
  if (quiet_ != nullptr) std::memset(quiet_, 0, gates_.size());
}

// In the signal handler: no allocation, no locks.
bool CoverageProbes::Take(uintptr_t address, ucontext_t *context) {
  auto it = std::lower_bound(probes_.begin(), probes_.end(), address,
                             [](const Probe &probe, uintptr_t at) { return probe.address < at; });
  if (it == probes_.end() || it->address != address || !it->written) return false;  // someone else's INT3
  Probe &probe = *it;
  MarkBlock(probe.block);
  if (probe.compare >= 0) {
    Compare &compare = compares_[size_t(probe.compare)];
    if (compare.open && !Settled(compare) && Report(compare, size_t(probe.compare), context)) {
      // Performed: RIP is past the CMP, and the probe may go now.
      if (!compare.varied && compare.steady >= kSteadyReports) {
        Close(compare);
        Remove(probe);
      } else if (compare.thisInput >= kInt3ReportsPerInput) {
        Remove(probe);
        resting_.push_back(size_t(it - probes_.begin()));
      }
      return true;
    }
    Close(compare);
  }
  Remove(probe);
  context->uc_mcontext.gregs[REG_RIP] = greg_t(address);
  return true;
}

bool CoverageProbes::Claim(int signal, siginfo_t *, ucontext_t *context, void *cookie) {
  if (signal != SIGTRAP) return false;
  // An INT3 leaves RIP after itself.
  const uintptr_t probe = uintptr_t(context->uc_mcontext.gregs[REG_RIP]) - 1;
  return static_cast<CoverageProbes *>(cookie)->Take(probe, context);
}

}  // namespace dxesim
