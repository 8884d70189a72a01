// The format engine's routines from one loaded driver image, and a call that
// checks the bounds of every result: the count fits the buffer, a NUL follows
// the stored text and no byte after it is touched.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/image/DriverImage.h"
#include "format/Format.h"
#include "tests/support/DriverFunction.h"

namespace formattest {


// Bytes that no case stores, around and after the output.
constexpr char kGuard = '\xA5';
constexpr size_t kGuardBytes = 16;

struct Result {
  UINTN count = 0;
  std::string text;        // the count characters stored
  bool untouched = false;  // not a byte of the buffer was written
};

class FormatImageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { image_ = std::make_unique<dxesim::DriverImage>(); }
  static void TearDownTestSuite() { image_.reset(); }

  static auto Format() { return DRIVER_FUNCTION(*image_, FormatToBuffer); }
  static auto Print() { return DRIVER_FUNCTION(*image_, PrintToBuffer); }
  static auto Length() { return DRIVER_FUNCTION(*image_, BoundedStringLength); }
  static auto Fill() { return DRIVER_FUNCTION(*image_, FillCharacters); }
  static auto Count() { return DRIVER_FUNCTION(*image_, CountFormatArguments); }

  // Formats into a buffer of `size` characters followed by guard bytes.
  template <typename Call>
  static Result Run(size_t size, Call call) {
    std::vector<char> buffer(size + kGuardBytes, kGuard);
    Result result;
    result.count = call(buffer.data(), size);
    result.untouched = true;
    for (char byte : buffer) {
      result.untouched = result.untouched && byte == kGuard;
    }
    if (result.untouched) {
      return result;
    }
    EXPECT_LT(result.count, size) << "the count leaves no room for the NUL";
    if (result.count >= size) {
      return result;
    }
    result.text.assign(buffer.data(), result.count);
    EXPECT_EQ(buffer[result.count], '\0') << "no NUL after the stored text";
    for (size_t index = result.count + 1; index < buffer.size(); index++) {
      EXPECT_EQ(buffer[index], kGuard) << "byte " << index << " written past the NUL";
    }
    return result;
  }

  static Result FormatSlots(size_t size, const char *format, const std::vector<UINT64> &slots) {
    return Run(size, [&](char *buffer, size_t bufferSize) {
      return Format()(buffer, bufferSize, format, slots.empty() ? nullptr : slots.data());
    });
  }

 private:
  static inline std::unique_ptr<dxesim::DriverImage> image_;
};

inline uint64_t Slot(const void *pointer) { return reinterpret_cast<uintptr_t>(pointer); }

}  // namespace formattest
