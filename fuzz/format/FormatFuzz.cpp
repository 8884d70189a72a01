// libFuzzer target of the format engine. An input is:
//   2 bytes   buffer size (little-endian, low 11 bits: 0 to 2047)
//   format    up to the first NUL byte, in an allocation of exactly its size
//   material  the rest: 8 bytes per value slot; for a pointer slot one byte
//             (0: null, else a length) and then the pointed-to characters
// Every slot is aimed at what its directive reads: pointers for %s %S %a %g %t
// go to allocations of exactly the size needed, so any read beyond them, like
// any write beyond the output buffer, is caught by AddressSanitizer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "format/FormatDirective.h"

namespace {

struct Material {
  const uint8_t *data;
  size_t size;
  uint8_t Byte() {
    if (size == 0) return 0;
    size--;
    return *data++;
  }
  uint64_t Value() {
    uint64_t value = 0;
    for (int index = 0; index < 8; index++) value |= uint64_t{Byte()} << (8 * index);
    return value;
  }
};

// Owns the memory that pointer slots point at.
struct Arena {
  std::vector<std::unique_ptr<uint8_t[]>> blocks;
  uint8_t *Allocate(size_t size) {
    blocks.emplace_back(new uint8_t[size]);
    return blocks.back().get();
  }
};

uint64_t PointerSlot(CHAR8 conversion, Material &material, Arena &arena) {
  uint8_t selector = material.Byte();
  if (selector == 0) return 0;
  size_t characters = selector % 48;
  switch (conversion) {
    case 'a': {
      uint8_t *text = arena.Allocate(characters + 1);
      for (size_t index = 0; index < characters; index++) text[index] = material.Byte();
      text[characters] = 0;
      return reinterpret_cast<uintptr_t>(text);
    }
    case 's':
    case 'S': {
      // Odd selectors start the string at an odd address.
      size_t offset = selector & 1;
      uint8_t *block = arena.Allocate(offset + 2 * (characters + 1));
      uint8_t *text = block + offset;
      for (size_t index = 0; index < 2 * characters; index++) text[index] = material.Byte();
      text[2 * characters] = 0;
      text[2 * characters + 1] = 0;
      return reinterpret_cast<uintptr_t>(text);
    }
    default: {
      size_t size = conversion == 'g' ? 16 : 6;
      uint8_t *block = arena.Allocate(size);
      for (size_t index = 0; index < size; index++) block[index] = material.Byte();
      return reinterpret_cast<uintptr_t>(block);
    }
  }
}

// One slot per consumed argument, filled by what the directive consuming it reads.
std::vector<uint64_t> BuildSlots(const CHAR8 *format, Material &material, Arena &arena) {
  std::vector<uint64_t> slots;
  FORMAT_ARGUMENTS counter = ArgumentsFrom(nullptr);
  FORMAT_DIRECTIVE directive;
  for (const CHAR8 *at = NextDirective(format, &directive, &counter); at != nullptr;
       at = NextDirective(at + 1, &directive, &counter)) {
    while (slots.size() < counter.Taken) slots.push_back(material.Value());  // asterisks
    if (*at == '\0') break;
    if (!ConversionTakesArgument(*at)) continue;
    counter.Taken++;
    bool pointer = *at == 's' || *at == 'S' || *at == 'a' || *at == 'g' || *at == 't';
    slots.push_back(pointer ? PointerSlot(*at, material, arena) : material.Value());
  }
  return slots;
}

void Check(bool condition) {
  if (!condition) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  size_t bufferSize = (data[0] | (data[1] << 8)) & 0x7FF;
  const uint8_t *formatStart = data + 2;
  const uint8_t *formatEnd = static_cast<const uint8_t *>(memchr(formatStart, 0, size - 2));
  size_t formatLength = formatEnd ? static_cast<size_t>(formatEnd - formatStart) : size - 2;
  // The format in an allocation of exactly its length and NUL, so that a read
  // past its NUL is caught like any other.
  std::unique_ptr<CHAR8[]> format(new CHAR8[formatLength + 1]);
  memcpy(format.get(), formatStart, formatLength);
  format[formatLength] = '\0';
  size_t used = 2 + formatLength + (formatEnd ? 1 : 0);
  Material material = {data + used, size - used};

  Arena arena;
  std::vector<uint64_t> slots = BuildSlots(format.get(), material, arena);
  Check(slots.size() == CountFormatArguments(format.get()));
  // Exactly as many slots as the format consumes, in their own allocation.
  std::unique_ptr<UINT64[]> list(new UINT64[slots.size() + (slots.empty() ? 1 : 0)]);
  for (size_t index = 0; index < slots.size(); index++) list[index] = slots[index];

  // Twice, into buffers of exactly bufferSize bytes prefilled differently: the
  // count's characters must agree (so every one was written) and every byte
  // after the NUL must still hold its fill.
  const uint8_t fills[2] = {0xA5, 0x5A};
  std::unique_ptr<CHAR8[]> outputs[2];
  UINTN counts[2];
  for (int run = 0; run < 2; run++) {
    outputs[run].reset(new CHAR8[bufferSize == 0 ? 1 : bufferSize]);
    memset(outputs[run].get(), fills[run], bufferSize == 0 ? 1 : bufferSize);
    counts[run] = FormatToBuffer(outputs[run].get(), bufferSize, format.get(), list.get());
  }
  Check(counts[0] == counts[1]);
  UINTN count = counts[0];
  if (bufferSize == 0) {
    Check(count == 0);
    Check(static_cast<uint8_t>(outputs[0][0]) == fills[0]);
    return 0;
  }
  Check(count <= bufferSize - 1);
  Check(memcmp(outputs[0].get(), outputs[1].get(), count) == 0);
  for (int run = 0; run < 2; run++) {
    Check(outputs[run][count] == '\0');
    for (size_t index = count + 1; index < bufferSize; index++)
      Check(static_cast<uint8_t>(outputs[run][index]) == fills[run]);
  }
  return 0;
}
