// The argument parser's refusals in dxesim's own words: an unknown option or
// command is named, with the nearest one the command takes.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

namespace dxesim::tool {

// The message for a parse error of `app` (parsed as far as it went), without
// the "dxesim: " prefix.
std::string ArgumentErrorText(CLI::App &app, const CLI::ParseError &error);

// The name among `names` nearest `given` by edit distance, or "" when none
// is near enough to be a slip of the keys.
std::string Nearest(const std::string &given, const std::vector<std::string> &names);

}  // namespace dxesim::tool
