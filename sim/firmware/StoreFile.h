// The store's file on disk, as NVRAM is to firmware: one writer at a time,
// replaced whole or not at all.
//
// - A symbolic link is followed: the store is read from and written to the
//   file it finally names, and the link stays.
// - The lock is an advisory lock (fcntl) on "TARGET.lock" beside the target,
//   held from Lock() until the StoreFile goes, and the lock file is removed
//   then. In a directory where no lock file can be made, the store file
//   itself is locked (nobody can replace it there anyway).
// - Replace() writes a temporary file with a unique name in the target's
//   directory, syncs it, renames it over the target and syncs the directory,
//   so a crash or a power cut leaves the old store or the new one. The file
//   keeps its mode (and its owner, where permitted). No temporary file is
//   left when it fails.
// - ClearLeftovers(), with the lock held, removes the temporary files that
//   processes no longer alive left beside the store (".NAME.PID.N.tmp"): a
//   process killed between the write and the rename leaves one.
// - ReplaceIfChanged() writes only when the store differs from what was last
//   loaded or written (compared as variables and tokens, not as text), or
//   when there was no file yet.
#pragma once

#include <stdexcept>
#include <string>

#include "sim/firmware/VariableStore.h"

namespace dxesim {

// Another process holds the store: "store S is in use by process N".
class StoreBusy : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The store could not be written; the message names the file and the cause.
// The old file is intact.
class StoreWriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class StoreFile {
 public:
  explicit StoreFile(std::string path);
  ~StoreFile();
  StoreFile(const StoreFile &) = delete;
  StoreFile &operator=(const StoreFile &) = delete;

  const std::string &Path() const { return path_; }
  // The file the path finally names (the path itself when it is no link).
  const std::string &Target() const { return target_; }

  // Takes the lock for the rest of the run; without `wait`, a store held by
  // another process throws StoreBusy at once.
  void Lock(bool wait);

  // The lock file held ("" when none is, or the store itself is locked).
  const std::string &LockPath() const { return lockPath_; }
  // The number of temporary files removed.
  size_t ClearLeftovers();

  // Missing file: an empty store. Malformed: StoreError naming the key.
  VariableStore Load();
  void Replace(const VariableStore &store);
  // True when it wrote.
  bool ReplaceIfChanged(const VariableStore &store);

 private:
  std::string path_;
  std::string target_;
  std::string lockPath_;  // empty: the store file itself is locked
  int lockFd_ = -1;
  VariableStore committed_;  // what the file holds
  bool exists_ = false;      // there is a file
};

// The final target of a chain of symbolic links (at most 40), relative links
// taken from the link's directory; a path that is no link comes back as it is.
std::string FollowLinks(const std::string &path);

}  // namespace dxesim
