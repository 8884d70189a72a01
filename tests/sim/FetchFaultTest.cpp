// A call from the driver's code to memory that holds no code (a data page of
// any protection, or nothing at all) faults on the instruction fetch at the
// target. It is the driver's fault: reported at the call's return address,
// with the target as the address, as a jump to where no code is.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>

#include "sim/image/FaultGuard.h"

namespace dxesim::test {
namespace {

constexpr size_t kPage = 4096;
// mov rax, imm64 (10 bytes); call rax (2 bytes); ret.
constexpr size_t kReturnOffset = 12;
// The page-fault error code's instruction-fetch bit.
constexpr uint64_t kFetch = 1u << 4;

struct Page {
  explicit Page(int protection) {
    memory = static_cast<uint8_t *>(mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    std::memset(memory, 0xC3, kPage);  // a RET everywhere: only the fetch itself can fault
    mprotect(memory, kPage, protection);
  }
  ~Page() { munmap(memory, kPage); }
  uint8_t *memory;
};

sigjmp_buf gLanding;

TEST(FetchFault, ACallIntoMemoryWithoutCodeEndsAsAJumpToWhereNoCodeIs) {
  Page code(PROT_READ | PROT_WRITE);
  Page data(PROT_READ | PROT_WRITE), readOnly(PROT_READ), inaccessible(PROT_NONE);
  struct Case {
    const char *what;
    uintptr_t target;
  } cases[] = {
      {"a data page", uintptr_t(data.memory) + 0x48},
      {"a read-only page", uintptr_t(readOnly.memory)},
      {"an inaccessible page", uintptr_t(inaccessible.memory) + 0xFF0},
      {"the null page", 0},
  };
  FaultGuard guard;
  const uintptr_t begin = uintptr_t(code.memory);
  guard.Watch({begin, begin + kPage, begin});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    mprotect(code.memory, kPage, PROT_READ | PROT_WRITE);
    code.memory[0] = 0x48, code.memory[1] = 0xB8;
    std::memcpy(code.memory + 2, &c.target, 8);
    code.memory[10] = 0xFF, code.memory[11] = 0xD0;
    code.memory[12] = 0xC3;
    mprotect(code.memory, kPage, PROT_READ | PROT_EXEC);
    if (sigsetjmp(gLanding, 1) == 0) {
      guard.Arm(&gLanding);
      reinterpret_cast<void (*)()>(code.memory)();
      guard.Disarm();
      ADD_FAILURE() << "the call returned";
      continue;
    }
    const FaultReport &report = guard.Report();
    EXPECT_EQ(report.signal, SIGSEGV);
    EXPECT_TRUE(report.badCall);
    EXPECT_EQ(report.pc, begin + kReturnOffset) << "the call's return address";
    EXPECT_EQ(report.imageBase, begin);
    EXPECT_EQ(report.address, c.target);
    EXPECT_NE(report.errorCode & kFetch, 0u) << "an instruction fetch";
    EXPECT_EQ(report.byteCount, 0u) << "no instruction to show";
    char what[96];
    std::snprintf(what, sizeof what, "jump to address 0x%llx, where there is no code",
                  static_cast<unsigned long long>(c.target));
    EXPECT_EQ(report.What(), what);
  }
}

}  // namespace
}  // namespace dxesim::test
