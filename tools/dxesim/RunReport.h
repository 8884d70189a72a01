// What a run shows besides the readable log: a progress line on standard
// error, redrawn about once a second while the boots run (only when standard
// error is a terminal), and one summary line when the run ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sim/platform/BootEnd.h"

namespace dxesim::tool {

class RunReport {
 public:
  // plannedBoots: --boots N, or --max-boots N for --until-quiet ("at most").
  RunReport(bool progress, uint64_t plannedBoots, bool atMost);
  // After each boot, with how it ended.
  void Count(EndReason reason);
  // Takes the progress line away before the summary is printed.
  void Finish();
  // "3 boots in 20 ms (150 boots/s): 2 reset, 1 completed; the last: completed"
  std::string Summary() const;
  uint64_t Boots() const { return boots_; }

 private:
  std::string Ends() const;
  using Clock = std::chrono::steady_clock;
  bool progress_;
  uint64_t planned_;
  bool atMost_;
  Clock::time_point start_, shown_;
  uint64_t boots_ = 0;
  std::vector<std::pair<EndReason, uint64_t>> ends_;  // in the order they first happened
  EndReason last_ = EndReason::Completed;
  size_t shownWidth_ = 0;
};

}  // namespace dxesim::tool
