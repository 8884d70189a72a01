// Trap and perform: the shipped image runs natively, and every instruction
// of it that a user process may not execute is performed here on the
// machine model, through the same processor table the host image's seam
// calls (Machine::CpuOps()).
//
// By default each such instruction reaches the handler through a trap gate
// (TrapGates.h), a call, where one is safe. On the signal paths, and for an
// instruction without a gate, it faults:
//
//   instruction            how it reaches the handler
//   IN/OUT (imm8 and DX)   SIGSEGV (#GP: no I/O permission)
//   RDMSR/WRMSR            SIGSEGV (#GP at CPL 3)
//   MOV to/from CR4, DRn   SIGSEGV (#GP at CPL 3)
//   RDTSC                  SIGSEGV after prctl(PR_SET_TSC, PR_TSC_SIGSEGV);
//                          or SIGILL at the UD2 the loader wrote over it
//   CPUID                  SIGSEGV after arch_prctl(ARCH_SET_CPUID, 0) where
//                          the processor offers CPUID faulting; else SIGILL at
//                          the loader's UD2
//   PAUSE                  SIGILL at the loader's UD2 (PAUSE never faults)
//   MOV to/from MMIO       SIGSEGV at a window the session reserved as an
//                          inaccessible mapping at its physical address
//
// The handler decodes the instruction at the faulting address with Zydis,
// performs it, writes the results into the signal context and steps past.
// Only faults at instructions inside the loaded image's code are claimed;
// RDTSC and CPUID elsewhere (the model's own code, the C library) are run
// for real with faulting briefly off. Anything else is left to the fault
// guard (crash containment), which alone installs the signal handlers.
#pragma once

#include <signal.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/image/CodeRegisters.h"
#include "sim/image/ImageCode.h"
#include "sim/image/PeImage.h"

namespace dxesim {

class Machine;

// What this process and processor offer, found once.
struct TrapSupport {
  bool tscFaulting = false;
  bool cpuidFaulting = false;
};
const TrapSupport &ProbeTrapSupport();

// How the image's trapped instructions reach the model.
enum class TrapPath : int {
  // The default: a gate (TrapGates.h) at every instruction where one is
  // safe, a call into the model instead of a signal; the loader's UD2 over
  // the RDTSC, CPUID and PAUSE left, and a fault at the rest.
  Gate,
  // No gates: the loader's UD2 over each RDTSC, CPUID and PAUSE, a fault at
  // the rest. The code is as it ships apart from those two-byte patches, as
  // a debugger shows it.
  Patch,
  // Kernel faulting (PR_SET_TSC, ARCH_SET_CPUID) where the kernel and the
  // processor offer it, the UD2 where not, a fault at the rest; switched on
  // and off around every boot, which costs a few MSR writes in the kernel.
  Fault,
};
// DXESIM_TRAP in the environment: unset, empty or "gate", "patch", "fault".
// Any other value throws TrapPathError, naming it.
class TrapPathError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
TrapPath TrapPathFromEnvironment();
const char *TrapPathName(TrapPath path);

// A trapped instruction of the image as it ships, by RVA.
struct TrappedSite {
  uint32_t rva = 0;
  InstructionKind kind = InstructionKind::Other;
  DecodedInstruction instruction{};
};

// What the loader changes for the trap engine on a path, and how the engine
// finds the instruction it performs: UD2 sites by RVA, gates by number.
struct PatchPlan {
  CodeChanges changes;
  std::vector<TrappedSite> patched;  // under a UD2, sorted by RVA
  std::vector<TrappedSite> gated;    // gate number -> instruction
  bool tscFaulting = false;
  bool cpuidFaulting = false;
};
PatchPlan PlanPatches(const PeFile &file, const CodeAnalysis &code, TrapPath path);

// True when the handler performs this instruction (kind and operands).
bool TrapPerforms(const DecodedInstruction &instruction);

// Armed for one boot of one loaded image: reserves the machine's MMIO windows,
// turns TSC and CPUID faulting on as the plan says, and claims the fault
// guard's signals (FaultGuard::AddClaim). The destructor puts everything
// back, so the model's own code between boots runs as usual.
class TrapSession {
 public:
  TrapSession(Machine &machine, const PeMapping &image, const PatchPlan &plan);
  ~TrapSession();
  TrapSession(const TrapSession &) = delete;
  TrapSession &operator=(const TrapSession &) = delete;

  // Performs the fault when it is one of the active session's; false leaves
  // it to the fault guard. Safe to call from any SIGSEGV/SIGILL handler.
  static bool Claim(int signal, siginfo_t *info, void *context);

  // Performs gate `number` of the active session on the registers the gate
  // saved (TrapGates.h); false when no session is active or the number is
  // not one of its plan's.
  static bool Enter(long long *frame, uint32_t number);

  // Trapped instructions performed in this session, and how many of them
  // came through a gate.
  uint64_t Performed() const { return performed_; }
  uint64_t Gated() const { return gated_; }

  // The registers of the code that trapped.
  using Registers = CodeRegisters;

 private:
  bool Perform(int signal, siginfo_t *info, void *context);
  bool PerformInstruction(const DecodedInstruction &instruction, Registers &registers);
  bool PerformPassThrough(void *context);
  bool InWindow(uint64_t address) const;
  void Reserve(uint64_t base, uint64_t size);
  void Release();

  Machine &machine_;
  const PeMapping &image_;
  const PatchPlan &plan_;
  struct Reserved {
    uint64_t base;
    uint64_t size;
  };
  std::vector<Reserved> reserved_;
  struct Window {
    uint64_t base;
    uint64_t size;
  };
  std::vector<Window> windows_;
  int oldTsc_ = 0;
  bool tscArmed_ = false;
  bool cpuidArmed_ = false;
  uint64_t performed_ = 0;
  uint64_t gated_ = 0;
  TrapSession *outer_ = nullptr;
};

}  // namespace dxesim
