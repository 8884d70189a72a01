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
#include <utility>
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

// An input's boots: their outcomes, and the trace they left (the process
// runner's, valid until the next input).
struct Boots {
  const dxesim::Trace *trace = nullptr;
  std::vector<dxesim::BootOutcome> outcomes;

  std::vector<const dxesim::TraceRecord *> Of(uint32_t boot, const char *kind) const {
    std::vector<const dxesim::TraceRecord *> found;
    for (const dxesim::TraceRecord &record : trace->Records()) {
      if (record.boot == boot && record.Is(kind)) found.push_back(&record);
    }
    return found;
  }
};

// The runner of this process: one platform, renewed from boot to boot and
// from input to input as dxesim boot renews it, on the process's image, the
// input's variables taken in before its first boot and handed back after its
// last (swapped, not copied: a copy costs allocations on every input).
// A new platform description (keys) gets a runner of its own.
struct ProcessRunner {
  dxesim::VariableStore store;
  dxesim::Trace trace;
  nlohmann::json keys;
  std::unique_ptr<faultsweep::ComposedPlatform> composed;
  std::unique_ptr<dxesim::BootRunner> runner;
  std::function<void(dxesim::Platform &)> extra;  // this input's
};

// Boots until one ends otherwise than with a reset, at most maxBoots.
// `extra` runs with every fresh platform after the scenario is installed.
inline void RunBoots(Boots &run, dxesim::VariableStore &store, const nlohmann::json &keys, uint32_t maxBoots,
                     const std::function<void(dxesim::Platform &)> &extra = {}) {
  static ProcessRunner process;
  if (!process.runner || keys != process.keys) {
    process.runner.reset();
    process.composed = std::make_unique<faultsweep::ComposedPlatform>(faultsweep::Compose(keys));
    process.keys = keys;
    process.runner = std::make_unique<dxesim::BootRunner>(process.store, process.composed->scenario, process.trace);
    process.runner->UseImage(ProcessImage());
    process.runner->onPlatform = [](dxesim::Platform &platform) {
      process.composed->extras(platform);
      if (process.extra) process.extra(platform);
    };
  }
  std::swap(process.store, store);
  process.trace.Clear();
  process.extra = extra;
  process.runner->StartOver();
  run.trace = &process.trace;
  for (uint32_t b = 0; b < maxBoots; b++) {
    run.outcomes.push_back(process.runner->RunBoot());
    // The runner contains a crash of the driver; for the fuzzer it is a finding.
    Check(run.outcomes.back().end.reason != dxesim::EndReason::Exception,
          "the driver crashed (boot_end reason exception)");
    if (run.outcomes.back().end.reason != dxesim::EndReason::Reset) break;
  }
  process.extra = nullptr;
  std::swap(process.store, store);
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
