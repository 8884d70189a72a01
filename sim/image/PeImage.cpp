#include "sim/image/PeImage.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sim/trace/Text.h"

namespace dxesim {

namespace {

// The model's own reading of the PE/COFF layout.
constexpr uint16_t kMzSignature = 0x5A4D;        // "MZ"
constexpr uint32_t kPeSignature = 0x00004550;    // "PE\0\0"
constexpr uint32_t kLfanewOffset = 0x3C;
constexpr uint16_t kMachineX64 = 0x8664;
constexpr uint16_t kOptionalMagicPe32Plus = 0x20B;
constexpr uint16_t kSubsystemEfiBootServiceDriver = 11;
constexpr uint32_t kCoffHeaderSize = 20;
constexpr uint32_t kOptionalFixedSize = 112;  // PE32+ optional header up to the directories
constexpr uint32_t kSectionHeaderSize = 40;
constexpr uint32_t kMaxDirectories = 16;
constexpr uint32_t kMaxSizeOfImage = 64u << 20;
constexpr uint32_t kPageSize = 4096;
// A boot service driver's ImageBase and its section alignment keep to the
// 64 KiB granule the firmware allocates images in.
constexpr uint64_t kImageGranule = 64 * 1024;

constexpr uint32_t kScnMemExecute = 0x20000000;
constexpr uint32_t kScnMemWrite = 0x80000000;
constexpr uint32_t kScnCntCode = 0x00000020;

enum Directory : uint32_t {
  kDirImport = 1,
  kDirBaseReloc = 5,
  kDirBoundImport = 11,
  kDirDelayImport = 13,
};

constexpr uint16_t kRelAbsolute = 0;
constexpr uint16_t kRelDir64 = 10;

uint16_t U16(const std::vector<uint8_t> &b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }
uint32_t U32(const std::vector<uint8_t> &b, size_t at) { return uint32_t(U16(b, at)) | uint32_t(U16(b, at + 2)) << 16; }
uint64_t U64(const std::vector<uint8_t> &b, size_t at) { return uint64_t(U32(b, at)) | uint64_t(U32(b, at + 4)) << 32; }

[[noreturn]] void Fault(const std::string &what) { throw ImageFault(what); }

// [offset, offset + size) inside a buffer of `total` bytes, without overflow.
bool Inside(uint64_t offset, uint64_t size, uint64_t total) { return offset <= total && size <= total - offset; }

uint32_t AlignUp(uint32_t value, uint32_t alignment) { return (value + alignment - 1) / alignment * alignment; }

}  // namespace

bool PeSection::Executable() const { return (characteristics & (kScnMemExecute | kScnCntCode)) != 0; }
bool PeSection::Writable() const { return (characteristics & kScnMemWrite) != 0; }
uint32_t PeSection::MappedSize() const { return std::max(virtualSize, rawSize); }

bool PeFile::LooksLikePe(const std::vector<uint8_t> &bytes) {
  if (bytes.size() < 2 || U16(bytes, 0) != kMzSignature) return false;
  // A file that starts as MZ is meant as a PE image; the checks say what is wrong with it.
  return true;
}

PeFile::PeFile(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {
  const uint64_t size = bytes_.size();
  if (size < kLfanewOffset + 4) Fault("truncated: " + std::to_string(size) + " bytes, too short for a DOS header");
  if (U16(bytes_, 0) != kMzSignature) Fault("no MZ signature");
  const uint32_t pe = U32(bytes_, kLfanewOffset);
  if (!Inside(pe, 4 + kCoffHeaderSize, size)) {
    Fault("truncated: the PE header at " + HexString(pe) + " lies beyond the end of the file (" +
          std::to_string(size) + " bytes)");
  }
  if (U32(bytes_, pe) != kPeSignature) Fault("no PE signature at " + HexString(pe));

  const uint32_t coff = pe + 4;
  const uint16_t machine = U16(bytes_, coff);
  if (machine != kMachineX64) Fault("machine " + HexString(machine) + " is not x86-64 (0x8664)");
  const uint16_t sectionCount = U16(bytes_, coff + 2);
  timeDateStamp_ = U32(bytes_, coff + 4);
  const uint16_t optionalSize = U16(bytes_, coff + 16);

  const uint32_t opt = coff + kCoffHeaderSize;
  if (optionalSize < kOptionalFixedSize || !Inside(opt, optionalSize, size)) {
    Fault("truncated optional header (" + std::to_string(optionalSize) + " bytes at " + HexString(opt) + ")");
  }
  const uint16_t magic = U16(bytes_, opt);
  if (magic != kOptionalMagicPe32Plus) Fault("optional header magic " + HexString(magic) + " is not PE32+ (0x20b)");
  entryRva_ = U32(bytes_, opt + 16);
  imageBase_ = U64(bytes_, opt + 24);
  const uint32_t sectionAlignment = U32(bytes_, opt + 32);
  sizeOfImage_ = U32(bytes_, opt + 56);
  sizeOfHeaders_ = U32(bytes_, opt + 60);
  const uint16_t subsystem = U16(bytes_, opt + 68);
  if (subsystem != kSubsystemEfiBootServiceDriver) {
    Fault("subsystem " + std::to_string(subsystem) + " is not an EFI boot service driver (11)");
  }
  if (imageBase_ % kImageGranule != 0) {
    Fault("ImageBase " + HexString(imageBase_) + " is not a multiple of 64 KiB (0x10000)");
  }
  if (sectionAlignment > kImageGranule) {
    Fault("section alignment " + HexString(sectionAlignment) + " is above 64 KiB (0x10000)");
  }
  if (sectionAlignment == 0 || sectionAlignment % kPageSize != 0) {
    Fault("section alignment " + HexString(sectionAlignment) +
          " is not a multiple of 4 KiB (the loader protects each section's pages)");
  }
  if (sizeOfImage_ == 0 || sizeOfImage_ > kMaxSizeOfImage) Fault("SizeOfImage " + HexString(sizeOfImage_) + " is out of range");
  if (sizeOfHeaders_ > size) {
    Fault("truncated: the headers (SizeOfHeaders " + HexString(sizeOfHeaders_) + ") run past the end of the file (" +
          std::to_string(size) + " bytes)");
  }
  if (sizeOfHeaders_ > sizeOfImage_) Fault("SizeOfHeaders " + HexString(sizeOfHeaders_) + " exceeds SizeOfImage");
  const uint32_t directoryCount = U32(bytes_, opt + 108);
  if (directoryCount > kMaxDirectories || kOptionalFixedSize + 8ull * directoryCount > optionalSize) {
    Fault("data directory count " + std::to_string(directoryCount) + " does not fit the optional header");
  }

  // Sections: raw data inside the file, memory inside SizeOfImage, in order, not overlapping.
  const uint32_t table = opt + optionalSize;
  if (sectionCount == 0) Fault("no sections");
  if (!Inside(table, uint64_t(sectionCount) * kSectionHeaderSize, size)) Fault("truncated: the section table runs past the end of the file");
  uint64_t lastEnd = sizeOfHeaders_;
  for (uint32_t i = 0; i < sectionCount; i++) {
    const uint32_t at = table + i * kSectionHeaderSize;
    PeSection s;
    s.name.assign(reinterpret_cast<const char *>(&bytes_[at]), strnlen(reinterpret_cast<const char *>(&bytes_[at]), 8));
    s.virtualSize = U32(bytes_, at + 8);
    s.rva = U32(bytes_, at + 12);
    s.rawSize = U32(bytes_, at + 16);
    s.rawOffset = U32(bytes_, at + 20);
    s.characteristics = U32(bytes_, at + 36);
    const std::string which = "section " + std::to_string(i + 1) + " (" + s.name + ")";
    if (s.rawSize != 0 && !Inside(s.rawOffset, s.rawSize, size)) {
      Fault("truncated: " + which + " raw data " + HexString(s.rawOffset) + "+" + HexString(s.rawSize) +
            " runs past the end of the file (" + std::to_string(size) + " bytes)");
    }
    if (!Inside(s.rva, s.MappedSize(), sizeOfImage_)) {
      Fault(which + " at RVA " + HexString(s.rva) + "+" + HexString(s.MappedSize()) + " lies outside SizeOfImage " +
            HexString(sizeOfImage_));
    }
    if (s.rva < lastEnd || s.rva % kPageSize != 0) {
      Fault(which + " at RVA " + HexString(s.rva) + " overlaps the headers or the section before it, or is not page-aligned");
    }
    lastEnd = uint64_t(s.rva) + s.MappedSize();
    sections_.push_back(s);
  }
  const PeSection *entry = SectionAt(entryRva_);
  if (entry == nullptr || !entry->Executable()) Fault("entry point RVA " + HexString(entryRva_) + " is not in a code section");

  for (uint32_t d = 0; d < directoryCount; d++) {
    const uint32_t rva = U32(bytes_, opt + kOptionalFixedSize + 8 * d);
    const uint32_t dirSize = U32(bytes_, opt + kOptionalFixedSize + 8 * d + 4);
    if (rva == 0 && dirSize == 0) continue;
    if (d == kDirImport || d == kDirBoundImport || d == kDirDelayImport) {
      Fault("has imports (data directory " + std::to_string(d) + "): a boot service driver links against no other image");
    }
    if (!Inside(rva, dirSize, sizeOfImage_)) {
      Fault("data directory " + std::to_string(d) + " at " + HexString(rva) + "+" + HexString(dirSize) +
            " lies outside SizeOfImage");
    }
    if (d == kDirBaseReloc) {
      const uint8_t *blocks = FileBytesAt(rva, dirSize);
      if (blocks == nullptr) Fault("base relocation directory " + HexString(rva) + "+" + HexString(dirSize) + " is not in the file");
      hasRelocations_ = true;
      const size_t base = size_t(blocks - bytes_.data());
      uint32_t offset = 0;
      while (offset < dirSize) {
        if (dirSize - offset < 8) Fault("base relocation block at +" + HexString(offset) + " is truncated");
        const uint32_t page = U32(bytes_, base + offset);
        const uint32_t blockSize = U32(bytes_, base + offset + 4);
        if (blockSize < 8 || blockSize % 2 != 0 || blockSize > dirSize - offset) {
          Fault("base relocation block at +" + HexString(offset) + " has a bad size " + HexString(blockSize));
        }
        for (uint32_t e = 8; e < blockSize; e += 2) {
          const uint16_t entryWord = U16(bytes_, base + offset + e);
          const uint16_t type = entryWord >> 12;
          const uint32_t target = page + (entryWord & 0xFFF);
          if (type == kRelAbsolute) continue;
          if (type != kRelDir64) Fault("relocation type " + std::to_string(type) + " at " + HexString(target) + " is not DIR64");
          if (uint64_t(page) + (entryWord & 0xFFF) + 8 > sizeOfImage_) {
            Fault("relocation at " + HexString(uint64_t(page) + (entryWord & 0xFFF)) + " lies outside the image");
          }
          relocations_.push_back(target);
        }
        offset += blockSize;
      }
    }
  }
}

const PeSection *PeFile::SectionAt(uint32_t rva) const {
  for (const PeSection &s : sections_) {
    if (rva >= s.rva && rva - s.rva < s.MappedSize()) return &s;
  }
  return nullptr;
}

const uint8_t *PeFile::FileBytesAt(uint32_t rva, uint32_t size) const {
  const PeSection *s = SectionAt(rva);
  if (s == nullptr || !Inside(rva - s->rva, size, s->rawSize)) return nullptr;
  return bytes_.data() + s->rawOffset + (rva - s->rva);
}

uint32_t AppendedRva(const PeFile &file) { return AlignUp(file.SizeOfImage(), kPageSize); }

PeMapping::PeMapping(const PeFile &file, const CodeChanges &changes, uint64_t preferred)
    : size_(AppendedRva(file)), mapped_(size_ + AlignUp(uint32_t(changes.appended.size()), kPageSize)) {
  void *memory = MAP_FAILED;
  if (preferred != 0) {
    memory = mmap(reinterpret_cast<void *>(preferred), mapped_, PROT_READ | PROT_WRITE,
                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    // Kernels before 4.17 take the flag as a hint and may map elsewhere.
    if (memory != MAP_FAILED && memory != reinterpret_cast<void *>(preferred)) {
      munmap(memory, mapped_);
      memory = MAP_FAILED;
    }
  }
  if (memory == MAP_FAILED) memory = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) {
    throw std::runtime_error("cannot map the image's " + std::to_string(mapped_) + " bytes: " + std::strerror(errno));
  }
  base_ = static_cast<uint8_t *>(memory);
  const auto &bytes = file.Bytes();
  std::memcpy(base_, bytes.data(), file.SizeOfHeaders());
  for (const PeSection &s : file.Sections()) {
    const uint32_t copy = s.virtualSize == 0 ? s.rawSize : std::min(s.rawSize, s.virtualSize);
    if (copy != 0) std::memcpy(base_ + s.rva, bytes.data() + s.rawOffset, copy);
  }
  const uint64_t delta = Address() - file.ImageBase();
  relocated_ = delta != 0;
  if (delta != 0) {
    if (!file.HasRelocationDirectory()) {
      munmap(base_, mapped_);
      throw std::runtime_error("the image has no base relocations and its ImageBase " + HexString(file.ImageBase()) +
                               " is not where it was mapped");
    }
    for (uint32_t rva : file.Relocations()) {
      uint64_t word;
      std::memcpy(&word, base_ + rva, 8);
      word += delta;
      std::memcpy(base_ + rva, &word, 8);
    }
  }
  for (const CodePatch &patch : changes.patches) std::memcpy(base_ + patch.rva, patch.bytes.data(), patch.bytes.size());

  mprotect(base_, AlignUp(file.SizeOfHeaders(), kPageSize), PROT_READ);
  for (const PeSection &s : file.Sections()) {
    const uint32_t length = AlignUp(s.MappedSize(), kPageSize);
    if (length == 0) continue;
    const int protection = s.Executable() ? PROT_READ | PROT_EXEC : s.Writable() ? PROT_READ | PROT_WRITE : PROT_READ;
    mprotect(base_ + s.rva, length, protection);
    if (s.Executable()) {
      code_.push_back({Address() + s.rva, Address() + s.rva + s.MappedSize(),
                       std::vector<uint8_t>(base_ + s.rva, base_ + s.rva + s.MappedSize())});
    }
  }
  // The appended code runs as part of the image: a fault in it is the image's.
  if (!changes.appended.empty()) {
    std::memcpy(base_ + size_, changes.appended.data(), changes.appended.size());
    mprotect(base_ + size_, mapped_ - size_, PROT_READ | PROT_EXEC);
    code_.push_back({Address() + size_, Address() + size_ + changes.appended.size(), changes.appended});
  }
}

void PeMapping::CopyWritable(const PeFile &file, const PeSection &s) {
  const uint32_t copy = s.virtualSize == 0 ? s.rawSize : std::min(s.rawSize, s.virtualSize);
  const uint32_t length = AlignUp(s.MappedSize(), kPageSize);
  if (copy != 0) std::memcpy(base_ + s.rva, file.Bytes().data() + s.rawOffset, copy);
  std::memset(base_ + s.rva + copy, 0, length - copy);
  const uint64_t delta = Address() - file.ImageBase();
  if (delta == 0) return;
  for (uint32_t rva : file.Relocations()) {
    if (rva < s.rva || rva - s.rva >= s.MappedSize()) continue;
    uint64_t word;
    std::memcpy(&word, base_ + rva, 8);
    word += delta;
    std::memcpy(base_ + rva, &word, 8);
  }
}

void PeMapping::Reset(const PeFile &file) {
  for (const PeSection &s : file.Sections()) {
    if (s.Writable() && !s.Executable()) CopyWritable(file, s);
  }
}

PeMapping::~PeMapping() {
  if (base_ != nullptr) munmap(base_, mapped_);
}

bool PeMapping::InCode(uint64_t address) const { return CodeEnd(address) != 0; }

const uint8_t *PeMapping::LoadedCode(uint64_t address) const {
  for (const Range &r : code_) {
    if (address >= r.begin && address < r.end) return r.loaded.data() + (address - r.begin);
  }
  return nullptr;
}

uint64_t PeMapping::CodeEnd(uint64_t address) const {
  for (const Range &r : code_) {
    if (address >= r.begin && address < r.end) return r.end;
  }
  return 0;
}

}  // namespace dxesim
