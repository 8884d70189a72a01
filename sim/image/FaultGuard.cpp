#include "sim/image/FaultGuard.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "sim/image/DebuggerHooks.h"
#include "sim/machine/MappedMemory.h"
#include "sim/platform/DriverPointers.h"

extern "C" void __asan_unpoison_memory_region(void const volatile *address, size_t size) __attribute__((weak));

namespace dxesim {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP};
constexpr size_t kSignalCount = sizeof kSignals / sizeof kSignals[0];
// Big enough for a sanitizer's report too, when a fault is passed on to it.
constexpr size_t kAltStackSize = 256 * 1024;
// x86-64 page-fault error code bits.
constexpr uint64_t kPageFaultWrite = 1u << 1;
constexpr uint64_t kPageFaultFetch = 1u << 4;
constexpr uint8_t kBreakpointOpcode = 0xCC;  // int3
// When the watchdog finds the processor in the model, it looks again after this much processor time.
constexpr uint64_t kWatchdogRetryNs = 1000000;
constexpr size_t kMaxClaims = 4;

// The watchdog's own signal, one the model does not use otherwise.
int WatchdogSignal() { return SIGRTMIN + 1; }

struct sigaction gPrevious[kSignalCount];
std::once_flag gInstalled;
thread_local FaultGuard *tActive = nullptr;

struct ClaimSlot {
  FaultGuard::Claim claim;
  void *cookie;
};
thread_local ClaimSlot tClaims[kMaxClaims];
thread_local size_t tClaimCount = 0;

size_t IndexOf(int signal) {
  for (size_t i = 0; i < kSignalCount; i++) {
    if (kSignals[i] == signal) return i;
  }
  return 0;
}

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

// Passes a fault that is not the driver's to whoever had the signal before.
void PassOn(int signal, siginfo_t *info, void *context) {
  if (CallPreviousHandler(gPrevious[IndexOf(signal)], signal, info, context)) return;
  // The default action: the instruction faults again on return, or the
  // signal that was sent is sent again.
  struct sigaction fallback{};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
  if (info->si_code <= 0 || signal == SIGTRAP) raise(signal);
}

void OnFault(int signal, siginfo_t *info, void *context) {
  if (sigjmp_buf *check = ActivePointerCheck(); check != nullptr && signal != SIGTRAP && info->si_code > 0) {
    siglongjmp(*check, 1);
  }
  auto *uc = static_cast<ucontext_t *>(context);
  if (info->si_code > 0) {
    for (size_t i = 0; i < tClaimCount; i++) {
      if (tClaims[i].claim(signal, info, uc, tClaims[i].cookie)) return;
    }
  }
  FaultGuard *guard = tActive;
  if (guard != nullptr && guard->Handle(signal, info, uc)) return;
  PassOn(signal, info, context);
}

// The watchdog's timer on this thread's processor time, made once per
// thread: a boot only sets it and stops it.
struct WatchdogTimer {
  timer_t timer{};
  bool made = false;
  uint64_t interval = 0;  // how often it looks while no boot is guarded: the last budget
  WatchdogTimer() {
    struct sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = WatchdogSignal();
    event._sigev_un._tid = pid_t(syscall(SYS_gettid));
    // Without a timer (a kernel that refuses one) boots run unwatched.
    made = timer_create(CLOCK_THREAD_CPUTIME_ID, &event, &timer) == 0;
  }
  ~WatchdogTimer() {
    if (made) timer_delete(timer);
  }
};
thread_local WatchdogTimer *tTimer = nullptr;

WatchdogTimer &ThisThreadsTimer() {
  thread_local WatchdogTimer timer;
  tTimer = &timer;
  return timer;
}

uint64_t ThreadCpuNs() {
  struct timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return uint64_t(now.tv_sec) * 1000000000 + uint64_t(now.tv_nsec);
}

void StartTimer(uint64_t nanoseconds) {
  // From the handler the thread's timer is made already.
  WatchdogTimer &timer = tTimer != nullptr ? *tTimer : ThisThreadsTimer();
  if (!timer.made) return;
  struct itimerspec when{};
  when.it_value.tv_sec = time_t(nanoseconds / 1000000000);
  when.it_value.tv_nsec = long(nanoseconds % 1000000000);
  timer_settime(timer.timer, 0, &when, nullptr);
}

void OnWatchdog(int, siginfo_t *info, void *context) {
  if (info->si_code != SI_TIMER || tTimer == nullptr) return;
  FaultGuard *guard = tActive;
  // Between boots it only comes back later.
  if (guard == nullptr || !guard->Watchdog(static_cast<ucontext_t *>(context))) StartTimer(tTimer->interval);
}

void InstallFault(int signal, struct sigaction *previous) {
  struct sigaction action{};
  action.sa_sigaction = OnFault;
  // No signal is blocked in the handler, so leaving it by siglongjmp needs
  // no signal mask restored (and sigsetjmp saves none: no system call).
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, previous);
}

void InstallHandlers() {
  for (size_t i = 0; i < kSignalCount; i++) InstallFault(kSignals[i], &gPrevious[i]);
  struct sigaction watchdog{};
  watchdog.sa_sigaction = OnWatchdog;
  // RESTART: the model's own system calls go on when the watchdog only looks.
  watchdog.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER | SA_RESTART;
  sigemptyset(&watchdog.sa_mask);
  sigaction(WatchdogSignal(), &watchdog, nullptr);
  PointerChecksAreCaught();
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

}  // namespace

