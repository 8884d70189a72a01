#include "sim/image/FaultGuard.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "sim/machine/MappedMemory.h"
#include "sim/image/DebuggerHooks.h"

extern "C" void __asan_unpoison_memory_region(void const volatile *address, size_t size) __attribute__((weak));

namespace dxesim {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
constexpr size_t kSignalCount = sizeof kSignals / sizeof kSignals[0];
// Big enough for a sanitizer's report too, when a fault is passed on to it.
constexpr size_t kAltStackSize = 256 * 1024;
// x86-64 page-fault error code bits.
constexpr uint64_t kPageFaultWrite = 1u << 1;
constexpr uint64_t kPageFaultFetch = 1u << 4;

struct sigaction gPrevious[kSignalCount];
std::once_flag gInstalled;
thread_local FaultGuard *tActive = nullptr;

// Standing claims (SetStandingClaim), and what their signals' handlers were
// when a signal outside kSignals got ours.
struct Standing {
  int signal = 0;
  FaultGuard::Claim claim = nullptr;
  void *cookie = nullptr;
  bool installed = false;
  struct sigaction previous {};
};
constexpr size_t kStandingSlots = 4;
Standing gStanding[kStandingSlots];

Standing *StandingFor(int signal) {
  for (Standing &slot : gStanding) {
    if (slot.signal == signal) return &slot;
  }
  return nullptr;
}

size_t IndexOf(int signal) {
  for (size_t i = 0; i < kSignalCount; i++) {
    if (kSignals[i] == signal) return i;
  }
  return 0;
}

// Passes a fault that is not the driver's to whoever had the signal before.
void PassOn(int signal, siginfo_t *info, void *context) {
  const Standing *standing = StandingFor(signal);
  const struct sigaction &previous =
      standing != nullptr && standing->installed ? standing->previous : gPrevious[IndexOf(signal)];
  if (CallPreviousHandler(previous, signal, info, context)) return;
  // The default action: the instruction faults again on return, or the
  // signal that was sent is sent again.
  struct sigaction fallback{};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
  if (info->si_code <= 0) raise(signal);
}

void OnFault(int signal, siginfo_t *info, void *context) {
  if (const Standing *standing = StandingFor(signal); standing != nullptr && standing->claim != nullptr &&
      info->si_code > 0 && standing->claim(signal, info, static_cast<ucontext_t *>(context), standing->cookie)) {
    return;
  }
  FaultGuard *guard = tActive;
  if (guard != nullptr && guard->Handle(signal, info, static_cast<ucontext_t *>(context))) return;
  PassOn(signal, info, context);
}

void Install(int signal, struct sigaction *previous) {
  struct sigaction action{};
  action.sa_sigaction = OnFault;
  // No signal is blocked in the handler, so leaving it by siglongjmp needs
  // no signal mask restored (and sigsetjmp saves none: no system call).
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, previous);
}

void InstallHandlers() {
  for (size_t i = 0; i < kSignalCount; i++) Install(kSignals[i], &gPrevious[i]);
}

// One alternate stack per thread, unless the thread has one already (a
// sanitizer's).
struct AltStack {
  std::unique_ptr<char[]> memory;
  AltStack() {
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0 &&
        current.ss_size >= kAltStackSize) {
      return;
    }
    memory = std::make_unique<char[]>(kAltStackSize);
    stack_t mine{};
    mine.ss_sp = memory.get();
    mine.ss_size = kAltStackSize;
    if (sigaltstack(&mine, nullptr) != 0) memory.reset();
  }
  ~AltStack() {
    if (!memory) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
  }
};

// The handlers for the process, the alternate stack for this thread.
void InstallOnce() {
  std::call_once(gInstalled, InstallHandlers);
  thread_local AltStack altStack;
  (void)altStack;
}

}  // namespace

bool CallPreviousHandler(const struct sigaction &previous, int signal, siginfo_t *info, void *context) {
  if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
    previous.sa_sigaction(signal, info, context);
    return true;
  }
  if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(signal);
    return true;
  }
  return false;
}

std::string FaultReport::SignalName() const {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
  }
  return "signal " + std::to_string(signal);
}

