/*
 * Copies memory that may be unmapped by letting the kernel do the read, with a direct copy for
 * ranges that pass the pointer check first.
 */
#include "sim/machine/MappedMemory.h"

#include <sys/uio.h>
#include <unistd.h>

#include "sim/platform/DriverPointers.h"

namespace dxesim {

size_t CopyMappedMemory(void *to, uintptr_t from, size_t size) {
  struct iovec local{to, size}, remote{reinterpret_cast<void *>(from), size};
  ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
  if (n >= 0) return size_t(n);
  // Partly mapped: byte by byte up to the first hole.
  size_t done = 0;
  // One byte per call makes the count exact: with a hole 5 bytes in, five calls succeed, the sixth
  // does not, and 5 is returned.
  while (done < size) {
    local = {static_cast<char *>(to) + done, 1};
    remote = {reinterpret_cast<void *>(from + done), 1};
    if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) != 1) break;
    done++;
  }
  return done;
}

size_t CopyDriverMemory(void *to, uintptr_t from, size_t size) {
  if (size == 0 || CheckReadable(reinterpret_cast<const void *>(from), size) != PointerProblem::None) {
    return CopyMappedMemory(to, from, size);
  }
#if defined(__x86_64__)
  // The instruction moves both pointers and counts down to 0, so it works on copies.
  void *destination = to;
  const void *source = reinterpret_cast<const void *>(from);
  size_t count = size;
  __asm__ volatile("rep movsb" : "+D"(destination), "+S"(source), "+c"(count) : : "memory");
  return size;
#else
  return CopyMappedMemory(to, from, size);
#endif
}

}  // namespace dxesim
