#include "sim/firmware/StoreFileCalls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace dxesim {

namespace {

// open(2) is variadic; the table holds a plain function.
int OpenFile(const char *path, int flags, mode_t mode) { return ::open(path, flags, mode); }

}  // namespace

StoreFileCalls SystemStoreFileCalls() {
  return {OpenFile, ::fchmod, ::write, ::fsync, ::close, std::rename};
}

StoreFileCalls &StoreFileSystemCalls() {
  static StoreFileCalls calls = SystemStoreFileCalls();
  return calls;
}

}  // namespace dxesim
