#include "OutputFile.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "Commands.h"
#include "sim/firmware/StoreFile.h"

namespace dxesim::tool {

namespace {

// A threshold, not a cap: pending_ can pass 65536 bytes by the size of the last write before it is
// drained.
constexpr size_t kBufferSize = 1 << 16;

// What a path names: an existing file by device and inode; a file still to
// be made by its directory's identity and its name.
struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
  std::string name;  // empty for an existing file
  bool shareable = false;  // a device or FIFO: several outputs may write to it (/dev/null)
  bool operator==(const Identity &other) const {
    return device == other.device && inode == other.inode && name == other.name;
  }
};

// Returns nullopt when neither the path nor its directory can be examined; CheckDistinctPaths then
// does not count the path as equal to another.
std::optional<Identity> IdentityOf(const std::string &path) {
  struct stat st{};
  if (path == "-") {
    // Standard output gets the identity of whatever it is redirected to, so "-" and the path of
    // that same file are found equal.
    if (fstat(STDOUT_FILENO, &st) != 0) return std::nullopt;
    return Identity{st.st_dev, st.st_ino, "", false};
  }
  if (stat(path.c_str(), &st) == 0) return Identity{st.st_dev, st.st_ino, "", S_ISCHR(st.st_mode)};
  const std::string target = FollowLinks(path);
  const size_t slash = target.rfind('/');
  // A target a/b.log splits into directory a and name b.log, b.log alone uses ".", and /b.log uses
  // "/". So b.log and ./b.log come out equal before either exists.
  const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  if (stat(directory.c_str(), &st) != 0) return std::nullopt;
  return Identity{st.st_dev, st.st_ino, slash == std::string::npos ? target : target.substr(slash + 1), false};
}

}  // namespace

void CheckDistinctPaths(const std::vector<NamedPath> &paths) {
  std::vector<std::optional<Identity>> identities;
  for (const NamedPath &named : paths) identities.push_back(IdentityOf(named.path));
  for (size_t i = 0; i < paths.size(); i++) {
    for (size_t j = i + 1; j < paths.size(); j++) {
      // Tested by name as well, so two "-" are refused even when standard output is a device or
      // cannot be examined.
      const bool bothOut = paths[i].path == "-" && paths[j].path == "-";
      const bool same = identities[i] && identities[j] && *identities[i] == *identities[j];
      if (!bothOut && (!same || identities[i]->shareable)) continue;
      const std::string what = paths[i].path == "-" || paths[j].path == "-" ? "standard output"
                                                                            : "one file (" + paths[j].path + ")";
      throw UsageError(paths[i].option + " and " + paths[j].option + " name " + what +
                       (paths[i].option == "--store" || paths[j].option == "--store"
                            ? ": an output must not overwrite the store"
                            : ": give each its own"));
    }
  }
}

OutputFile::OutputFile(const std::string &path, const std::string &what)
    : path_(path == "-" ? "standard output" : path), what_(what), buffer_(*this), stream_(&buffer_) {
  // A failed write comes out of the stream as the WriteFailure it is.
  stream_.exceptions(std::ios::badbit);
  if (path == "-") {
    fd_ = STDOUT_FILENO;
    return;
  }
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) throw UsageError(path + ": cannot write the " + what + " file: " + std::strerror(errno));
}

OutputFile::~OutputFile() {
  if (fd_ < 0) return;
  if (edge_ > 0) {
    // The whole records kept (a record begun after the last edge stays out):
    // errors here were already reported, or the run is being abandoned.
    (void)!::write(fd_, pending_.data(), edge_);
  }
  if (fd_ != STDOUT_FILENO) ::close(fd_);
}

void OutputFile::Fail(int error) {
  pending_.clear();
  edge_ = 0;
  throw WriteFailure(path_ + ": cannot write the " + what_ + ": " + std::strerror(error));
}

void OutputFile::Drain() {
  // A second SIGINT or SIGTERM ends dxesim at once (Interruption.h): held
  // back while a chunk is written, so a pipe never gets part of one.
  sigset_t stops, before;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, &before);
  size_t done = 0;
  int error = 0;
  while (done < pending_.size()) {
    const ssize_t n = ::write(fd_, pending_.data() + done, pending_.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    done += size_t(n);
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (error != 0) Fail(error);
  pending_.clear();
  edge_ = 0;
}

void OutputFile::Write(const char *text, size_t size) { pending_.append(text, size); }

void OutputFile::AtRecordEdge() {
  edge_ = pending_.size();
  if (pending_.size() >= kBufferSize) Drain();
}

void OutputFile::Flush() { Drain(); }

// Buffer sets up no put area, so each single character put into the stream arrives here. not_eof
// turns even an eof argument into a value that means success.
OutputFile::Buffer::int_type OutputFile::Buffer::overflow(int_type c) {
  if (c != traits_type::eof()) {
    const char ch = traits_type::to_char_type(c);
    file_.Write(&ch, 1);
  }
  return traits_type::not_eof(c);
}

std::streamsize OutputFile::Buffer::xsputn(const char *text, std::streamsize size) {
  file_.Write(text, size_t(size));
  return size;
}

// std::flush and std::endl on the stream end up here and leave the text pending.
int OutputFile::Buffer::sync() { return 0; }  // Flush() writes, and reports

}  // namespace dxesim::tool
