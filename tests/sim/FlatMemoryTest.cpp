// dxesim keeps only what the summary and the next boot need: its peak memory
// does not grow with the number of boots, with the trace and the timeline
// written as the boots go.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/SpawnDxesim.h"
#include "tests/support/ScratchDir.h"

namespace dxesim::test {
namespace {

namespace fs = std::filesystem;

// Peak resident memory in KiB of one dxesim run, and its exit status.
std::pair<long, int> PeakOf(const std::vector<std::string> &arguments) {
  const pid_t pid = SpawnDxesim(arguments, Stderr::Kept);
  int status = 0;
  struct rusage usage{};
  wait4(pid, &status, 0, &usage);
  return {usage.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(FlatMemoryTest, APeakOfAHundredThousandBootsIsThatOfTenThousand) {
#if defined(__SANITIZE_ADDRESS__)
  // Under AddressSanitizer every load and unload of the host image keeps
  // shadow and quarantine memory, so the peak grows with the boots whatever
  // dxesim keeps; the measurement means something only in the normal build.
  GTEST_SKIP() << "peak memory is not dxesim's own under AddressSanitizer";
#endif
  const ScratchDir scratch("dxesim-memory");
  const fs::path &dir = scratch.Path();
  // An in-step store: every boot completes, and none writes the store.
  const std::string store = (dir / "store.json").string();
  std::ofstream(store) << R"({"variables":[{"name":"Setup","guid":"EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9","attributes":7,)"
                       << R"("data":")" << std::string(4026 * 2, '0')
                       << R"("},{"name":"KivSetupSSP","guid":"3A997502-647A-4C82-998E-52EF9486A247","attributes":7,)"
                       << R"("data":")" << std::string(1668 * 2, '0') << R"("}]})";
  auto run = [&](uint32_t boots) {
    return PeakOf({"boot", "-q", "--store", store, "--boots", std::to_string(boots), "--trace", "/dev/null",
                   "--timeline", "/dev/null", "--log", "/dev/null"});
  };
  const auto [small, smallStatus] = run(10'000);
  const auto [large, largeStatus] = run(100'000);
  EXPECT_EQ(smallStatus, 0);
  EXPECT_EQ(largeStatus, 0);
  std::printf("peak memory: %ld KiB after 10,000 boots, %ld KiB after 100,000\n", small, large);
  EXPECT_LE(large, small + small / 5) << "peak memory grew by more than 20%";
}

}  // namespace
}  // namespace dxesim::test
