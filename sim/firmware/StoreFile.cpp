#include "sim/firmware/StoreFile.h"

#include "sim/firmware/StoreFileCalls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace dxesim {

namespace {

// Bounds the walk in FollowLinks, so links that point at each other end it instead of looping
// forever.
constexpr int kMaxLinks = 40;

// "a/b" gives "a", "/b" gives "/" and a bare "b" gives ".", so the result can always be opened as
// a directory.
std::string DirectoryOf(const std::string &path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Cause(int error) { return std::strerror(error); }

// Compares device and inode, which identify a file regardless of its name. False as well when
// nothing has that name any more.
bool SameFile(int fd, const std::string &path) {
  struct stat held{}, named{};
  return fstat(fd, &held) == 0 && stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

// A length of 0 means up to the end of the file however far it grows, so this covers the whole
// file, even an empty one.
struct flock WholeFile(short type) {
  struct flock lock{};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  return lock;
}

// Writes all of `text` to fd; the errno of the first failure, or 0.
int WriteAll(int fd, const std::string &text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = StoreFileSystemCalls().write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += size_t(n);
  }
  return 0;
}

// ".NAME.PID.N.tmp", the name Replace gives its temporary file.
std::string TemporaryName(const std::string &name, long pid, unsigned serial) {
  return "." + name + "." + std::to_string(pid) + "." + std::to_string(serial) + ".tmp";
}

// The PID in a temporary file's name of the store `name`, or 0 when `entry` is none.
long TemporaryOwner(const std::string &entry, const std::string &name) {
  const std::string prefix = "." + name + ".";
  const std::string suffix = ".tmp";
  if (entry.size() <= prefix.size() + suffix.size() || entry.compare(0, prefix.size(), prefix) != 0 ||
      entry.compare(entry.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return 0;
  }
  const std::string middle = entry.substr(prefix.size(), entry.size() - prefix.size() - suffix.size());
  const size_t dot = middle.find('.');
  if (dot == 0 || dot == std::string::npos || dot > 9 || dot + 1 == middle.size()) return 0;
  for (size_t i = 0; i < middle.size(); i++) {
    if (i != dot && (middle[i] < '0' || middle[i] > '9')) return 0;
  }
  return std::stol(middle.substr(0, dot));
}

}  // namespace

std::string FollowLinks(const std::string &path) {
  std::string current = path;
  for (int hop = 0; hop < kMaxLinks; hop++) {
    char target[4096];
    const ssize_t n = readlink(current.c_str(), target, sizeof target - 1);
    if (n < 0) return current;  // not a link (or nothing there yet)
    target[n] = '\0';
    // A relative target counts from the link's own directory: "/a/b" pointing to "c/d" becomes
    // "/a/c/d". For a dangling link the next readlink fails, and the name it points to is
    // returned, so a new store is created there.
    current = target[0] == '/' ? std::string(target) : DirectoryOf(current) + "/" + target;
  }
  return current;
}

StoreFile::StoreFile(std::string path) : path_(std::move(path)), target_(FollowLinks(path_)) {}

StoreFile::~StoreFile() {
  if (lockFd_ < 0) return;
  // Removed while still held: a process waiting on this file finds it gone
  // once it gets the lock, and takes the new one (see Lock).
  if (!lockPath_.empty()) ::unlink(lockPath_.c_str());
  ::close(lockFd_);
}

void StoreFile::Lock(bool wait) {
  struct stat st{};
  if (stat(target_.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    throw StoreError(path_ + ": the store is not a regular file");
  }
  const std::string lockPath = target_ + ".lock";
  for (;;) {
    std::string locked = lockPath;
    int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
      // A directory nobody here may write: lock the store itself.
      locked.clear();
      // The file is opened read-only, and fcntl grants no write lock on such a descriptor, hence
      // the read lock requested below.
      fd = ::open(target_.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT) return;  // nothing to guard, and nothing can be written
    }
    if (fd < 0) throw StoreError(path_ + ": cannot lock the store (" + lockPath + "): " + Cause(errno));
    struct flock lock = WholeFile(locked.empty() ? F_RDLCK : F_WRLCK);
    if (fcntl(fd, wait ? F_SETLKW : F_SETLK, &lock) != 0) {
      // Saved at once, because the F_GETLK query and close below may overwrite errno.
      const int error = errno;
      if (error != EACCES && error != EAGAIN && error != EINTR) {
        ::close(fd);
        throw StoreError(path_ + ": cannot lock the store (" + lockPath + "): " + Cause(error));
      }
      // F_GETLK replaces this request with the lock that stands in its way, including its pid, or
      // sets F_UNLCK if the holder has gone meanwhile; the message then names no process.
      struct flock holder = WholeFile(F_WRLCK);
      const bool known = fcntl(fd, F_GETLK, &holder) == 0 && holder.l_type != F_UNLCK;
      ::close(fd);
      throw StoreBusy("store " + path_ + " is in use by " +
                      (known ? "process " + std::to_string(holder.l_pid) : std::string("another process")));
    }
    // The holder before us may have removed the file it locked: then ours is stale.
    if (locked.empty() || SameFile(fd, locked)) {
      lockFd_ = fd;
      lockPath_ = locked;
      return;
    }
    ::close(fd);
  }
}

size_t StoreFile::ClearLeftovers() {
  const std::string directory = DirectoryOf(target_), name = NameOf(target_);
  DIR *listing = opendir(directory.c_str());
  if (listing == nullptr) return 0;
  size_t removed = 0;
  while (const dirent *entry = readdir(listing)) {
    const long pid = TemporaryOwner(entry->d_name, name);
    if (pid <= 0 || pid == getpid()) continue;
    // Only a process that is gone: a live one may be writing it now.
    if (kill(pid_t(pid), 0) == 0 || errno != ESRCH) continue;
    removed += ::unlink((directory + "/" + entry->d_name).c_str()) == 0;
  }
  closedir(listing);
  return removed;
}

VariableStore StoreFile::Load() {
  std::ifstream in(target_, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return exists_ = false, committed_ = VariableStore();
    throw StoreError(path_ + ": cannot open the store file: " + Cause(errno));
  }
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) throw StoreError(path_ + ": cannot read the store file");
  // Parsed before exists_ changes: if the text is malformed the exception leaves both members as
  // they were.
  committed_ = VariableStore::FromJsonText(text.str(), path_);
  exists_ = true;
  return committed_;
}

void StoreFile::Replace(const VariableStore &store) {
  const StoreFileCalls &sys = StoreFileSystemCalls();
  const std::string text = store.ToJsonText();
  const std::string directory = DirectoryOf(target_);
  static std::atomic<unsigned> serial;
  const std::string temporary = directory + "/" + TemporaryName(NameOf(target_), getpid(), serial++);
  auto fail = [&](const std::string &what, int error, int fd) {
    if (fd >= 0) sys.close(fd);
    ::unlink(temporary.c_str());
    throw StoreWriteError(path_ + ": cannot write the store (" + what + "): " + Cause(error) +
                          "; the file holds what it held before");
  };
  const int fd = sys.open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int error = errno;
    throw StoreWriteError(path_ + ": cannot write the store (temporary file in " + directory + "): " + Cause(error) +
                          "; the file holds what it held before");
  }
  struct stat old{};
  if (stat(target_.c_str(), &old) == 0) {
    if (sys.fchmod(fd, old.st_mode & 07777) != 0) fail("keeping its mode", errno, fd);
    (void)!fchown(fd, old.st_uid, old.st_gid);  // only where permitted
  }
  if (const int error = WriteAll(fd, text)) fail("writing", error, fd);
  if (sys.fsync(fd) != 0) fail("syncing", errno, fd);
  if (sys.close(fd) != 0) fail("closing", errno, -1);
  if (sys.rename(temporary.c_str(), target_.c_str()) != 0) fail("replacing", errno, -1);
  // The rename itself is on disk once the directory is.
  const int dir = sys.open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (dir >= 0) {
    (void)sys.fsync(dir);
    sys.close(dir);
  }
  committed_ = store;
  exists_ = true;
}

bool StoreFile::ReplaceIfChanged(const VariableStore &store) {
  // Without a file even an empty store is written. The same holds if Load was never called, as
  // exists_ starts out false.
  if (exists_ && store == committed_) return false;
  Replace(store);
  return true;
}

}  // namespace dxesim
