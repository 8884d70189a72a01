// Every DriverImage is a fresh load: module state changed in one image is back
// to the image's own value in the next, and Refresh() (what every boot after
// the first of a runner does) brings it back as well.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "sim/firmware/VariableStore.h"
#include "sim/runner/BootRunner.h"
#include "sim/image/DriverImage.h"
#include "sim/runner/Scenario.h"
#include "include/FirmwareContext.h"
#include "tests/support/FreshImageState.h"

namespace {

using testsupport::ExpectAsFresh;
using testsupport::Scribble;

TEST(DriverImage, EachLoadStartsFromTheImagesOwnState) {
  {
    dxesim::DriverImage first;
    auto *context = first.Get<FIRMWARE_CONTEXT>("mFirmwareContext");
    EXPECT_EQ(context->SystemTable, nullptr);
    context->SystemTable = reinterpret_cast<EFI_SYSTEM_TABLE *>(0x1234);
  }
  dxesim::DriverImage second;
  EXPECT_EQ(second.Get<FIRMWARE_CONTEXT>("mFirmwareContext")->SystemTable, nullptr);
}

TEST(DriverImage, RefreshAndEveryImageOfAMappingStartFromAFreshLoad) {
  dxesim::DriverImage image;
  const std::unique_ptr<dxesim::DriverImage> fresh = dxesim::DriverImage::LoadPrivateCopy();
  ASSERT_NE(image.Code().front().base, fresh->Code().front().base);
  // What a fresh load holds, as the sources initialise it.
  auto *context = image.Get<FIRMWARE_CONTEXT>("mFirmwareContext");
  const auto *heapList = image.Get<uint64_t>("mHeapListInstance");
  EXPECT_EQ(context->SystemTable, nullptr);
  EXPECT_EQ(heapList[0], 1u) << "the shared heap list's first word";
  EXPECT_EQ(heapList[1], 0u) << "the list head is set up at start-up, not at load";
  EXPECT_NE(*image.Get<void *>("mDriverMainRoutine"), nullptr);
  ExpectAsFresh(image, *fresh);

  std::mt19937_64 random(0x5eed18);
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    // Refreshed in place.
    Scribble(image, random);
    image.Refresh();
    ExpectAsFresh(image, *fresh);
    // Another image of the same mapping, while this one lives.
    Scribble(image, random);
    dxesim::DriverImage again;
    ASSERT_EQ(again.Code().front().base, image.Code().front().base);
    ExpectAsFresh(again, *fresh);
  }
  EXPECT_EQ(context->SystemTable, nullptr);
  EXPECT_EQ(heapList[0], 1u);
}

TEST(DriverImage, EveryBootOfARunFindsTheStateOfAFreshLoad) {
  dxesim::VariableStore store;
  const dxesim::Scenario scenario = dxesim::Scenario::FromText("{}");
  dxesim::Trace trace;
  dxesim::BootRunner runner(store, scenario, trace);
  const std::unique_ptr<dxesim::DriverImage> fresh = dxesim::DriverImage::LoadPrivateCopy();
  std::mt19937_64 random(0x18b007);
  int checked = 0;
  runner.onPlatform = [&](dxesim::Platform &) {
    ExpectAsFresh(*runner.Image(), *fresh);
    checked++;
  };
  // Boots leave the context, the events and the heap list set; a test (or a
  // driver gone wrong) may leave anything.
  runner.afterBoot = [&](const dxesim::BootOutcome &) {
    if (runner.BootsRun() % 2 == 0) Scribble(*runner.Image(), random);
  };
  runner.Run(4);
  EXPECT_EQ(checked, 4);
}

TEST(DriverImage, MissingSymbolIsAClearError) {
  dxesim::DriverImage image;
  EXPECT_THROW(image.Symbol("NoSuchRoutine"), std::runtime_error);
}

}  // namespace
