// Whole boots for the fuzz targets: the sweep's platform (every module the
// driver meets), the process's driver image refreshed for every boot
// (WholeBootImage.cpp), and checks that abort, so that libFuzzer keeps the
// input that broke one.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "heap/HeapList.h"
#include "sim/runner/BootRunner.h"
#include "sim/image/DriverImage.h"
#include "sim/trace/PlatformGuids.h"
#include "tests/fault_sweep/SweepPlatform.h"

namespace fuzzboot {

[[noreturn]] inline void Fail(const char *what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}
inline void Check(bool condition, const char *what) {
  if (!condition) Fail(what);
}

// The driver image of this process, loaded on first use; every boot of every
// input runs on it, refreshed to the state of a fresh load.
const std::shared_ptr<dxesim::DriverImage> &ProcessImage();
// After an input's boots: notes which of the image's blocks they reached.
void NoteCoverage();
// The image's own blocks (the shipped image's probes, the host image's
// coverage counters), and how many of them the inputs so far reached.
size_t ImageBlocks();
size_t ImageBlocksReached();

struct Boots {
  dxesim::Trace trace;
  std::vector<dxesim::BootOutcome> outcomes;

  std::vector<const dxesim::TraceRecord *> Of(uint32_t boot, const char *kind) const {
    std::vector<const dxesim::TraceRecord *> found;
    for (const dxesim::TraceRecord &record : trace.Records()) {
      if (record.boot == boot && record.Is(kind)) found.push_back(&record);
    }
    return found;
  }
};

// Boots until one ends otherwise than with a reset, at most maxBoots.
// `extra` runs with every fresh platform after the scenario is installed.
inline void RunBoots(Boots &run, dxesim::VariableStore &store, const nlohmann::json &keys, uint32_t maxBoots,
                     const std::function<void(dxesim::Platform &)> &extra = {}) {
  // Most targets boot every input on the same platform description: it is
  // read once.
  static nlohmann::json lastKeys;
  static std::unique_ptr<faultsweep::ComposedPlatform> last;
  if (!last || keys != lastKeys) {
    last = std::make_unique<faultsweep::ComposedPlatform>(faultsweep::Compose(keys));
    lastKeys = keys;
  }
  const faultsweep::ComposedPlatform &composed = *last;
  dxesim::BootRunner runner(store, composed.scenario, run.trace);
  runner.UseImage(ProcessImage());
  runner.onPlatform = [&](dxesim::Platform &platform) {
    composed.extras(platform);
    if (extra) extra(platform);
  };
  for (uint32_t b = 0; b < maxBoots; b++) {
    run.outcomes.push_back(runner.RunBoot());
    // The runner contains a crash of the driver; for the fuzzer it is a finding.
    Check(run.outcomes.back().end.reason != dxesim::EndReason::Exception, "the driver crashed (boot_end reason exception)");
    if (run.outcomes.back().end.reason != dxesim::EndReason::Reset) break;
  }
  NoteCoverage();
}

// The loaded image's LocateHeapBuffer, called with the convention of its
// kind: every function of the shipped PE image uses the Microsoft one.
inline UINT32 LocateHeapBuffer(dxesim::Platform &platform, HEAP_LOCATE_REQUEST *request) {
  const dxesim::ImageSymbols &image = *platform.Image();
  if (image.Kind() == dxesim::ImageKind::Pe) {
    return image.Function<UINT32(EFIAPI *)(HEAP_LOCATE_REQUEST *, void *)>("LocateHeapBuffer")(request, nullptr);
  }
  return image.Function<UINT32 (*)(HEAP_LOCATE_REQUEST *, void *)>("LocateHeapBuffer")(request, nullptr);
}

}  // namespace fuzzboot
