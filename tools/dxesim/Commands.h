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

void AddBootCommand(CLI::App &app, CommandRun &run);
void AddDemoCommand(CLI::App &app, CommandRun &run);
void AddVarCommand(CLI::App &app, CommandRun &run);

}  // namespace dxesim::tool
