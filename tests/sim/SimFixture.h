// A platform without a driver image: tests call the services through the
// very tables the driver gets, so the trampolines are tested with them.
#pragma once

#include <gtest/gtest.h>

#include "sim/runner/BootPlatform.h"

namespace dxesim::test {

class PlatformTest : public ::testing::Test {
 protected:
  PlatformTest() : platform(1, store, trace) {
    trace.BeginBoot(1);
    Platform::SetCurrent(&platform);
  }
  ~PlatformTest() override { Platform::SetCurrent(nullptr); }

  EFI_BOOT_SERVICES *Bs() { return platform.Fw().BootServices(); }
  EFI_RUNTIME_SERVICES *Rt() { return platform.Fw().RuntimeServices(); }

  VariableStore store;
  Trace trace;
  BootPlatform platform;
};

}  // namespace dxesim::test
