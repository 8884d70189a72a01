// A fresh driver image bound to the recording processor.
#pragma once

#include <gtest/gtest.h>

#include "sim/image/DriverImage.h"
#include "halt/HaltCode.h"
#include "HaltCpu.h"

namespace halttest {

class HaltImageTest : public ::testing::Test {
 protected:
  void SetUp() override { image_.BindCpu(cpu_.Ops()); }

  dxesim::DriverImage image_;
  HaltCpu cpu_;
};

}  // namespace halttest
