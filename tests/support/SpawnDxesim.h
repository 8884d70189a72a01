// Starts the dxesim binary as a child process with its output streams sent to
// /dev/null, for tests that watch the process itself (its memory, its exit,
// what it leaves behind when killed) rather than what it prints.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char **environ;

namespace dxesim::test {

enum class Stderr { Kept, Discarded };

// The child's pid (-1 when it could not be started); standard output always
// goes to /dev/null, standard error too with Stderr::Discarded.
inline pid_t SpawnDxesim(const std::vector<std::string> &arguments, Stderr stderrStream = Stderr::Discarded) {
  const std::string binary = DXESIM_BINARY;
  std::vector<char *> argv;
  argv.push_back(const_cast<char *>(binary.c_str()));
  for (const std::string &argument : arguments) argv.push_back(const_cast<char *>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (stderrStream == Stderr::Discarded) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  if (posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

}  // namespace dxesim::test
