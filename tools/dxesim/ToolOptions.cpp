#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "Commands.h"

namespace dxesim::tool {

bool UseColour(const ToolOptions &tool, int fd) {
  if (tool.colour == "always") return true;
  if (tool.colour == "never") return false;
  const char *noColour = std::getenv("NO_COLOR");
  if (noColour != nullptr && *noColour != '\0') return false;
  const char *term = std::getenv("TERM");
  if (term != nullptr && std::string_view(term) == "dumb") return false;
  return isatty(fd) != 0;
}

void Note(const ToolOptions &tool, const std::string &text) {
  if (!tool.quiet) std::cerr << "dxesim: " << text << '\n';
}

}  // namespace dxesim::tool
