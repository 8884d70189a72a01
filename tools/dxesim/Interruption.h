// SIGINT and SIGTERM while boots run. The first asks the run to stop at the
// next boot's edge: the boot under way ends as it would, its records and the
// store are written, the summary is printed and the lock removed; dxesim
// then exits with 128 + the signal (130, 143). A second signal ends the
// process at once: the lock file is removed and every output holds whole
// records up to the last one written (outputs are written in whole records).
//
// These are not faults: the fault guard (sim/image/FaultGuard.h) keeps the
// handlers of the signals a driver's code raises; this one only sets a flag.
#pragma once

#include <string>

namespace dxesim::tool {

class Interruption {
 public:
  // Handles the two signals until it goes.
  Interruption();
  ~Interruption();
  Interruption(const Interruption &) = delete;
  Interruption &operator=(const Interruption &) = delete;

  // The lock file a second signal removes, once it is held.
  void KnowLock(const std::string &lockPath);
  // The signal that asked the run to stop, or 0.
  static int Signal();
  // 128 + Signal().
  static int ExitStatus();
  // "SIGINT", "SIGTERM".
  static const char *SignalName();
};

}  // namespace dxesim::tool
