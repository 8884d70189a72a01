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
#include "Interruption.h"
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

// What a run reads before its first boot, every part of it checked.
struct SessionInputs {
  Scenario scenario;
  VariableStore store;
  ImageOptions imageOptions;
};

// The files a run writes besides the store, opened before the first boot so
// that a path that cannot be written is found out before anything runs.
struct SessionOutputs {
  std::unique_ptr<OutputFile> trace, log, timelineOutput;
  std::unique_ptr<TimelineFile> timeline;
  // dxesim's own lines: standard output, unless an output file is written there.
  std::FILE *human = stdout;
  bool outputOnStdout = false;

  // At a boot's edge: whole records go out in chunks, never cut.
  void AtBootEdge() {
    for (OutputFile *file : {trace.get(), log.get(), timelineOutput.get()}) {
      if (file != nullptr) file->AtRecordEdge();
    }
  }
  void Flush() {
    for (OutputFile *file : {trace.get(), log.get(), timelineOutput.get()}) {
      if (file != nullptr) file->Flush();
    }
  }
};

// No two outputs, nor an output and the store, may name one file.
void CheckOutputPaths(const SessionOptions &options, SessionOutputs &outputs) {
  std::vector<NamedPath> paths = {{"--store", FollowLinks(options.storePath)}};
  if (!options.tracePath.empty()) paths.push_back({"--trace", options.tracePath});
  if (!options.logPath.empty()) paths.push_back({"--log", options.logPath});
  if (!options.timelinePath.empty()) paths.push_back({"--timeline", options.timelinePath});
  if (options.verbosity > 0) paths.push_back({"-v", "-"});
  CheckDistinctPaths(paths);
  for (const NamedPath &named : paths) {
    outputs.outputOnStdout = outputs.outputOnStdout || (named.path == "-" && named.option != "-v");
  }
  if (outputs.outputOnStdout) outputs.human = stderr;
}

// Takes the store's lock, clears what dead runs left beside it, and reads the
// scenario, the store and the image's header. Throws UsageError.
void OpenInputs(const SessionOptions &options, const ToolOptions &tool, StoreFile &storeFile,
                Interruption &interruption, SessionInputs &inputs) {
  try {
    storeFile.Lock(options.wait);
    interruption.KnowLock(storeFile.LockPath());
    if (const size_t removed = storeFile.ClearLeftovers()) {
      Note(tool, "removed " + std::to_string(removed) + " temporary " + (removed == 1 ? "file" : "files") +
                     " that ended processes left beside " + options.storePath);
    }
    if (!options.scenarioPath.empty()) inputs.scenario = Scenario::FromFile(options.scenarioPath);
    inputs.imageOptions.trapPath = options.trapByFaulting ? TrapPath::Fault : TrapPathFromEnvironment();
    const std::string missingSymbols = DriverImage::Check(options.driverPath, inputs.imageOptions);
    if (!missingSymbols.empty() && !inputs.scenario.ImageVariableKeys().empty()) {
      throw UsageError(options.scenarioPath + ": key '" + inputs.scenario.ImageVariableKeys().front() +
                       "': writing the module settings into the image needs its symbols: " + missingSymbols);
    }
    CheckStorePath(options, tool);
    inputs.store = storeFile.Load();
  } catch (const ScenarioError &e) {
    throw UsageError(e.what());
  } catch (const StoreError &e) {
    throw UsageError(e.what());
  } catch (const ImageFault &e) {
    throw UsageError(e.what());
  } catch (const TrapPathError &e) {
    throw UsageError(e.what());
  } catch (const StoreBusy &e) {
    if (Interruption::Signal() != 0) throw;
    throw UsageError(std::string(e.what()) + " (--wait waits for it)");
  }
}

void OpenOutputs(const SessionOptions &options, SessionOutputs &outputs) {
  if (!options.tracePath.empty()) outputs.trace = std::make_unique<OutputFile>(options.tracePath, "trace");
  if (!options.logPath.empty()) outputs.log = std::make_unique<OutputFile>(options.logPath, "log");
  if (!options.timelinePath.empty()) {
    outputs.timelineOutput = std::make_unique<OutputFile>(options.timelinePath, "timeline");
    outputs.timeline = std::make_unique<TimelineFile>(outputs.timelineOutput->Stream(), options.timelineBoots);
  }
}

uint64_t PlannedBoots(const SessionOptions &options) { return options.untilQuiet ? options.maxBoots : options.boots; }

