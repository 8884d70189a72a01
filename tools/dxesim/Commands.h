// The dxesim subcommands. Each Add*Command registers its options on the app
// and sets `run` to what the command does once the arguments are parsed.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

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

// A number option's check (CLI11 `->transform`): the text is read with the
// model's one number syntax (sim/trace/Numbers.h) and range, then handed on
// as plain decimal to the option's typed value, so that CLI11's own reading
// (which takes "010" as octal) never sees what the user wrote. A refusal is
// "--boots: \"010\" has a leading zero: ...", exit status 2.
CLI::Validator NumberIn(uint64_t min, uint64_t max);

// The same reading for a number inside an argument ("OFFSET=VALUE", "A-B");
// a refusal is UsageError "WHAT: why".
uint64_t NumberArgument(std::string_view text, const std::string &what, uint64_t min, uint64_t max);

void AddBootCommand(CLI::App &app, const ToolOptions &tool, CommandRun &run);
void AddDemoCommand(CLI::App &app, const ToolOptions &tool, CommandRun &run);
void AddVarCommand(CLI::App &app, const ToolOptions &tool, CommandRun &run);
void AddDebugCommand(CLI::App &app, const ToolOptions &tool, CommandRun &run);

}  // namespace dxesim::tool
