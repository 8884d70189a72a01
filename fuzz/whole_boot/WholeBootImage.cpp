// The driver image of a whole-boot target: loaded once per process, before
// the fuzzer starts, and refreshed before every boot (the runner's Refresh).
// The image's own code guides the fuzzer:
//   - the host image, built for fuzzing, carries sanitizer-coverage
//     counters, which it hands to the fuzzer when it is mapped and which stay
//     valid because it is never unloaded;
//   - the shipped image gets coverage probes (sim/image/CoverageProbes.h):
//     block counters, which go to the fuzzer through the sanitizer-coverage
//     module interface, as an instrumented module's would, and its compares
//     reported to the fuzzer's compare tracing.
// With -print_final_stats=1 the target also prints the image's blocks and
// how many of them the run reached (stat::image_blocks, stat::image_blocks_reached).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/whole_boot/FuzzBoot.h"
#include "sim/image/CoverageProbes.h"
#include "sim/image/PeDriver.h"

// The fuzzer's (weak: the fuzz path's own test runs without one).
extern "C" void __sanitizer_cov_8bit_counters_init(uint8_t *start, uint8_t *stop) __attribute__((weak));
extern "C" void __sanitizer_cov_pcs_init(const uintptr_t *start, const uintptr_t *stop) __attribute__((weak));

namespace fuzzboot {

namespace {

struct ProcessCoverage {
  std::shared_ptr<dxesim::DriverImage> image;
  std::unique_ptr<dxesim::CoverageProbes> probes;  // the shipped image
  std::vector<uint8_t> reached;                 // the host image: one per counter, ever set
  size_t reachedCount = 0;

  size_t Blocks() const {
    if (probes) return probes->Blocks();
    return reached.size();
  }
  size_t Reached() const { return probes ? probes->Reached() : reachedCount; }
};

ProcessCoverage &Coverage() {
  static ProcessCoverage coverage;
  return coverage;
}

void PrintStats() {
  std::fprintf(stderr, "stat::image_blocks: %zu\nstat::image_blocks_reached: %zu\n", ImageBlocks(), ImageBlocksReached());
  if (const dxesim::CoverageProbes *probes = Coverage().probes.get()) {
    std::fprintf(stderr,
                 "stat::image_compares: %zu\nstat::image_compare_gates: %zu\nstat::image_compares_open: %zu\n"
                 "stat::image_compares_reported: %llu\n",
                 probes->Compares(), probes->CompareGates(), probes->ComparesOpen(),
                 static_cast<unsigned long long>(probes->ComparesReported()));
  }
}

// Where a fuzzing service runs the target, the host image lies beside it (the
// build script puts it there) rather than at the path the build tree recorded.
void FindImageBesideTarget() {
  if (const char *set = std::getenv("DXESIM_DRIVER"); set != nullptr && *set != '\0') return;
  char self[4096];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return;
  std::string beside(self, static_cast<size_t>(length));
  beside = beside.substr(0, beside.rfind('/') + 1) + "libSetupMirrorDriver.so";
  if (::access(beside.c_str(), R_OK) == 0) ::setenv("DXESIM_DRIVER", beside.c_str(), 1);
}

}  // namespace

const std::shared_ptr<dxesim::DriverImage> &ProcessImage() {
  ProcessCoverage &coverage = Coverage();
  if (coverage.image) return coverage.image;
  coverage.image = std::make_shared<dxesim::DriverImage>();
  if (const dxesim::PeDriver *pe = coverage.image->Pe()) {
    coverage.probes = std::make_unique<dxesim::CoverageProbes>(*pe);
    uint8_t *counters = coverage.probes->Counters();
    const uintptr_t *pcs = coverage.probes->PcTable();
    if (__sanitizer_cov_8bit_counters_init != nullptr && __sanitizer_cov_pcs_init != nullptr) {
      __sanitizer_cov_8bit_counters_init(counters, counters + coverage.probes->Blocks());
      __sanitizer_cov_pcs_init(pcs, pcs + 2 * coverage.probes->Blocks());
    }
  } else {
    size_t counters = 0;
    for (const auto &range : coverage.image->CoverageCounters()) counters += range.end - range.begin;
    coverage.reached.assign(counters, 0);
  }
  return coverage.image;
}

size_t ImageBlocks() { return Coverage().Blocks(); }
size_t ImageBlocksReached() { return Coverage().Reached(); }

void NoteCoverage() {
  ProcessCoverage &coverage = Coverage();
  if (const dxesim::PeDriver *pe = coverage.image->Pe()) {
    // The probes were written into this copy; another would run without them.
    Check(pe->Mapping().Address() == coverage.probes->Base(), "the image's copy moved away from its probes");
    coverage.probes->NextInput();
    return;
  }
  size_t at = 0;
  for (const auto &range : coverage.image->CoverageCounters()) {
    const auto *counter = reinterpret_cast<const uint8_t *>(range.begin);
    for (size_t i = 0; i < range.end - range.begin; i++, at++) {
      if (counter[i] != 0 && !coverage.reached[at]) {
        coverage.reached[at] = 1;
        coverage.reachedCount++;
      }
    }
  }
}

}  // namespace fuzzboot

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  fuzzboot::FindImageBesideTarget();
  fuzzboot::ProcessImage();
  // Not in a fork-mode parent, which runs no input itself.
  bool stats = false, parent = false;
  for (int i = 1; i < *argc; i++) {
    const char *flag = (*argv)[i];
    stats = stats || std::strcmp(flag, "-print_final_stats=1") == 0;
    parent = parent || (std::strncmp(flag, "-fork=", 6) == 0 && std::strcmp(flag, "-fork=0") != 0);
  }
  if (stats && !parent) std::atexit(fuzzboot::PrintStats);
  return 0;
}
