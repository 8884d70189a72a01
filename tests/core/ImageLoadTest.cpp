// Every DriverImage is a fresh load: module state changed in one image is back
// to the image's own value in the next.
#include <gtest/gtest.h>

#include "sim/runner/DriverImage.h"
#include "include/FirmwareContext.h"

namespace {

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

TEST(DriverImage, MissingSymbolIsAClearError) {
  dxesim::DriverImage image;
  EXPECT_THROW(image.Symbol("NoSuchRoutine"), std::runtime_error);
}

}  // namespace
