// The seed of a test's varied data: taken from the named environment variable
// when it is set (to replay a failure), otherwise fresh for every run. Tests
// print it with every failure.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <random>

namespace testsupport {

inline uint64_t ReplayableSeed(const char *variable) {
  if (const char *text = std::getenv(variable)) return std::strtoull(text, nullptr, 0);
  return std::random_device{}();
}

}  // namespace testsupport
