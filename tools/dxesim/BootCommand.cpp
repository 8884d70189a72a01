/*
 * Declares the "boot" subcommand and ties its options to a SessionOptions object that the parser
 * fills. Parsing starts no boot: the callback stores a closure in run, and calling that closure
 * later checks the remaining options and enters RunSession.
 */
#include <memory>

#include "BootSession.h"
#include "Commands.h"

namespace dxesim::tool {

// The callback and the closure hold run and tool by reference, so both must outlive the parsing,
// and tool the session as well.
void AddBootCommand(CLI::App &app, const ToolOptions &tool, CommandRun &run) {
  CLI::App *boot = app.add_subcommand(
      "boot",
      "Boot the driver on a variable store, boot after boot.\n"
      "Exit status: 0 the last boot completed, 10 it ended in a reset, 11 in a halt, 12 in a hang, 13 the driver crashed, "
      "14 a file could not be written once boots had run; 2 bad arguments or input files; 1 the model itself failed.");
  // Shared because the parser writes into it after this function has returned; the lambdas' copies
  // keep it alive.
  auto options = std::make_shared<SessionOptions>();
  boot->add_option("--store", options->storePath, "store file (JSON); a missing file starts an empty store, with a note")
      ->type_name("FILE")
      ->required();
  boot->add_flag("--no-create", options->noCreate, "a missing store file is an error");
  boot->add_flag("--wait", options->wait, "wait while another process uses the store (default: exit with status 2)");
  boot->add_option("--scenario", options->scenarioPath, "scenario file (JSON): modules, machine state, faults")
      ->type_name("FILE");
  boot->add_option("--trace", options->tracePath, "write the trace here (JSON Lines)")
      ->type_name("FILE");
  boot->add_option("--log", options->logPath, "write the readable log here")
      ->type_name("FILE");
  boot->add_option("--timeline", options->timelinePath,
                   "write the boots as a timeline here (trace-event JSON for Perfetto or chrome://tracing)")
      ->type_name("FILE");
  // Bound to no variable, as its text still needs ParseTimelineBoots. needs() looks --timeline up
  // by name, so that option has to be added first.
  auto *timelineBoots = boot->add_option("--timeline-boots", "draw only boots A to B in the timeline (A-B, A or A-)")
                            ->type_name("A-B")
                            ->needs("--timeline");
  // An integer flag counts its uses: -v gives 1 and -vv gives 2.
  boot->add_flag("--verbose,-v", options->verbosity,
                 "print the readable log; -vv also every port access, a marker frame's bytes among them");
  AddDriverOptions(*boot, *options);
  auto *boots = boot->add_option("--boots", options->boots, "number of boots (default 1)")
                    ->type_name("N")
                    ->transform(NumberIn(1, kMostBoots));
  auto *quiet =
      boot->add_flag("--until-quiet", options->untilQuiet, "boot until a boot completes without a reset");
  boot->add_option("--max-boots", options->maxBoots, "most boots for --until-quiet (default 10)")
      ->type_name("N")
      ->transform(NumberIn(1, kMostBoots))
      ->needs(quiet);
  boots->excludes(quiet);
  boot->callback([&run, &tool, options, timelineBoots] {
    // Copied out as text, so the closure does not depend on the option object.
    const std::string keep = timelineBoots->count() > 0 ? timelineBoots->as<std::string>() : "";
    run = [&tool, options, keep] {
      if (!keep.empty()) options->timelineBoots = ParseTimelineBoots(keep);
      if (tool.quiet && options->verbosity > 0) throw UsageError("--quiet and --verbose exclude each other");
      return RunSession(*options, tool);
    };
  });
}

}  // namespace dxesim::tool