void FaultGuard::Install() {
  thread_local AltStack altStack;
  (void)altStack;
  std::call_once(gInstalled, InstallHandlers);
}

void FaultGuard::AddClaim(Claim claim, void *cookie) {
  for (size_t i = 0; i < tClaimCount; i++) {
    if (tClaims[i].claim == claim && tClaims[i].cookie == cookie) return;
  }
  if (tClaimCount == kMaxClaims) {
    std::fprintf(stderr, "dxesim: more than %zu fault claimers\n", kMaxClaims);
    std::abort();
  }
  Install();
  tClaims[tClaimCount++] = {claim, cookie};
}

void FaultGuard::RemoveClaim(Claim claim, void *cookie) {
  for (size_t i = 0; i < tClaimCount; i++) {
    if (tClaims[i].claim == claim && tClaims[i].cookie == cookie) {
      std::copy(tClaims + i + 1, tClaims + tClaimCount, tClaims + i);
      tClaimCount--;
      return;
    }
  }
}

std::string FaultReport::SignalName() const {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGTRAP: return "SIGTRAP";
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
    case SIGTRAP:
      return "breakpoint instruction";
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

FaultGuard::FaultGuard() { Install(); }

FaultGuard::~FaultGuard() {
  if (tActive == this) Disarm();
}


void FaultGuard::Arm(sigjmp_buf *landing) {
  landing_ = landing;
  report_ = FaultReport();
  if (tActive != this) previous_ = tActive;
  tActive = this;
  if (budgetMs_ != 0) {
    // The timer keeps running between boots and looks at the boot's own
    // processor time when it fires: a boot costs one clock read, not two
    // timer changes. It is set again only when this budget is shorter than
    // the time it may still take to fire.
    armedAtNs_ = ThreadCpuNs();
    WatchdogTimer &timer = ThisThreadsTimer();
    const uint64_t budget = budgetMs_ * 1000000;
    if (timer.interval == 0 || budget < timer.interval) {
      timer.interval = budget;
      StartTimer(budget);
    }
  }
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

void FaultGuard::Land(const FaultReport &report, int jump) {
  report_ = report;
  sigjmp_buf *landing = landing_;
  Disarm();
  siglongjmp(*landing, jump);
}

bool FaultGuard::Handle(int signal, siginfo_t *info, ucontext_t *context) {
  if (landing_ == nullptr || info->si_code <= 0) return false;  // sent by kill: not the driver's

  const greg_t *registers = context->uc_mcontext.gregs;
  uintptr_t pc = uintptr_t(registers[REG_RIP]);
  const auto sp = uintptr_t(registers[REG_RSP]);
  FaultReport report;
  report.signal = signal;
  report.code = info->si_code;
  report.address = reinterpret_cast<uintptr_t>(info->si_addr);
  report.stackPointer = sp;
  report.errorCode = uint64_t(registers[REG_ERR]);
  if (signal == SIGTRAP) {
    // RIP is past the breakpoint instruction.
    uint8_t previous = 0;
    if (CopyMappedMemory(&previous, pc - 1, 1) != 1 || previous != kBreakpointOpcode) return false;
    pc -= 1;
    report.address = pc;
  }
  const Range *range = RangeOf(pc);
  report.pc = pc;
  if (range == nullptr) {
    // Only a jump to where no code is may be the driver's outside its image:
    // from a call in the image (its return address is on top of the stack),
    // from a return or jump through a wild value, from the model calling a
    // function pointer the driver handed it.
    if (signal != SIGSEGV || report.address != pc) return false;
    report.badCall = true;
    uintptr_t returnAddress = 0;
    if (CopyMappedMemory(&returnAddress, sp, sizeof returnAddress) == sizeof returnAddress) range = RangeOf(returnAddress);
    if (range != nullptr) report.pc = returnAddress;
  }
  if (range != nullptr) {
    report.imageBase = range->base;
    if (!report.badCall) {
      const size_t wanted = std::min(sizeof report.bytes, size_t(range->end - report.pc));
      report.byteCount = CopyMappedMemory(report.bytes, report.pc, wanted);
    }
  }
  // A debugger stops here, on the faulting frame, before the boot ends.
  DxesimDriverCrashed(signal, report.pc);
  Land(report, kFaultJump);
}

bool FaultGuard::Watchdog(ucontext_t *context) {
  if (landing_ == nullptr || budgetMs_ == 0) return false;
  const uint64_t spent = ThreadCpuNs() - armedAtNs_, budget = budgetMs_ * 1000000;
  if (spent < budget) {
    StartTimer(budget - spent);
    return true;
  }
  const auto pc = uintptr_t(context->uc_mcontext.gregs[REG_RIP]);
  const Range *range = RangeOf(pc);
  if (range == nullptr) {
    // In the model: it may hold a lock or be half-way through a change; look again soon.
    StartTimer(kWatchdogRetryNs);
    return true;
  }
  FaultReport report;
  report.pc = pc;
  report.imageBase = range->base;
  report.stackPointer = uintptr_t(context->uc_mcontext.gregs[REG_RSP]);
  // The timer goes on looking, for the boots to come.
  StartTimer(tTimer->interval);
  Land(report, kWatchdogJump);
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