std::string FaultReport::What() const {
  char text[96];
  const unsigned long long at = address;
  switch (signal) {
    case SIGSEGV:
      if (badCall) {
        std::snprintf(text, sizeof text, "jump to address 0x%llx, where there is no code", at);
      } else if ((errorCode & kPageFaultFetch) != 0) {
        std::snprintf(text, sizeof text, "instruction fetch from address 0x%llx", at);
      } else {
        std::snprintf(text, sizeof text, "%s address 0x%llx%s", (errorCode & kPageFaultWrite) ? "write to" : "read of",
                      at, code == SEGV_ACCERR ? " (not permitted)" : "");
      }
      return text;
    case SIGBUS:
      std::snprintf(text, sizeof text, "bus error at address 0x%llx%s", at,
                    code == BUS_ADRALN ? " (misaligned)" : code == BUS_ADRERR ? " (no such physical address)" : "");
      return text;
    case SIGILL:
      return code == ILL_PRVOPC ? "privileged instruction" : "illegal instruction";
    case SIGFPE:
      if (code == FPE_INTDIV) return "integer divide by zero";
      if (code == FPE_INTOVF) return "integer overflow";
      return "arithmetic exception";
  }
  return SignalName();
}

std::string FaultReport::BytesHex() const {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < byteCount; i++) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

void FaultGuard::SetStandingClaim(int signal, Claim claim, void *cookie) {
  InstallOnce();
  Standing *slot = StandingFor(signal);
  if (slot == nullptr) slot = StandingFor(0);
  if (slot == nullptr) {
    std::fprintf(stderr, "dxesim: more than %zu standing fault claims\n", kStandingSlots);
    std::abort();
  }
  slot->claim = nullptr;
  slot->cookie = cookie;
  slot->signal = signal;
  bool ours = false;
  for (int s : kSignals) ours = ours || s == signal;
  if (!ours && !slot->installed) {
    Install(signal, &slot->previous);
    slot->installed = true;
  }
  slot->claim = claim;
}

FaultGuard::FaultGuard() { InstallOnce(); }

FaultGuard::~FaultGuard() {
  if (tActive == this) Disarm();
}

void FaultGuard::Arm(sigjmp_buf *landing) {
  landing_ = landing;
  report_ = FaultReport();
  if (tActive != this) previous_ = tActive;
  tActive = this;
}

void FaultGuard::Disarm() {
  landing_ = nullptr;
  if (tActive == this) tActive = previous_;
  previous_ = nullptr;
}

const FaultGuard::Range *FaultGuard::RangeOf(uintptr_t address) const {
  for (const Range &range : ranges_) {
    if (address >= range.begin && address < range.end) return &range;
  }
  return nullptr;
}

bool FaultGuard::Handle(int signal, siginfo_t *info, ucontext_t *context) {
  if (landing_ == nullptr || info->si_code <= 0) return false;  // sent by kill: not the driver's
  if (claim_ != nullptr && claim_(signal, info, context, cookie_)) return true;

  const greg_t *registers = context->uc_mcontext.gregs;
  const auto pc = uintptr_t(registers[REG_RIP]);
  const auto sp = uintptr_t(registers[REG_RSP]);
  FaultReport report;
  report.signal = signal;
  report.code = info->si_code;
  report.address = reinterpret_cast<uintptr_t>(info->si_addr);
  report.stackPointer = sp;
  report.errorCode = uint64_t(registers[REG_ERR]);
  const Range *range = RangeOf(pc);
  if (range == nullptr && signal == SIGSEGV && report.address == pc) {
    // Nothing to run at pc: a call from the image leaves its return address on top of the stack.
    uintptr_t returnAddress = 0;
    if (CopyMappedMemory(&returnAddress, sp, sizeof returnAddress) == sizeof returnAddress) range = RangeOf(returnAddress);
    if (range != nullptr) {
      report.badCall = true;
      report.pc = returnAddress;
    }
  } else {
    report.pc = pc;
  }
  if (range == nullptr) return false;
  report.imageBase = range->base;
  if (!report.badCall) {
    const size_t wanted = std::min(sizeof report.bytes, size_t(range->end - report.pc));
    report.byteCount = CopyMappedMemory(report.bytes, report.pc, wanted);
  }
  report_ = report;
  // A debugger stops here, on the faulting frame, before the boot ends.
  DxesimDriverCrashed(signal, report.pc);
  sigjmp_buf *landing = landing_;
  Disarm();
  siglongjmp(*landing, kFaultJump);
}

void ForgetAbandonedFrames(const FaultReport &report) {
  if (__asan_unpoison_memory_region == nullptr || report.stackPointer == 0) return;
  // From below the faulting frame's red zone up to the landing frame.
  volatile char here = 0;
  const uintptr_t top = reinterpret_cast<uintptr_t>(&here);
  const uintptr_t bottom = report.stackPointer - 4096;
  if (bottom < top && top - bottom < (64u << 20)) {
    __asan_unpoison_memory_region(reinterpret_cast<void *>(bottom), top - bottom);
  }
}

}  // namespace dxesim
