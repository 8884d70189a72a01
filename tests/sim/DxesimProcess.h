// Runs the dxesim binary as a user does, with standard output and standard
// error each on a pipe or on a terminal (a pseudo-terminal), so that tests
// see what a person at a terminal sees and what a script sees.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace dxesim::test {

struct DxesimRun {
  int status = -1;       // exit status, -1 when it did not exit
  std::string out;       // standard output when on a pipe
  std::string err;       // standard error when on a pipe
  std::string terminal;  // what reached the terminal, line feeds as "\r\n"
};

// `environment` is put before the command ("NO_COLOR=1 TERM=dumb"); NO_COLOR is
// unset and TERM is xterm unless it says otherwise.
inline DxesimRun RunDxesim(const std::string &arguments, bool stdoutOnTerminal = false, bool stderrOnTerminal = false,
                           const std::string &environment = "") {
  const std::string command =
      "exec env -u NO_COLOR TERM=xterm " + environment + " " + std::string(DXESIM_BINARY) + " " + arguments;
  int outPipe[2], errPipe[2], master = -1, slave = -1;
  if (pipe(outPipe) != 0 || pipe(errPipe) != 0) return {};
  const bool terminal = stdoutOnTerminal || stderrOnTerminal;
  if (terminal && openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    if (terminal) setsid(), ioctl(slave, TIOCSCTTY, 0);
    dup2(stdoutOnTerminal ? slave : outPipe[1], STDOUT_FILENO);
    dup2(stderrOnTerminal ? slave : errPipe[1], STDERR_FILENO);
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, STDIN_FILENO);
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  if (terminal) close(slave);
  DxesimRun run;
  struct Source {
    int fd;
    std::string *text;
  } sources[] = {{outPipe[0], &run.out}, {errPipe[0], &run.err}, {master, &run.terminal}};
  for (;;) {
    pollfd fds[3];
    nfds_t count = 0;
    Source *of[3];
    for (Source &source : sources) {
      if (source.fd < 0) continue;
      fds[count] = {source.fd, POLLIN, 0};
      of[count++] = &source;
    }
    if (count == 0) break;
    if (poll(fds, count, -1) < 0) break;
    for (nfds_t i = 0; i < count; i++) {
      if (fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        of[i]->text->append(buffer, size_t(n));
      } else {
        // End of file, or EIO from the terminal once the child has gone.
        close(of[i]->fd);
        of[i]->fd = -1;
      }
    }
  }
  int status = 0;
  waitpid(child, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace dxesim::test
