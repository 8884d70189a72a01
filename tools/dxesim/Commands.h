// The dxesim subcommands. Each Add*Command registers its options on the app
// and sets `run` to what the command does once the arguments are parsed.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

#include <CLI/CLI.hpp>

namespace dxesim::tool {

using CommandRun = std::function<int()>;

// Bad arguments or bad input files: the message names the file or argument
// and what was expected; dxesim exits with status 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The options every command takes, before or after the command's name.
struct ToolOptions {
  bool quiet = false;            // errors only: no notes, per-boot lines, progress or summary
  std::string colour = "auto";   // "auto", "always" or "never"
};

// Whether text for the stream `fd` is coloured: --color=always and never
// decide; auto colours a terminal, unless NO_COLOR is set (to anything but
// "") or TERM is "dumb".
bool UseColour(const ToolOptions &tool, int fd);

// A remark for the person at the terminal, on standard error; --quiet drops it.
void Note(const ToolOptions &tool, const std::string &text);

void AddBootCommand(CLI::App &app, const ToolOptions &tool, CommandRun &run);
void AddDemoCommand(CLI::App &app, const ToolOptions &tool, CommandRun &run);
void AddVarCommand(CLI::App &app, const ToolOptions &tool, CommandRun &run);
void AddDebugCommand(CLI::App &app, const ToolOptions &tool, CommandRun &run);

}  // namespace dxesim::tool
