// The boots as a timeline in the trace-event JSON format that Perfetto and
// chrome://tracing open: slices for each boot, the entry point, the start-up
// steps, every service call and callback; instants for protocol
// installations, variable writes, ports of interest, POST codes, debug text
// and the end of each boot; a slice for the reset between two boots.
//
// The axis is the model's TSC: one nanosecond on the viewer's axis is one
// tick. Boots follow one another, each starting where the previous boot's
// reset ended. Records must carry their TSC: the trace's clock is
// MachineTscClock while the boots run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/trace/Trace.h"

namespace dxesim {

// The TSC of the machine of the boot running now (0 between boots).
uint64_t MachineTscClock();

class Timeline {
 public:
  // Ticks shown between two boots for the reset.
  static constexpr uint64_t kResetTicks = 1'000'000;

  // Adds the boots recorded in trace[from, end), after those added before.
  void Add(const Trace &trace, size_t from = 0);
  nlohmann::json ToJson() const;
  // Writes through PATH.tmp and a rename: the file is whole or absent.
  void Write(const std::string &path) const;

 private:
  void AddBoot(const std::vector<TraceRecord> &records, size_t first, size_t end);
  std::vector<nlohmann::json> events_;
  uint64_t offset_ = 0;  // where the next boot starts on the axis
};

}  // namespace dxesim
