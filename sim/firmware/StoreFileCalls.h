// The system calls of the store file's write path, in one table the process
// shares: a test puts a failing call into one entry and sees what the store
// does then. Everything else always calls the system.
#pragma once

#include <sys/types.h>

namespace dxesim {

struct StoreFileCalls {
  int (*open)(const char *path, int flags, mode_t mode);
  int (*fchmod)(int fd, mode_t mode);
  ssize_t (*write)(int fd, const void *data, size_t size);
  int (*fsync)(int fd);
  int (*close)(int fd);
  int (*rename)(const char *from, const char *to);
};

// The calls in use: the system's own unless a test put others in.
StoreFileCalls &StoreFileSystemCalls();
// The system's own calls, for a test to put back.
StoreFileCalls SystemStoreFileCalls();

}  // namespace dxesim
