#include "ArgumentErrors.h"

#include <algorithm>
#include <sstream>
#include <vector>

namespace dxesim::tool {

namespace {

size_t EditDistance(const std::string &a, const std::string &b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); j++) row[j] = j;
  for (size_t i = 1; i <= a.size(); i++) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); j++) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The command the arguments reached: the last subcommand parsed.
CLI::App *Reached(CLI::App &app) {
  CLI::App *command = &app;
  for (;;) {
    const std::vector<CLI::App *> parsed = command->get_subcommands();
    if (parsed.empty()) return command;
    command = parsed.front();
  }
}

std::string CommandName(const CLI::App *command) {
  std::string name;
  // The top app's name is the message's own prefix.
  for (const CLI::App *at = command; at->get_parent() != nullptr; at = at->get_parent()) {
    name = at->get_name() + (name.empty() ? "" : " ") + name;
  }
  return name;
}

// The options a command takes, its own and those of the commands above it
// (--quiet and --color fall through to the top).
std::vector<std::string> OptionNames(const CLI::App *command) {
  std::vector<std::string> names;
  for (const CLI::App *at = command; at != nullptr; at = at->get_parent()) {
    for (const CLI::Option *option : at->get_options()) {
      for (const std::string &name : option->get_lnames()) names.push_back("--" + name);
    }
  }
  return names;
}

}  // namespace

std::string Nearest(const std::string &given, const std::vector<std::string> &names) {
  std::string best;
  size_t bestDistance = std::max<size_t>(2, given.size() / 3) + 1;
  for (const std::string &name : names) {
    const size_t distance = EditDistance(given, name);
    if (distance < bestDistance) best = name, bestDistance = distance;
  }
  return best;
}

namespace {

// "unknown command bot; did you mean boot?" for a command that takes
// commands and was given none it knows.
std::string NoSuchCommand(CLI::App *command) {
  std::vector<std::string> names;
  for (const CLI::App *sub : command->get_subcommands({})) names.push_back(sub->get_name());
  const std::string name = CommandName(command);
  // What the parser did not take is kept by the command or by one above it.
  const CLI::App *root = command;
  while (root->get_parent() != nullptr) root = root->get_parent();
  std::string given;
  for (const std::string &word : root->remaining(true)) {
    if (!word.starts_with("-")) {
      given = word;
      break;
    }
  }
  std::string text = name.empty() ? "" : name + ": ";
  if (given.empty()) return text + "a command is needed (" + CLI::detail::join(names, ", ") + ")";
  text += "unknown command " + given;
  const std::string nearest = Nearest(given, names);
  return text + (nearest.empty() ? " (the commands: " + CLI::detail::join(names, ", ") + ")"
                                 : "; did you mean " + nearest + "?");
}

}  // namespace

std::string ArgumentErrorText(CLI::App &app, const CLI::ParseError &error) {
  CLI::App *command = Reached(app);
  if (dynamic_cast<const CLI::RequiredError *>(&error) != nullptr && !command->get_subcommands({}).empty() &&
      std::string(error.what()).find("subcommand") != std::string::npos) {
    return NoSuchCommand(command);
  }
  if (dynamic_cast<const CLI::ExtrasError *>(&error) == nullptr) return error.what();
  // The parser lists what it did not take after a colon, last first.
  std::string listed = error.what();
  listed = listed.substr(listed.find(':') == std::string::npos ? 0 : listed.find(':') + 1);
  std::istringstream words(listed);
  std::vector<std::string> extras;
  for (std::string word; words >> word;) extras.push_back(word);
  std::reverse(extras.begin(), extras.end());
  const auto option = std::find_if(extras.begin(), extras.end(), [](const std::string &w) { return w.starts_with("-"); });
  const std::string name = CommandName(command);
  std::string text = name.empty() ? "" : name + ": ";
  std::string nearest;
  if (option != extras.end()) {
    const std::string given = option->substr(0, option->find('='));
    text += "unknown option " + given;
    nearest = Nearest(given, OptionNames(command));
  } else {
    text += "unexpected argument \"" + (extras.empty() ? std::string() : extras.front()) + "\"";
    std::vector<std::string> commands;
    for (const CLI::App *sub : command->get_subcommands({})) commands.push_back(sub->get_name());
    if (!extras.empty() && !commands.empty()) nearest = Nearest(extras.front(), commands);
  }
  if (!nearest.empty()) text += "; did you mean " + nearest + "?";
  return text;
}

}  // namespace dxesim::tool
