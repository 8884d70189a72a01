#include "RunReport.h"

#include <algorithm>
#include <iostream>

#include <fmt/format.h>

namespace dxesim::tool {

namespace {
constexpr auto kProgressInterval = std::chrono::seconds(1);

// "44213 boots/s", or "12.2 s per boot" under one a second (a run under gdb).
std::string Rate(uint64_t boots, double seconds) {
  const double rate = double(boots) / seconds;
  if (rate >= 1) return fmt::format("{:.0f} boots/s", rate);
  return fmt::format("{:.1f} s per boot", seconds / double(boots));
}
}  // namespace

// shown_ begins at the start time, so a run shorter than the interval draws no progress line.
RunReport::RunReport(bool progress, uint64_t plannedBoots, bool atMost)
    : progress_(progress), planned_(plannedBoots), atMost_(atMost), start_(Clock::now()), shown_(start_) {}

void RunReport::Count(EndReason reason) {
  boots_++;
  last_ = reason;
  auto it = std::find_if(ends_.begin(), ends_.end(), [&](const auto &end) { return end.first == reason; });
  if (it == ends_.end()) {
    ends_.emplace_back(reason, 1);
  } else {
    it->second++;
  }
  if (!progress_) return;
  const Clock::time_point now = Clock::now();
  if (now - shown_ < kProgressInterval) return;
  shown_ = now;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  std::string line = fmt::format("boot {} of {}{}, {}: {}", boots_, atMost_ ? "at most " : "", planned_,
                                 Rate(boots_, seconds), Ends());
  // Carriage return and spaces redraw the line on any terminal, TERM=dumb too.
  const size_t width = line.size();
  if (width < shownWidth_) line.append(shownWidth_ - width, ' ');
  shownWidth_ = width;
  std::cerr << '\r' << line << std::flush;
}

void RunReport::Finish() {
  // Zero width means no line is on the screen.
  if (shownWidth_ == 0) return;
  std::cerr << '\r' << std::string(shownWidth_, ' ') << '\r' << std::flush;
  shownWidth_ = 0;
}

std::string RunReport::Ends() const {
  std::string text;
  for (const auto &[reason, count] : ends_) text += fmt::format("{}{} {}", text.empty() ? "" : ", ", count, EndReasonName(reason));
  return text;
}

std::string RunReport::Summary() const {
  const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
  const std::string took = seconds < 1 ? fmt::format("{:.0f} ms", seconds * 1000) : fmt::format("{:.1f} s", seconds);
  std::string line = fmt::format("{} {} in {}", boots_, boots_ == 1 ? "boot" : "boots", took);
  if (boots_ > 1 && seconds > 0) line += " (" + Rate(boots_, seconds) + ")";
  line += boots_ == 0 ? ": none ran" : ": " + Ends();
  if (ends_.size() > 1) line += "; the last: " + std::string(EndReasonName(last_));
  return line;
}

}  // namespace dxesim::tool