// Boots until the plan is done, --until-quiet sees a quiet boot, or a signal
// asks the run to stop; each boot's records are written as it ends. Returns
// how the last boot ended.
BootEnd RunBoots(const SessionOptions &options, const ToolOptions &tool, StoreFile &storeFile, SessionInputs &inputs,
                 SessionOutputs &outputs, RunReport &report) {
  const uint64_t planned = PlannedBoots(options);
  const bool logColour = options.verbosity > 0 && UseColour(tool, STDOUT_FILENO);
  const bool perBootLines = !tool.quiet && options.verbosity == 0 && planned <= kPerBootLinesUpTo;
  // The file gets the readable log at least; -vv puts the port bytes in both.
  const int verbosity = std::max(options.verbosity, kLogNormal);
  ReadableLog fileLog(false, verbosity), terminalLog(logColour, verbosity);
  fileLog.Know(inputs.store);
  terminalLog.Know(inputs.store);
  Trace records;
  records.SetClock(MachineTscClock);
  BootRunner runner(inputs.store, inputs.scenario, records);
  runner.driverPath = options.driverPath;
  runner.imageOptions = inputs.imageOptions;
  bool timelineWarned = false;
  runner.afterBoot = [&](const BootOutcome &outcome) {
    // Only a boot that changed the store writes it.
    try {
      storeFile.ReplaceIfChanged(inputs.store);
    } catch (const StoreWriteError &e) {
      throw WriteFailure(std::string(e.what()) + " (boot " + std::to_string(outcome.boot) + " was not saved)");
    }
    if (outputs.trace) records.WriteJsonLines(outputs.trace->Stream());
    if (outputs.log) fileLog.Render(records, outputs.log->Stream());
    if (options.verbosity > 0) terminalLog.Render(records, std::cout), std::cout.flush();
    if (outputs.timeline) {
      outputs.timeline->Add(records);
      if (!timelineWarned && outputs.timeline->BytesWritten() > kTimelineWarningBytes) {
        timelineWarned = true;
        report.Finish();
        Note(tool, "warning: the timeline " + options.timelinePath +
                       " has passed 100 MB; viewers open files this large slowly; --timeline-boots A-B keeps a "
                       "range of boots");
      }
    }
    outputs.AtBootEdge();
    report.Count(outcome.end.reason);
    if (perBootLines) {
      report.Finish();
      std::fprintf(outputs.human, "%s\n", BootLine(outcome, records).c_str());
      std::fflush(outputs.human);
    }
    // Each boot's records are written out; memory stays bounded over many boots.
    records.Clear();
  };
  // Only what the summary and the next boot need is kept.
  BootEnd last;
  for (uint64_t boot = 1; boot <= planned && Interruption::Signal() == 0; boot++) {
    last = runner.RunBoot().end;
    // Only a reset leads to another boot; a halt, a hang or a crash stays where it is.
    if (options.untilQuiet && last.reason != EndReason::Reset) break;
  }
  return last;
}

// The summary line, and why the run stopped where it did.
void Report(const SessionOptions &options, const ToolOptions &tool, const SessionOutputs &outputs, RunReport &report,
            const BootEnd &last) {
  report.Finish();
  if (!tool.quiet) {
    const std::string summary = report.Summary();
    if (UseColour(tool, fileno(outputs.human))) {
      fmt::print(outputs.human, fmt::emphasis::bold, "{}", summary);
      fmt::print(outputs.human, "\n");
    } else {
      fmt::print(outputs.human, "{}\n", summary);
    }
    std::fflush(outputs.human);
  }
  if (Interruption::Signal() != 0) {
    Note(tool, std::string("stopped by ") + Interruption::SignalName() + " after boot " +
                   std::to_string(report.Boots()) + "; every file written is whole");
  } else if (options.untilQuiet && last.reason == EndReason::Reset) {
    Note(tool, "no quiet boot within " + std::to_string(options.maxBoots) + " boots");
  }
}

}  // namespace

int RunSession(const SessionOptions &options, const ToolOptions &tool) {
  // Everything is checked before the first boot: a bad argument or file runs
  // nothing and writes nothing.
  SessionOutputs outputs;
  CheckOutputPaths(options, outputs);
  Interruption interruption;
  StoreFile storeFile(options.storePath);
  SessionInputs inputs;
  try {
    OpenInputs(options, tool, storeFile, interruption, inputs);
  } catch (const StoreBusy &) {
    Note(tool, std::string("stopped by ") + Interruption::SignalName() + " while waiting for the store");
    return Interruption::ExitStatus();
  }
  OpenOutputs(options, outputs);
  // Progress would tear the log apart when both go to the terminal.
  const bool progress = !tool.quiet && isatty(STDERR_FILENO) &&
                        !((outputs.outputOnStdout || options.verbosity > 0) && isatty(STDOUT_FILENO));
  RunReport report(progress, PlannedBoots(options), options.untilQuiet);
  const BootEnd last = RunBoots(options, tool, storeFile, inputs, outputs, report);
  if (outputs.timeline) outputs.timeline->Finish();
  outputs.Flush();
  Report(options, tool, outputs, report, last);
  return Interruption::Signal() != 0 ? Interruption::ExitStatus() : ExitStatusFor(last);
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
