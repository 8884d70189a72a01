// Runs the dxesim binary as a user does, through the shell: its exit status
// and what it printed on both streams.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace dxesim::test {

struct ToolResult {
  int status;  // the exit status, or -1 when dxesim did not exit (killed by a signal)
  std::string output;
};

inline ToolResult RunDxesim(const std::string &binary, const std::string &arguments) {
  const std::string command = binary + " " + arguments + " 2>&1";
  FILE *pipe = popen(command.c_str(), "r");
  ToolResult result{-1, ""};
  if (pipe == nullptr) return result;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  const int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace dxesim::test
