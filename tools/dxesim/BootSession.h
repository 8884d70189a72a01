// What `boot` and `demo` share: boots on a store file with a scenario, the
// store saved atomically after each boot, the trace and the readable log
// written as the boots go.
#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "sim/runner/BootRunner.h"
#include "Commands.h"
#include "sim/trace/Timeline.h"

namespace dxesim::tool {

struct SessionOptions {
  std::string storePath;
  std::string scenarioPath;  // empty: the usual platform
  std::string tracePath;     // empty: no trace file
  std::string logPath;       // empty: no log file
  std::string timelinePath;  // empty: no timeline
  TimelineBoots timelineBoots;
  int verbosity = 0;  // -v 1: the readable log; -vv 2: with every port access
  bool noCreate = false;  // a missing store file is an error, not an empty store
  bool wait = false;      // wait for a store that another process holds
  std::string driverPath;
  bool trapByFaulting = false;
  uint32_t boots = 1;
  bool untilQuiet = false;
  uint32_t maxBoots = 10;
};

// Runs with at most this many boots print a line for each boot (without -v;
// the readable log has its own end line per boot). Longer runs show progress
// on a terminal and the summary line at the end.
constexpr uint32_t kPerBootLinesUpTo = 10;
// Most boots of one run (--boots, --max-boots): the boot number's range.
constexpr uint32_t kMostBoots = UINT32_MAX;

// Runs the boots and returns dxesim's exit status for the last one. Input
// problems throw UsageError before anything runs.
int RunSession(const SessionOptions &options, const ToolOptions &tool);

// The options that choose the driver image and how a PE image is trapped
// (--driver, --trap-by-faulting), for a command that boots.
void AddDriverOptions(CLI::App &command, SessionOptions &options);

// A timeline past this size gets a warning: viewers load such files slowly.
constexpr uint64_t kTimelineWarningBytes = 100'000'000;

// --timeline-boots: "A-B", "A" (that boot) or "A-" (from A on), boots from 1.
TimelineBoots ParseTimelineBoots(const std::string &text);

}  // namespace dxesim::tool
