#include "sim/machine/MappedMemory.h"

#include <sys/uio.h>
#include <unistd.h>

namespace dxesim {

size_t CopyMappedMemory(void *to, uintptr_t from, size_t size) {
  struct iovec local{to, size}, remote{reinterpret_cast<void *>(from), size};
  ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
  if (n >= 0) return size_t(n);
  // Partly mapped: byte by byte up to the first hole.
  size_t done = 0;
  while (done < size) {
    local = {static_cast<char *>(to) + done, 1};
    remote = {reinterpret_cast<void *>(from + done), 1};
    if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) != 1) break;
    done++;
  }
  return done;
}

}  // namespace dxesim
