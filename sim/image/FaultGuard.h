// Crash containment for the driver. The fault guard is the one owner of the
// process's fault signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP), of the
// watchdog's signal and of the alternate signal stacks the handlers run on
// (so a stack overflow is caught too). While a boot is guarded, a fault the
// driver caused ends that boot, not the process: the handler fills a
// FaultReport and jumps back to the runner's landing point.
//
// Order of handling, in the signal handler:
//   1. a check of a driver's pointer that is touching memory now
//      (sim/platform/DriverPointers.h) gets its own fault back;
//   2. every claimer of the thread (AddClaim) is offered the fault, once
//      each, in the order they were added; one that performs the instruction
//      returns true and the code resumes at the context it left (e.g. RIP
//      moved past a port access). The trap engine is one, the coverage probes
//      of a fuzzed image another (CoverageProbes.h);
//   3. in a guarded boot, a fault at an instruction inside the watched image
//      ranges, a breakpoint instruction there, or a jump to where no code is
//      (from the image, from a return to a stack address, from the model
//      calling a wild pointer of the driver's) ends the boot;
//   4. anything else (a fault in the model itself, a signal sent by kill) goes
//      to the handler that was installed before the guard (a sanitizer's
//      report, a fuzzer's crash handler) or to the default action.
//
// The watchdog: a guarded boot may use a budget of this thread's processor
// time. A timer on the thread's CPU clock signals when it is spent; when that
// signal finds the processor in the image's code, the boot lands as a hang
// there; when it finds it in the model, the timer looks again a millisecond
// of processor time later, so the boot never ends inside the model's own code.
//
// The handlers are installed once per process, on first use, and stay; a
// thread without an alternate signal stack of its own gets one. Code in a
// claimer must be async-signal-safe: no allocation, no locks, no stdio.
#pragma once

#include <csetjmp>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include <ucontext.h>

namespace dxesim {

// What the handler saw, copied out of the signal frame.
struct FaultReport {
  int signal = 0;
  int code = 0;               // si_code
  uintptr_t pc = 0;           // the faulting instruction (for a bad call: the call's return address)
  uintptr_t address = 0;      // si_addr: the data address of SIGSEGV/SIGBUS, the instruction otherwise
  uintptr_t imageBase = 0;    // base of the range that holds pc; 0 when pc is no place in the image
  uintptr_t stackPointer = 0; // RSP at the fault
  uint64_t errorCode = 0;     // the page-fault error code (bit 1 write, bit 4 instruction fetch)
  bool badCall = false;       // the processor jumped to `address`, where no code is
  uint8_t bytes[16] = {};     // the instruction bytes at pc (what could be read)
  size_t byteCount = 0;

  bool InImage() const { return imageBase != 0; }
  std::string SignalName() const;
  // "read of address 0x8", "illegal instruction", "integer divide by zero", ...
  std::string What() const;
  std::string BytesHex() const;
};

class FaultGuard {
 public:
  // Where the handler jumps with siglongjmp; the runner's landing point.
  static constexpr int kFaultJump = 2;
  static constexpr int kWatchdogJump = 3;

  // A claimer: given the fault, perform it and return true to resume the
  // code at the (changed) context; false passes it on.
  using Claim = bool (*)(int signal, siginfo_t *info, ucontext_t *context, void *cookie);
  // Claimers of this thread; a claim added twice is offered once.
  static void AddClaim(Claim claim, void *cookie);
  static void RemoveClaim(Claim claim, void *cookie);
  // The handlers and this thread's alternate stack, in place from now on.
  static void Install();

  struct Range {
    uintptr_t begin = 0;
    uintptr_t end = 0;  // one past
    uintptr_t base = 0; // what image offsets are counted from
  };

  FaultGuard();
  ~FaultGuard();
  FaultGuard(const FaultGuard &) = delete;
  FaultGuard &operator=(const FaultGuard &) = delete;

  // Code ranges whose faults end the boot (the loaded image's executable parts).
  void Watch(const Range &range) { ranges_.push_back(range); }
  bool Watches(uintptr_t address) const { return RangeOf(address) != nullptr; }
  // The processor time the boot may use from Arm on; 0: no watchdog.
  void SetBudget(uint64_t milliseconds) { budgetMs_ = milliseconds; }
  uint64_t BudgetMs() const { return budgetMs_; }

  // From here until Disarm, faults of this thread are guarded; `landing` must
  // be a sigsetjmp point of a frame that outlives the guarded code.
  void Arm(sigjmp_buf *landing);
  void Disarm();

  // The fault that ended the boot (after a landing with kFaultJump), or
  // where the watchdog found the driver (kWatchdogJump).
  const FaultReport &Report() const { return report_; }

  // The handlers' view (public for the handlers only).
  bool Handle(int signal, siginfo_t *info, ucontext_t *context);
  // False when this guard watches no boot now.
  bool Watchdog(ucontext_t *context);

 private:
  const Range *RangeOf(uintptr_t address) const;
  [[noreturn]] void Land(const FaultReport &report, int jump);

  std::vector<Range> ranges_;
  sigjmp_buf *landing_ = nullptr;
  FaultGuard *previous_ = nullptr;
  FaultReport report_;
  uint64_t budgetMs_ = 0;
  uint64_t armedAtNs_ = 0;  // the thread's processor time at Arm
};

// Makes the stack the driver used before a fault usable again under
// AddressSanitizer (the abandoned frames' red zones stay poisoned otherwise);
// a no-op in other builds. Call at the landing point.
void ForgetAbandonedFrames(const FaultReport &report);

}  // namespace dxesim
