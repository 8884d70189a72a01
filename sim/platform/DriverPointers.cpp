#include "sim/platform/DriverPointers.h"

#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace dxesim {

namespace {

constexpr uintptr_t kPageSize = 4096;
// A name longer than any variable could hold is followed no further.
constexpr size_t kLongestName = 1 << 20;

thread_local sigjmp_buf *tCheck = nullptr;
std::atomic<bool> gCaught{false};

enum class Touch { Read, Write };

// The first byte, the first byte of every later page, the last byte.
template <typename Each>
bool ForEachPage(uintptr_t first, size_t size, Each each) {
  if (size == 0) return true;
  const uintptr_t last = first + (size - 1);
  if (last < first) return false;  // runs past the end of the address space
  for (uintptr_t at = first;; at = (at | (kPageSize - 1)) + 1) {
    if (!each(at)) return false;
    if ((at | (kPageSize - 1)) >= last) break;
  }
  return each(last);
}

inline void TouchByte(uintptr_t at, Touch touch) {
  auto *byte = reinterpret_cast<volatile uint8_t *>(at);
#if defined(__x86_64__)
  // In assembly, so that no sanitizer reads the driver's memory on its own account.
  if (touch == Touch::Write) {
    __asm__ volatile("lock orb $0, %0" : "+m"(*byte));
  } else {
    uint8_t value;
    __asm__ volatile("movb %1, %0" : "=q"(value) : "m"(*byte));
  }
#else
  if (touch == Touch::Write) {
    __atomic_fetch_or(byte, uint8_t(0), __ATOMIC_RELAXED);
  } else {
    (void)*byte;
  }
#endif
}

// Under the guard's landing: false when a touch faulted.
__attribute__((noinline)) bool TouchedUnderGuard(uintptr_t first, size_t size, Touch touch) {
  sigjmp_buf landing;
  sigjmp_buf *outer = tCheck;
  // No signal mask saved: the guard's handlers block nothing.
  if (sigsetjmp(landing, 0) != 0) {
    tCheck = outer;
    return false;
  }
  tCheck = &landing;
  ForEachPage(first, size, [touch](uintptr_t at) {
    TouchByte(at, touch);
    return true;
  });
  tCheck = outer;
  return true;
}

bool KernelReads(uintptr_t at, uint8_t *value) {
  struct iovec local{value, 1}, remote{reinterpret_cast<void *>(at), 1};
  return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == 1;
}

bool KernelWritesBack(uintptr_t at, uint8_t value) {
  struct iovec local{&value, 1}, remote{reinterpret_cast<void *>(at), 1};
  return process_vm_writev(getpid(), &local, 1, &remote, 1, 0) == 1;
}

bool Touched(const void *address, size_t size, Touch touch) {
  const auto first = reinterpret_cast<uintptr_t>(address);
  if (size != 0 && first + (size - 1) < first) return false;
  if (gCaught.load(std::memory_order_relaxed)) return TouchedUnderGuard(first, size, touch);
  return ForEachPage(first, size, [touch](uintptr_t at) {
    uint8_t value = 0;
    return KernelReads(at, &value) && (touch == Touch::Read || KernelWritesBack(at, value));
  });
}

}  // namespace

PointerProblem CheckReadable(const void *address, size_t size) {
  return Touched(address, size, Touch::Read) ? PointerProblem::None : PointerProblem::Unmapped;
}

PointerProblem CheckWritable(void *address, size_t size) {
  if (Touched(address, size, Touch::Write)) return PointerProblem::None;
  return Touched(address, size, Touch::Read) ? PointerProblem::ReadOnly : PointerProblem::Unmapped;
}

std::optional<size_t> ReadableString16(const CHAR16 *text) {
  const auto first = reinterpret_cast<uintptr_t>(text);
  // Every byte below this one is known readable: a page is checked once.
  uintptr_t readableTo = first;
  for (size_t length = 0; length <= kLongestName; length++) {
    const uintptr_t at = first + 2 * length;
    if (at < first) return std::nullopt;
    if (at + 2 > readableTo) {
      if (CheckReadable(reinterpret_cast<const void *>(at), 2) != PointerProblem::None) return std::nullopt;
      readableTo = ((at + 1) | (kPageSize - 1)) + 1;
    }
    CHAR16 character;
    std::memcpy(&character, reinterpret_cast<const void *>(at), sizeof character);
    if (character == 0) return length;
  }
  return std::nullopt;
}

const char *PointerProblemText(PointerProblem problem) {
  switch (problem) {
    case PointerProblem::None: return "maps memory";
    case PointerProblem::Unmapped: return "maps no memory";
    case PointerProblem::ReadOnly: return "maps read-only memory";
  }
  return "";
}

sigjmp_buf *ActivePointerCheck() { return tCheck; }
void PointerChecksAreCaught() { gCaught.store(true, std::memory_order_relaxed); }

}  // namespace dxesim
