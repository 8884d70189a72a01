// The boots as a timeline in the trace-event JSON format that Perfetto and
// chrome://tracing open: slices for each boot, the entry point, the start-up
// steps, every service call and callback; instants for protocol
// installations, variable writes, ports of interest, POST codes, debug text
// and the end of each boot; a counter of the halt display; a slice for the
// time between two boots, named after how the first one ended.
//
// The axis is the model's TSC: one nanosecond on the viewer's axis is one
// tick. Boots follow one another, each starting kResetTicks after the
// previous one ended. Records must carry their TSC: the trace's clock is
// MachineTscClock while the boots run.
//
// Each boot's events are sorted by track and time when the boot is added, so
// every track is in time order. A Timeline keeps the events in memory
// (ToJson); a TimelineFile writes each boot out as it is added, so memory
// does not grow with the number of boots.
#pragma once

#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/trace/Trace.h"

namespace dxesim {

// Boots first..last (from 1) are drawn; the others are left out, and the axis
// starts at the first boot drawn.
struct TimelineBoots {
  uint32_t first = 1;
  uint32_t last = std::numeric_limits<uint32_t>::max();
  bool Keeps(uint32_t boot) const { return boot >= first && boot <= last; }
};

class Timeline {
 public:
  // Ticks between two boots on the axis.
  static constexpr uint64_t kResetTicks = 1'000'000;

  explicit Timeline(TimelineBoots keep = {}) : keep_(keep) {}

  // Adds the boots recorded in trace[from, end), after those added before.
  void Add(const Trace &trace, size_t from = 0);
  // The whole file: the tracks' names, then every event added.
  nlohmann::json ToJson() const;
  // The events before the first boot's: the process and the tracks.
  static std::vector<nlohmann::json> TrackEvents();
  // Extra keys of the file's top-level object, beside "traceEvents".
  static nlohmann::json FileKeys();

 protected:
  // Where a boot's events go, sorted; by default into events_.
  virtual void Emit(std::vector<nlohmann::json> &&events);

 private:
  void AddBoot(const std::vector<TraceRecord> &records, size_t first, size_t end);
  TimelineBoots keep_;
  std::vector<nlohmann::json> events_;
  uint64_t offset_ = 0;  // where the next boot starts on the axis
  bool drawnBefore_ = false;
  uint32_t previousBoot_ = 0;
  std::string previousEnd_;  // how the boot drawn before ended, for the gap
};

// A timeline written as the boots are added, through PATH.tmp, renamed over
// PATH by Finish: the file is whole or absent.
class TimelineFile : public Timeline {
 public:
  // Throws std::runtime_error when PATH.tmp cannot be written.
  TimelineFile(const std::string &path, TimelineBoots keep = {});
  // Written into `out` as the boots go (dxesim's outputs are written in
  // place; the stream reports its own write errors).
  TimelineFile(std::ostream &out, TimelineBoots keep = {});
  ~TimelineFile();
  TimelineFile(const TimelineFile &) = delete;
  TimelineFile &operator=(const TimelineFile &) = delete;
  void Finish();
  uint64_t BytesWritten() const { return bytes_; }

 private:
  void Emit(std::vector<nlohmann::json> &&events) override;
  void Put(const nlohmann::json &event);
  std::string path_, temporary_;
  std::ofstream file_;
  std::ostream *out_;
  uint64_t bytes_ = 0;
  bool first_ = true, finished_ = false;
};

}  // namespace dxesim
