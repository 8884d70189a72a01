#include "BootSession.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <iostream>

#include <fmt/color.h>

#include "Commands.h"
#include "sim/runner/DriverImage.h"
#include "sim/runner/PeImage.h"
#include "sim/trace/LogRenderer.h"
#include "sim/trace/ReadableLog.h"
#include "RunReport.h"
#include "sim/runner/Scenario.h"
#include "sim/trace/Text.h"
#include "sim/machine/Machine.h"
#include "sim/trace/Timeline.h"
#include "sim/firmware/VariableStore.h"

namespace dxesim::tool {

namespace {

// A boot's line without -v: the readable log's end line for it, and what the
// entry point returned.
std::string BootLine(const BootOutcome &outcome, const Trace &records) {
  std::string line = "boot " + std::to_string(outcome.boot) + " ended: " + outcome.end.reason;
  for (const TraceRecord &r : records.Records()) {
    if (r.Is("boot_end")) line = RenderRecord(r);
  }
  line += outcome.entryStatus ? "; the entry point returned " + StatusName(*outcome.entryStatus)
                              : "; the entry point did not return";
  return line;
}

// A store path that names nothing starts an empty store: say so, since it is
// as likely a typing slip as a new store.
void CheckStorePath(const SessionOptions &options, const ToolOptions &tool) {
  std::error_code error;
  if (std::filesystem::exists(options.storePath, error)) return;
  if (options.noCreate) throw UsageError(options.storePath + ": no such store file (--no-create)");
  Note(tool, options.storePath + ": no such store file; starting an empty store, written after the first boot");
}

}  // namespace

int RunSession(const SessionOptions &options, const ToolOptions &tool) {
  // Everything is checked before the first boot: a bad file runs nothing.
  Scenario scenario;
  if (!options.scenarioPath.empty()) {
    try {
      scenario = Scenario::FromFile(options.scenarioPath);
    } catch (const ScenarioError &e) {
      throw UsageError(e.what());
    }
  }
  CheckStorePath(options, tool);
  VariableStore store;
  try {
    store = VariableStore::Load(options.storePath);
  } catch (const StoreError &e) {
    throw UsageError(e.what());
  }
  ImageOptions imageOptions;
  imageOptions.trapByFaulting = options.trapByFaulting;
  try {
    DriverImage::Check(options.driverPath, imageOptions);
  } catch (const ImageFault &e) {
    throw UsageError(e.what());
  }
  std::ofstream trace;
  if (!options.tracePath.empty()) {
    trace.open(options.tracePath, std::ios::trunc);
    if (!trace) throw UsageError(options.tracePath + ": cannot write the trace file");
  }
  std::ofstream log;
  if (!options.logPath.empty()) {
    log.open(options.logPath, std::ios::trunc);
    if (!log) throw UsageError(options.logPath + ": cannot write the log file");
  }

  // Opened now, so that a path that cannot be written is found out before
  // the boots run; each boot is written out as it ends.
  std::unique_ptr<TimelineFile> timeline;
  if (!options.timelinePath.empty()) {
    try {
      timeline = std::make_unique<TimelineFile>(options.timelinePath, options.timelineBoots);
    } catch (const std::runtime_error &) {
      throw UsageError(options.timelinePath + ": cannot write the timeline file");
    }
  }
  bool timelineWarned = false;

  const bool logColour = options.verbosity > 0 && UseColour(tool, STDOUT_FILENO);
  const uint32_t planned = options.untilQuiet ? options.maxBoots : options.boots;
  const bool perBootLines = !tool.quiet && !options.verbosity > 0 && planned <= kPerBootLinesUpTo;
  // Progress would tear the log apart when both go to the terminal.
  const bool progress = !tool.quiet && isatty(STDERR_FILENO) && !(options.verbosity > 0 && isatty(STDOUT_FILENO));
  RunReport report(progress, planned, options.untilQuiet);
  // The file gets the readable log at least; -vv puts the port bytes in both.
  const int verbosity = std::max(options.verbosity, kLogNormal);
  ReadableLog fileLog(false, verbosity), terminalLog(logColour, verbosity);
  fileLog.Know(store);
  terminalLog.Know(store);
  Trace records;
  records.SetClock(MachineTscClock);
  BootRunner runner(store, scenario, records);
  runner.driverPath = options.driverPath;
  runner.imageOptions = imageOptions;
  std::string saved;
  runner.afterBoot = [&](const BootOutcome &outcome) {
    // A boot that changed nothing leaves the file as it is.
    std::string text = store.ToJsonText();
    if (text != saved) store.Save(options.storePath), saved = std::move(text);
    if (trace) trace.flush(), records.WriteJsonLines(trace), trace.flush();
    if (log) fileLog.Render(records, log), log.flush();
    if (options.verbosity > 0) terminalLog.Render(records, std::cout);
    if (timeline) {
      timeline->Add(records);
      if (!timelineWarned && timeline->BytesWritten() > kTimelineWarningBytes) {
        timelineWarned = true;
        report.Finish();
        Note(tool, "warning: the timeline " + options.timelinePath +
                       " has passed 100 MB; viewers open files this large slowly; --timeline-boots A-B keeps a "
                       "range of boots");
      }
    }
    report.Count(outcome.end.reason);
    if (perBootLines) report.Finish(), std::cout << BootLine(outcome, records) << std::endl;
    // Each boot's records are written out; memory stays bounded over many boots.
    records.Clear();
  };
  std::vector<BootOutcome> outcomes =
      options.untilQuiet ? runner.RunUntilQuiet(options.maxBoots) : runner.Run(options.boots);
  report.Finish();
  if (timeline) timeline->Finish();
  if (!tool.quiet) {
    const std::string summary = report.Summary();
    if (UseColour(tool, STDOUT_FILENO)) {
      fmt::print(fmt::emphasis::bold, "{}", summary);
      fmt::print("\n");
    } else {
      fmt::print("{}\n", summary);
    }
    std::fflush(stdout);
  }
  if (options.untilQuiet && outcomes.back().end.reason == "reset") {
    Note(tool, "no quiet boot within " + std::to_string(options.maxBoots) + " boots");
  }
  return ExitStatusFor(outcomes.back().end);
}

TimelineBoots ParseTimelineBoots(const std::string &text) {
  const auto bad = [&] {
    return UsageError("--timeline-boots " + text + ": expected A-B, A or A-, boots from 1 (e.g. 5-8)");
  };
  const size_t dash = text.find('-');
  const auto boot = [&](const std::string &part) {
    const std::optional<uint64_t> number = ParseNumberText(part);
    if (!number || *number == 0 || *number > UINT32_MAX) throw bad();
    return uint32_t(*number);
  };
  TimelineBoots keep;
  keep.first = boot(text.substr(0, dash));
  if (dash == std::string::npos) {
    keep.last = keep.first;
  } else if (dash + 1 < text.size()) {
    keep.last = boot(text.substr(dash + 1));
  }
  if (keep.last < keep.first) throw bad();
  return keep;
}

}  // namespace dxesim::tool
