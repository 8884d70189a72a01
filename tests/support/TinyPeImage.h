// A small PE32+ boot service driver built byte by byte from the PE/COFF
// format, for tests of the loader and the code analysis: headers in the first
// 0x200 bytes, each section's raw data after them in the order given, each
// starting on a 0x200 boundary, memory in 4 KiB pages.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace testsupport {

using PeBytes = std::vector<uint8_t>;

inline void PutLe16(PeBytes &b, size_t at, uint16_t v) { b[at] = uint8_t(v), b[at + 1] = uint8_t(v >> 8); }
inline void PutLe32(PeBytes &b, size_t at, uint32_t v) { PutLe16(b, at, uint16_t(v)), PutLe16(b, at + 2, uint16_t(v >> 16)); }
inline void PutLe64(PeBytes &b, size_t at, uint64_t v) { PutLe32(b, at, uint32_t(v)), PutLe32(b, at + 4, uint32_t(v >> 32)); }

inline constexpr uint32_t kTinyCodeFlags = 0x60000020;  // code, execute, read
inline constexpr uint32_t kTinyDataFlags = 0xC0000040;  // initialised data, read, write

struct TinySection {
  std::string name;
  uint32_t rva;
  uint32_t virtualSize;
  PeBytes raw;  // SizeOfRawData is its size
  uint32_t flags;
};

struct TinyPe {
  uint64_t imageBase = 0x180000000;
  uint32_t entryRva = 0x1000;
  std::vector<TinySection> sections;
  uint32_t relocationRva = 0;  // the base relocation directory, when its size is not 0
  uint32_t relocationSize = 0;
};

// The file; `rawOffsets` (when given) receives each section's file offset.
inline PeBytes BuildTinyPe(const TinyPe &pe, std::vector<uint32_t> *rawOffsets = nullptr) {
  constexpr size_t kHeaders = 0x200, coff = 0x44, opt = coff + 20, table = opt + 240;
  PeBytes b(kHeaders, 0);
  b[0] = 'M', b[1] = 'Z';
  PutLe32(b, 0x3C, 0x40);
  PutLe32(b, 0x40, 0x00004550);  // "PE\0\0"
  PutLe16(b, coff, 0x8664);
  PutLe16(b, coff + 2, uint16_t(pe.sections.size()));
  PutLe16(b, coff + 16, 240);
  PutLe16(b, coff + 18, 0x22);  // executable, large address aware
  PutLe16(b, opt, 0x20B);
  PutLe32(b, opt + 16, pe.entryRva);
  PutLe64(b, opt + 24, pe.imageBase);
  PutLe32(b, opt + 32, 0x1000);  // section alignment
  PutLe32(b, opt + 36, 0x200);   // file alignment
  uint32_t sizeOfImage = 0x1000;
  for (const TinySection &s : pe.sections) {
    const uint32_t mapped = s.virtualSize > s.raw.size() ? s.virtualSize : uint32_t(s.raw.size());
    sizeOfImage = s.rva + ((mapped + 0xFFF) & ~0xFFFu);
  }
  PutLe32(b, opt + 56, sizeOfImage);
  PutLe32(b, opt + 60, kHeaders);
  PutLe16(b, opt + 68, 11);  // EFI boot service driver
  PutLe32(b, opt + 108, 16);
  PutLe32(b, opt + 112 + 8 * 5, pe.relocationRva);
  PutLe32(b, opt + 112 + 8 * 5 + 4, pe.relocationSize);
  for (size_t i = 0; i < pe.sections.size(); i++) {
    const TinySection &s = pe.sections[i];
    const size_t at = table + 40 * i;
    const uint32_t offset = uint32_t(b.size());
    std::memcpy(&b[at], s.name.data(), s.name.size() < 8 ? s.name.size() : 8);
    PutLe32(b, at + 8, s.virtualSize);
    PutLe32(b, at + 12, s.rva);
    PutLe32(b, at + 16, uint32_t(s.raw.size()));
    PutLe32(b, at + 20, offset);
    PutLe32(b, at + 36, s.flags);
    b.insert(b.end(), s.raw.begin(), s.raw.end());
    b.resize((b.size() + 0x1FF) & ~size_t(0x1FF), 0);
    if (rawOffsets != nullptr) rawOffsets->push_back(offset);
  }
  return b;
}

}  // namespace testsupport
