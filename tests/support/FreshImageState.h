// The driver image's module-wide state against a fresh load's: what the
// image-load tests and the fuzz path's test check after every refresh.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>

#include "sim/image/DriverImage.h"

namespace testsupport {

// Module-wide variables of the image, in its initialised data and its bss,
// with their sizes.
struct Global {
  const char *name;
  size_t size;
};
inline constexpr Global kGlobals[] = {
    {"mFirmwareContext", 32}, {"mHeapListInstance", 24}, {"mHeapListHead", 8}, {"mHobList", 8},
    {"mDriverMainRoutine", 8}, {"mPcdProtocol", 8},     {"mCloseTableEvent", 8}, {"mBootScriptLockEvent", 8},
    {"mKivS3LibPrivateData", 8}, {"DebugFilterMask", 8}, {"DebugMarkerPort", 8}, {"DebugSerialBase", 8},
    {"DebugPrintEnable", 1},    {"DebuggerOutputEnable", 1},
};

// Seeded bytes over every listed variable, as a boot that went wrong could leave them.
inline void Scribble(const dxesim::DriverImage &image, std::mt19937_64 &random) {
  for (const Global &global : kGlobals) {
    auto *bytes = image.Get<uint8_t>(global.name);
    for (size_t i = 0; i < global.size; i++) bytes[i] = uint8_t(random());
  }
}

// Each variable is as in `fresh`, another mapping of the same image: equal
// bytes, or for a pointer into the image, the same offset from its base.
inline void ExpectAsFresh(const dxesim::DriverImage &image, const dxesim::DriverImage &fresh) {
  const uint64_t base = image.Code().front().base, freshBase = fresh.Code().front().base;
  for (const Global &global : kGlobals) {
    SCOPED_TRACE(global.name);
    const auto *bytes = image.Get<uint8_t>(global.name);
    const auto *expected = fresh.Get<uint8_t>(global.name);
    if (global.size < 8) {
      EXPECT_EQ(std::memcmp(bytes, expected, global.size), 0);
      continue;
    }
    for (size_t word = 0; word < global.size; word += 8) {
      uint64_t value, freshValue;
      std::memcpy(&value, bytes + word, 8);
      std::memcpy(&freshValue, expected + word, 8);
      if (value != freshValue) EXPECT_EQ(value - base, freshValue - freshBase) << "word at +" << word;
    }
  }
}

}  // namespace testsupport
