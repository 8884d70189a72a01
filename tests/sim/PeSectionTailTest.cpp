// A section's memory beyond its raw data reads zero, as the PE/COFF format
// has it: where VirtualSize exceeds SizeOfRawData (the tail of .data, .bss)
// and where the raw data runs past VirtualSize (file alignment padding, not
// the section's). So in a fresh copy, and again after a reset of a copy
// whose image wrote all over its sections.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "sim/image/PeImage.h"
#include "tests/support/ReplayableSeed.h"
#include "tests/support/TinyPeImage.h"

namespace dxesim::test {
namespace {

using testsupport::PeBytes;

PeBytes Seeded(std::mt19937_64 &random, size_t size) {
  PeBytes bytes(size);
  for (uint8_t &byte : bytes) byte = uint8_t(random() | 1);  // never 0, so a zero is the loader's
  return bytes;
}

TEST(PeSectionTail, MemoryBeyondARawDataOrBeyondVirtualSizeReadsZero) {
  const uint64_t seed = testsupport::ReplayableSeed("PE_TAIL_SEED");
  SCOPED_TRACE("PE_TAIL_SEED=" + std::to_string(seed));
  std::mt19937_64 random(seed);
  struct Expected {
    uint32_t rva;
    uint32_t loaded;  // bytes taken from the file: the smaller of raw and virtual size
    uint32_t pages;   // bytes of the section's pages
  };
  PeBytes text(0x200, 0xCC);
  text[0] = 0xC3;
  // An empty block of base relocations, so that the copy may lie anywhere.
  testsupport::PutLe32(text, 0x100, 0x1000);
  testsupport::PutLe32(text, 0x104, 8);
  testsupport::TinyPe pe;
  pe.relocationRva = 0x1100;
  pe.relocationSize = 8;
  pe.sections = {
      {".text", 0x1000, 0x200, text, testsupport::kTinyCodeFlags},
      // A tail of 0x1400 bytes, across a page boundary.
      {".data", 0x2000, 0x1800, Seeded(random, 0x400), testsupport::kTinyDataFlags},
      // Raw data padded past VirtualSize.
      {".pad", 0x4000, 0x150, Seeded(random, 0x200), testsupport::kTinyDataFlags},
      {".bss", 0x5000, 0x300, {}, testsupport::kTinyDataFlags},
  };
  const Expected expected[] = {{0x2000, 0x400, 0x2000}, {0x4000, 0x150, 0x1000}, {0x5000, 0, 0x1000}};
  std::vector<uint32_t> offsets;
  const PeBytes bytes = testsupport::BuildTinyPe(pe, &offsets);
  const PeFile file(bytes);
  PeMapping mapping(file, {});

  auto check = [&](const char *when) {
    SCOPED_TRACE(when);
    for (size_t i = 0; i < std::size(expected); i++) {
      const Expected &e = expected[i];
      SCOPED_TRACE(pe.sections[i + 1].name);
      const uint8_t *at = mapping.Base() + e.rva;
      const uint8_t *raw = bytes.data() + offsets[i + 1];
      EXPECT_TRUE(std::equal(at, at + e.loaded, raw)) << "the raw data";
      const auto firstNonZero = std::find_if(at + e.loaded, at + e.pages, [](uint8_t b) { return b != 0; });
      EXPECT_EQ(firstNonZero - at, std::ptrdiff_t(e.pages)) << "zero from " << e.loaded << " to the section's end";
    }
  };
  check("a fresh copy");
  // The image writes everything it may write; a reset makes the copy fresh again.
  for (const Expected &e : expected) {
    const PeBytes scribble = Seeded(random, e.pages);
    std::copy(scribble.begin(), scribble.end(), mapping.Base() + e.rva);
  }
  mapping.Reset(file);
  check("after a reset");
}

}  // namespace
}  // namespace dxesim::test
