// `dxesim debug -- COMMAND ...`: the command run under gdb with dxesim's gdb
// extension (tools/gdb/dxesim.py) loaded, so the driver image's functions
// and lines can be broken on by name in every boot.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "sim/runner/BootRunner.h"
#include "Commands.h"

namespace dxesim::tool {

namespace {

struct DebugOptions {
  std::string gdb = "gdb";
  bool batch = false;
  std::vector<std::string> commandFiles;
  std::vector<std::string> commands;
  std::vector<std::string> dxesimArguments;
};

std::string ExtensionPath() {
  if (const char *env = std::getenv("DXESIM_GDB_EXTENSION"); env != nullptr && *env != '\0') return env;
  return DXESIM_GDB_EXTENSION;
}

int RunDebugger(const DebugOptions &options) {
  const std::string extension = ExtensionPath();
  if (!std::filesystem::is_regular_file(extension)) {
    throw UsageError("the gdb extension " + extension + " is not there (DXESIM_GDB_EXTENSION names another)");
  }
  std::error_code error;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", error).string();
  if (error) throw std::runtime_error("cannot find dxesim's own file: " + error.message());

  std::vector<std::string> argv = {options.gdb, "-q"};
  if (options.batch) argv.insert(argv.end(), {"-batch", "-nx"});
  argv.insert(argv.end(), {"-ex", "source " + extension});
  for (const std::string &file : options.commandFiles) argv.insert(argv.end(), {"-x", file});
  for (const std::string &command : options.commands) argv.insert(argv.end(), {"-ex", command});
  if (options.batch) argv.insert(argv.end(), {"-ex", "dxesim exit"});
  argv.insert(argv.end(), {"--args", self});
  argv.insert(argv.end(), options.dxesimArguments.begin(), options.dxesimArguments.end());

  std::vector<char *> pointers;
  for (std::string &argument : argv) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  // Under gdb the image's code stays as it ships apart from the two-byte
  // UD2s: no trap gates, whose jumps and stubs gdb would step into and
  // could not unwind. A DXESIM_TRAP the user set is kept.
  setenv("DXESIM_TRAP", "patch", 0);
  std::cout.flush();
  execvp(pointers[0], pointers.data());
  std::cerr << "dxesim: cannot run " << options.gdb << " (" << std::strerror(errno)
            << "); install Debian's gdb package or name it with --gdb\n";
  return kExitModelFailure;
}

}  // namespace

void AddDebugCommand(CLI::App &app, const ToolOptions &, CommandRun &run) {
  CLI::App *debug = app.add_subcommand(
      "debug",
      "Run a dxesim command under gdb with dxesim's gdb extension: the driver image's functions and lines "
      "can be broken on in every boot (docs/debugging.md), e.g. dxesim debug boot --store s.json.\n"
      "Exit status: gdb's; with --batch, that of the dxesim command (1 when it did not end).");
  auto options = std::make_shared<DebugOptions>();
  debug->add_option("--gdb", options->gdb, "the gdb to run (default: gdb on the PATH)")->type_name("PROGRAM");
  debug->add_flag("--batch", options->batch,
                  "run the command files and commands, then quit with the dxesim command's exit status");
  debug->add_option("-x", options->commandFiles, "a gdb command file to run (repeatable)")
      ->type_name("FILE")
      ->allow_extra_args(false);
  debug->add_option("--ex", options->commands, "a gdb command to run (repeatable)")
      ->type_name("COMMAND")
      ->allow_extra_args(false);
  // Everything from the first argument that is not one of these is the dxesim command.
  debug->prefix_command();
  debug->fallthrough(false);
  debug->callback([&run, options, debug] {
    options->dxesimArguments = debug->remaining();
    if (options->dxesimArguments.empty()) throw UsageError("debug: no dxesim command to run (dxesim debug boot ...)");
    run = [options] { return RunDebugger(*options); };
  });
}

}  // namespace dxesim::tool
