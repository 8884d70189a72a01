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
#include "OutputFile.h"
#include "sim/firmware/StoreFile.h"
#include "sim/image/DriverImage.h"
#include "sim/image/PeImage.h"
#include "sim/image/Traps.h"
#include "sim/trace/LogRenderer.h"
#include "sim/trace/ReadableLog.h"
#include "RunReport.h"
#include "sim/runner/Scenario.h"
#include "sim/trace/Numbers.h"
#include "sim/trace/Text.h"
#include "sim/machine/Machine.h"
#include "sim/trace/Timeline.h"
#include "sim/firmware/VariableStore.h"

namespace dxesim::tool {

namespace {

// A boot's line without -v: the readable log's end line for it, and what the
// entry point returned.
std::string BootLine(const BootOutcome &outcome, const Trace &records) {
  std::string line = "boot " + std::to_string(outcome.boot) + " ended: " + std::string(EndReasonName(outcome.end.reason));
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
  // Everything is checked before the first boot: a bad argument or file runs
  // nothing and writes nothing.
  std::vector<NamedPath> paths = {{"--store", FollowLinks(options.storePath)}};
  if (!options.tracePath.empty()) paths.push_back({"--trace", options.tracePath});
  if (!options.logPath.empty()) paths.push_back({"--log", options.logPath});
  if (!options.timelinePath.empty()) paths.push_back({"--timeline", options.timelinePath});
  if (options.verbosity > 0) paths.push_back({"-v", "-"});
  CheckDistinctPaths(paths);
  bool outputOnStdout = false;
  for (const NamedPath &named : paths) outputOnStdout = outputOnStdout || (named.path == "-" && named.option != "-v");
  // dxesim's own lines keep out of a file written to standard output.
  std::FILE *human = outputOnStdout ? stderr : stdout;

  StoreFile storeFile(options.storePath);
  Scenario scenario;
  VariableStore store;
  try {
    storeFile.Lock(options.wait);
    if (!options.scenarioPath.empty()) scenario = Scenario::FromFile(options.scenarioPath);
    CheckStorePath(options, tool);
    store = storeFile.Load();
  } catch (const ScenarioError &e) {
    throw UsageError(e.what());
  } catch (const StoreError &e) {
    throw UsageError(e.what());
  } catch (const StoreBusy &e) {
    throw UsageError(std::string(e.what()) + " (--wait waits for it)");
  }
  ImageOptions imageOptions;
  try {
    imageOptions.trapPath = options.trapByFaulting ? TrapPath::Fault : TrapPathFromEnvironment();
    DriverImage::Check(options.driverPath, imageOptions);
  } catch (const ImageFault &e) {
    throw UsageError(e.what());
  } catch (const TrapPathError &e) {
    throw UsageError(e.what());
  }
  // Opened now, so that a path that cannot be written is found out before
  // the boots run; each boot is written out as it ends.
  std::unique_ptr<OutputFile> trace, log, timelineOutput;
  if (!options.tracePath.empty()) trace = std::make_unique<OutputFile>(options.tracePath, "trace");
  if (!options.logPath.empty()) log = std::make_unique<OutputFile>(options.logPath, "log");
  std::unique_ptr<TimelineFile> timeline;
  if (!options.timelinePath.empty()) {
    timelineOutput = std::make_unique<OutputFile>(options.timelinePath, "timeline");
    timeline = std::make_unique<TimelineFile>(timelineOutput->Stream(), options.timelineBoots);
  }
  bool timelineWarned = false;

  const bool logColour = options.verbosity > 0 && UseColour(tool, STDOUT_FILENO);
  const uint32_t planned = options.untilQuiet ? options.maxBoots : options.boots;
  const bool perBootLines = !tool.quiet && !options.verbosity > 0 && planned <= kPerBootLinesUpTo;
  // Progress would tear the log apart when both go to the terminal.
  const bool progress = !tool.quiet && isatty(STDERR_FILENO) &&
                        !((outputOnStdout || options.verbosity > 0) && isatty(STDOUT_FILENO));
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
  runner.afterBoot = [&](const BootOutcome &outcome) {
    // Only a boot that changed the store writes it.
    try {
      storeFile.ReplaceIfChanged(store);
    } catch (const StoreWriteError &e) {
      throw WriteFailure(std::string(e.what()) + " (boot " + std::to_string(outcome.boot) + " was not saved)");
    }
    if (trace) records.WriteJsonLines(trace->Stream()), trace->Flush();
    if (log) fileLog.Render(records, log->Stream()), log->Flush();
    if (options.verbosity > 0) terminalLog.Render(records, std::cout), std::cout.flush();
    if (timeline) {
      timeline->Add(records);
      timelineOutput->Flush();
      if (!timelineWarned && timeline->BytesWritten() > kTimelineWarningBytes) {
        timelineWarned = true;
        report.Finish();
        Note(tool, "warning: the timeline " + options.timelinePath +
                       " has passed 100 MB; viewers open files this large slowly; --timeline-boots A-B keeps a "
                       "range of boots");
      }
    }
    report.Count(outcome.end.reason);
    if (perBootLines) report.Finish(), std::fprintf(human, "%s\n", BootLine(outcome, records).c_str()), std::fflush(human);
    // Each boot's records are written out; memory stays bounded over many boots.
    records.Clear();
  };
  // Only what the summary and the next boot need is kept.
  BootEnd last;
  for (uint32_t boot = 1; boot <= planned; boot++) {
    last = runner.RunBoot().end;
    // Only a reset leads to another boot; a halt, a hang or a crash stays where it is.
    if (options.untilQuiet && last.reason != EndReason::Reset) break;
  }
  report.Finish();
  if (timeline) timeline->Finish(), timelineOutput->Flush();
  if (!tool.quiet) {
    const std::string summary = report.Summary();
    if (UseColour(tool, fileno(human))) {
      fmt::print(human, fmt::emphasis::bold, "{}", summary);
      fmt::print(human, "\n");
    } else {
      fmt::print(human, "{}\n", summary);
    }
    std::fflush(human);
  }
  if (options.untilQuiet && last.reason == EndReason::Reset) {
    Note(tool, "no quiet boot within " + std::to_string(options.maxBoots) + " boots");
  }
  return ExitStatusFor(last);
}

TimelineBoots ParseTimelineBoots(const std::string &text) {
  const auto bad = [&] {
    return UsageError("--timeline-boots " + text + ": expected A-B, A or A-, boots from 1 (e.g. 5-8)");
  };
  const size_t dash = text.find('-');
  const auto boot = [&](const std::string &part) {
    const NumberReading number = ReadNumberText(part, 1, UINT32_MAX);
    if (!number.Ok()) {
      throw UsageError("--timeline-boots " + text + ": " + number.problem + " (expected A-B, A or A-, boots from 1)");
    }
    return uint32_t(number.value);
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

void AddDriverOptions(CLI::App &command, SessionOptions &options) {
  command
      .add_option("--driver", options.driverPath,
                  "driver image: the host shared object or the shipped PE32+ .efi, told apart by content (default: "
                  "the built host image)")
      ->type_name("FILE");
  command.add_flag("--trap-by-faulting", options.trapByFaulting,
                   "PE image: a signal per privileged instruction, no trap gates; RDTSC and CPUID fault through "
                   "the kernel's controls where offered");
}

}  // namespace dxesim::tool
