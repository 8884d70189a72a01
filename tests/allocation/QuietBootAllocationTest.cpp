// The driver's part of a quiet boot allocates nothing on the model's heap
// once the first boots have made room: every operator new of this program
// (and, outside the sanitizer build, every malloc) is counted while the
// driver runs, from its entry to the end of the boot's events, on a runner
// that renews its platform from boot to boot as dxesim boot does.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <random>
#include <vector>

#include "sim/platform/Module.h"
#include "sim/runner/BootRunner.h"
#include "sim/trace/PlatformGuids.h"

namespace {

bool gCounting = false;
uint64_t gAllocations = 0;

void *Counted(size_t size) {
  if (gCounting) gAllocations++;
  void *memory = std::malloc(size == 0 ? 1 : size);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

void *CountedAligned(size_t size, std::align_val_t alignment) {
  if (gCounting) gAllocations++;
  const size_t align = size_t(alignment);
  void *memory = std::aligned_alloc(align, (size + align - 1) / align * align);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

}  // namespace

void *operator new(size_t size) { return Counted(size); }
void *operator new[](size_t size) { return Counted(size); }
void *operator new(size_t size, const std::nothrow_t &) noexcept { return std::malloc(size == 0 ? 1 : size); }
void *operator new(size_t size, std::align_val_t alignment) { return CountedAligned(size, alignment); }
void *operator new[](size_t size, std::align_val_t alignment) { return CountedAligned(size, alignment); }
void operator delete(void *memory) noexcept { std::free(memory); }
void operator delete[](void *memory) noexcept { std::free(memory); }
void operator delete(void *memory, size_t) noexcept { std::free(memory); }
void operator delete[](void *memory, size_t) noexcept { std::free(memory); }
void operator delete(void *memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void *memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void *memory, size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void *memory, size_t, std::align_val_t) noexcept { std::free(memory); }

// The C allocator too, where no sanitizer owns it.
#if !defined(__SANITIZE_ADDRESS__)
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *malloc(size_t size) {
  if (gCounting) gAllocations++;
  return __libc_malloc(size);
}
void *calloc(size_t count, size_t size) {
  if (gCounting) gAllocations++;
  return __libc_calloc(count, size);
}
void *realloc(void *memory, size_t size) {
  if (gCounting) gAllocations++;
  return __libc_realloc(memory, size);
}
}
#endif

namespace dxesim::test {
namespace {

// Counts from the last module's preparations (it is added last) to the end
// of the boot's events: the driver's entry, its service calls, the
// notifies and the modules' reactions to them.
class CountingWindow : public Module {
 public:
  const char *Name() const override { return "counting_window"; }
  void BeforeEntry(Platform &) override {
    gAllocations = 0;
    gCounting = true;
  }
  void EndOfBoot(Platform &) override { gCounting = false; }
};

constexpr uint32_t kAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

TEST(QuietBootAllocationTest, TheDriversPartOfAQuietBootAllocatesNothingAfterTheFirstBoots) {
  // Seeded variables: the first boots bring the mirror in step (a reset or
  // two), the rest are quiet.
  std::mt19937 random(0x2929);
  std::vector<uint8_t> setup(4026), mirror(1668);
  for (uint8_t &byte : setup) byte = uint8_t(random());
  for (uint8_t &byte : mirror) byte = uint8_t(random());
  VariableStore store;
  store.Put({u"Setup", kSetupVariableGuid, kAttributes, setup});
  store.Put({u"KivSetupSSP", kSetupSspVariableGuid, kAttributes, mirror});
  Scenario scenario;
  Trace trace;
  BootRunner runner(store, scenario, trace);
  runner.onPlatform = [](Platform &platform) { platform.AddModule(std::make_unique<CountingWindow>()); };
  runner.afterBoot = [&](const BootOutcome &) { trace.Clear(); };
  const std::vector<BootOutcome> warmUp = runner.RunUntilQuiet(4);
  ASSERT_EQ(warmUp.back().end.reason, EndReason::Completed);
  // A second quiet boot may still find a list that had no room yet.
  runner.RunBoot();

  constexpr int kQuietBoots = 20;
  std::vector<uint64_t> perBoot;
  uint64_t calls = 0;
  for (int i = 0; i < kQuietBoots; i++) {
    const BootOutcome outcome = runner.RunBoot();
    ASSERT_EQ(outcome.end.reason, EndReason::Completed);
    perBoot.push_back(gAllocations);
    calls += outcome.calls.size();
  }
  EXPECT_GT(calls, uint64_t(kQuietBoots) * 10) << "the boots called the services";
  EXPECT_EQ(perBoot, std::vector<uint64_t>(kQuietBoots, 0)) << "allocations of each quiet boot's driver part";
}

}  // namespace
}  // namespace dxesim::test
