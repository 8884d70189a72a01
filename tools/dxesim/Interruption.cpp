#include "Interruption.h"

#include <signal.h>
#include <unistd.h>

#include <cstring>

namespace dxesim::tool {

namespace {

volatile sig_atomic_t gSignal = 0;
// The lock file's path, copied where the handler can read it without
// allocating; empty: none.
char gLockPath[4096];
struct sigaction gBefore[2];
constexpr int kSignals[2] = {SIGINT, SIGTERM};

void OnSignal(int signal) {
  if (gSignal != 0) {
    // The second: at once. unlink and _exit are safe in a handler.
    if (gLockPath[0] != '\0') unlink(gLockPath);
    _exit(128 + signal);
  }
  gSignal = signal;
}

}  // namespace

Interruption::Interruption() {
  gSignal = 0;
  gLockPath[0] = '\0';
  struct sigaction action{};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a wait for the store's lock ends when asked to.
  action.sa_flags = 0;
  for (int i = 0; i < 2; i++) sigaction(kSignals[i], &action, &gBefore[i]);
}

Interruption::~Interruption() {
  for (int i = 0; i < 2; i++) sigaction(kSignals[i], &gBefore[i], nullptr);
  gLockPath[0] = '\0';
}

void Interruption::KnowLock(const std::string &lockPath) {
  if (lockPath.size() < sizeof gLockPath) std::memcpy(gLockPath, lockPath.c_str(), lockPath.size() + 1);
}

int Interruption::Signal() { return gSignal; }

int Interruption::ExitStatus() { return 128 + gSignal; }

const char *Interruption::SignalName() { return gSignal == SIGTERM ? "SIGTERM" : "SIGINT"; }

}  // namespace dxesim::tool
