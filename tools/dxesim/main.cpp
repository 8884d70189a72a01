// dxesim: boots the driver in the platform model.
#include <csignal>
#include <functional>
#include <iostream>

#include "ArgumentErrors.h"
#include "OutputFile.h"
#include "sim/firmware/StoreFile.h"

#include "sim/runner/BootRunner.h"
#include "Commands.h"
#include "sim/image/DriverImage.h"
#include "sim/firmware/VariableStore.h"

int main(int argc, char **argv) {
  using namespace dxesim;
  using namespace dxesim::tool;
  // A file-size limit makes the write fail (EFBIG), reported and cleaned up,
  // instead of killing dxesim halfway through it.
  std::signal(SIGXFSZ, SIG_IGN);
  CLI::App app("dxesim: the driver's host platform model", "dxesim");
  app.require_subcommand(1);
  // --quiet and --color may also follow the command's name.
  app.fallthrough();
  ToolOptions tool;
  app.set_version_flag("--version", [] {
    return std::string("dxesim " DXESIM_VERSION "\ndriver image: ") + DriverImage::DefaultPath();
  });
  app.add_flag("--quiet,-q", tool.quiet, "print errors only: no notes, per-boot lines, progress or summary");
  app.add_option("--color", tool.colour,
                 "colour the readable log and the summary: auto (on a terminal, unless NO_COLOR is set or "
                 "TERM=dumb), always or never")
      ->check(CLI::IsMember({"auto", "always", "never"}))
      ->type_name("WHEN");
  CommandRun run;
  AddBootCommand(app, tool, run);
  AddDemoCommand(app, tool, run);
  AddVarCommand(app, tool, run);
  AddDebugCommand(app, tool, run);
  // Every command's help ends the same way, the var commands' too.
  std::function<void(CLI::App &)> addFooter = [&](CLI::App &parent) {
    for (CLI::App *command : parent.get_subcommands({})) {
      command->footer("Also --quiet and --color=WHEN (dxesim --help), before or after the command's name.");
      addFooter(*command);
    }
  };
  addFooter(app);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp &e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion &e) {
    return app.exit(e);
  } catch (const CLI::ParseError &e) {
    std::cerr << "dxesim: " << ArgumentErrorText(app, e) << "\n(run with --help for the options)\n";
    return kExitUsage;
  } catch (const UsageError &e) {
    // A command's own check of its arguments, made while they are parsed.
    std::cerr << "dxesim: " << e.what() << "\n(run with --help for the options)\n";
    return kExitUsage;
  }
  // The error's kind is the exit status.
  auto fail = [](const std::exception &e, int status) {
    std::cerr << "dxesim: " << e.what() << '\n';
    return status;
  };
  try {
    return run ? run() : kExitUsage;
  } catch (const UsageError &e) {
    return fail(e, kExitUsage);
  } catch (const StoreError &e) {
    return fail(e, kExitUsage);
  } catch (const StoreBusy &e) {
    return fail(e, kExitUsage);
  } catch (const WriteFailure &e) {
    return fail(e, kExitWriteFailed);
  } catch (const StoreWriteError &e) {
    return fail(e, kExitWriteFailed);
  } catch (const std::exception &e) {
    return fail(e, kExitModelFailure);
  }
}
