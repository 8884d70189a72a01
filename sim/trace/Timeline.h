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
// The file is the format's JSON Array form: "[", the events one a line,
// each after ",", then "]". Each boot's events are written as text straight
// from its records, in the records' order, so every track is in time order
// without a sort; the start-up slices go in where they begin. Viewers take
// the array without its closing bracket, so a run that is ended early still
// loads, up to its last whole event. A Timeline keeps the text in memory
// (ToJson); a TimelineFile writes each boot out as it is added, so memory
// does not grow with the number of boots.
#pragma once

#include <cstdint>
#include <fstream>
#include <limits>
#include <string>
#include <string_view>

#include <fmt/format.h>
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
  virtual ~Timeline() = default;

  // Adds the boots recorded in trace[from, end), after those added before.
  void Add(const Trace &trace, size_t from = 0);
  // The whole file as JSON: the array of the tracks' names, then every event added.
  nlohmann::json ToJson() const;

 protected:
  // The events before the first boot's: the process and its tracks, each
  // line after the first led by ",\n".
  static std::string TrackEventsText();
  // Where a boot's events go (each led by ",\n"); by default into text_.
  virtual void Emit(std::string_view events);

 private:
  void AddBoot(const std::vector<TraceRecord> &records, size_t first, size_t end);
  TimelineBoots keep_;
  std::string text_;  // the events added, for ToJson
  fmt::memory_buffer boot_;  // one boot's events, kept for the next boot
  std::string sliceName_;    // a service slice's name, kept likewise
  uint64_t offset_ = 0;  // where the next boot starts on the axis
  bool drawnBefore_ = false;
  uint32_t previousBoot_ = 0;
  std::string previousEnd_;  // how the boot drawn before ended, for the gap
};

// A timeline written as the boots are added: into a stream (dxesim's outputs,
// written in place; the stream reports its own write errors), or through
// PATH.tmp, renamed over PATH by Finish, so that file is whole or absent.
class TimelineFile : public Timeline {
 public:
  // Throws std::runtime_error when PATH.tmp cannot be written.
  TimelineFile(const std::string &path, TimelineBoots keep = {});
  TimelineFile(std::ostream &out, TimelineBoots keep = {});
  ~TimelineFile() override;
  TimelineFile(const TimelineFile &) = delete;
  TimelineFile &operator=(const TimelineFile &) = delete;
  // The closing bracket.
  void Finish();
  uint64_t BytesWritten() const { return bytes_; }

 private:
  void Emit(std::string_view events) override;
  void Put(std::string_view text);
  std::string path_, temporary_;
  std::ofstream file_;
  std::ostream *out_;
  uint64_t bytes_ = 0;
  bool finished_ = false;
};

}  // namespace dxesim
