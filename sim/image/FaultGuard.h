// Crash containment for the driver's code. While a boot is guarded, a fault
// signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE) raised by an instruction of the
// driver image ends that boot, not the process: the handler runs on an
// alternate signal stack (so a stack overflow is caught too), fills a
// FaultReport and jumps back to the runner's landing point with kFaultJump.
//
// Order of handling, in the signal handler:
//   1. the claim hook (SetClaim): an instruction emulator gets every fault of
//      a guarded boot first; when it performs the instruction and returns
//      true, the driver resumes at the context the hook left (e.g. RIP moved
//      past a port access);
//   2. a fault at an address inside the watched image ranges, or a jump from
//      the image to an address where no code is (a call through a null
//      function pointer), ends the boot;
//   3. anything else (a fault in the model itself, a signal sent by kill) goes
//      to the handler that was installed before the guard (a sanitizer's
//      report, a fuzzer's crash handler) or to the default action.
//
// The handlers are installed once per process, on first use, and stay; a
// thread without an alternate signal stack of its own gets one. Code in the
// hook must be async-signal-safe: no allocation, no locks, no stdio.
#pragma once

#include <csetjmp>
#include <csignal>
#include <cstddef>
#include <cstdint>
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
  uintptr_t imageBase = 0;    // base of the range that holds pc
  uintptr_t stackPointer = 0; // RSP at the fault
  uint64_t errorCode = 0;     // the page-fault error code (bit 1 write, bit 4 instruction fetch)
  bool badCall = false;       // pc is a return address: the driver jumped to `address`, where no code is
  uint8_t bytes[16] = {};     // the instruction bytes at pc (what could be read)
  size_t byteCount = 0;

  std::string SignalName() const;
  // "read of address 0x8", "illegal instruction", "integer divide by zero", ...
  std::string What() const;
  std::string BytesHex() const;
};

class FaultGuard {
 public:
  // Where the handler jumps with siglongjmp; the runner's landing point.
  static constexpr int kFaultJump = 2;

  // A claim hook: given the fault, perform it and return true to resume the
  // driver at the (changed) context; false leaves it to the guard.
  using Claim = bool (*)(int signal, siginfo_t *info, ucontext_t *context, void *cookie);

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
  void SetClaim(Claim claim, void *cookie) {
    claim_ = claim;
    cookie_ = cookie;
  }
  // A claim for the whole process, in a guarded boot or not, asked before
  // anything else for `signal` (which then has this handler too): the block
  // probes of a fuzzed image, whose code a fuzzer's checks also call between
  // boots. A null claim withdraws it. One per signal.
  static void SetStandingClaim(int signal, Claim claim, void *cookie);

  // From here until Disarm, faults of this thread are guarded; `landing` must
  // be a sigsetjmp point of a frame that outlives the guarded code.
  void Arm(sigjmp_buf *landing);
  void Disarm();

  // The fault that ended the boot (after a landing with kFaultJump).
  const FaultReport &Report() const { return report_; }

  // The handler's view (public for the handler only).
  bool Handle(int signal, siginfo_t *info, ucontext_t *context);

 private:
  const Range *RangeOf(uintptr_t address) const;

  std::vector<Range> ranges_;
  Claim claim_ = nullptr;
  void *cookie_ = nullptr;
  sigjmp_buf *landing_ = nullptr;
  FaultGuard *previous_ = nullptr;
  FaultReport report_;
};

// Makes the stack the driver used before a fault usable again under
// AddressSanitizer (the abandoned frames' red zones stay poisoned otherwise);
// a no-op in other builds. Call at the landing point.
void ForgetAbandonedFrames(const FaultReport &report);

// Hands a signal on to the handler that had it before ours: true when there
// was one to call (neither SIG_DFL nor SIG_IGN), false when the default
// action is the caller's to take.
bool CallPreviousHandler(const struct sigaction &previous, int signal, siginfo_t *info, void *context);

}  // namespace dxesim
