// The PE32+ image kind: the shipped SetupMirrorDxe.efi, checked once per file
// and mapped afresh for every boot, to run natively in the model's process.
//
// PeFile holds a file that passed every header check; a damaged file throws
// ImageFault, whose text names what is wrong. PeMapping is one loaded copy:
// SizeOfImage of fresh memory, headers and sections copied, DIR64 base
// relocations applied, the trap engine's code changes written, then code
// pages read-only and executable, data pages writable.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace dxesim {

class ImageFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct PeSection {
  std::string name;
  uint32_t rva = 0;
  uint32_t virtualSize = 0;
  uint32_t rawOffset = 0;
  uint32_t rawSize = 0;
  uint32_t characteristics = 0;
  bool Executable() const;
  bool Writable() const;
  // Bytes of the section in memory (at least its raw data).
  uint32_t MappedSize() const;
};

class PeFile {
 public:
  // True when the bytes begin as a PE image does (MZ, and "PE\0\0" where
  // e_lfanew points); the kind of a driver file is told by this, not its name.
  static bool LooksLikePe(const std::vector<uint8_t> &bytes);

  // Checks every header, section and directory bound and the relocation
  // blocks; throws ImageFault naming the first fault.
  explicit PeFile(std::vector<uint8_t> bytes);

  const std::vector<uint8_t> &Bytes() const { return bytes_; }
  uint64_t ImageBase() const { return imageBase_; }
  uint32_t SizeOfImage() const { return sizeOfImage_; }
  uint32_t SizeOfHeaders() const { return sizeOfHeaders_; }
  uint32_t EntryRva() const { return entryRva_; }
  uint32_t TimeDateStamp() const { return timeDateStamp_; }
  const std::vector<PeSection> &Sections() const { return sections_; }
  // RVAs of the 64-bit words that DIR64 relocations fix up.
  const std::vector<uint32_t> &Relocations() const { return relocations_; }
  bool HasRelocationDirectory() const { return hasRelocations_; }
  // The section holding `rva`, or null.
  const PeSection *SectionAt(uint32_t rva) const;
  // File bytes of [rva, rva + size) when they lie in one section's raw data, else null.
  const uint8_t *FileBytesAt(uint32_t rva, uint32_t size) const;

 private:
  std::vector<uint8_t> bytes_;
  uint64_t imageBase_ = 0;
  uint32_t sizeOfImage_ = 0;
  uint32_t sizeOfHeaders_ = 0;
  uint32_t entryRva_ = 0;
  uint32_t timeDateStamp_ = 0;
  bool hasRelocations_ = false;
  std::vector<PeSection> sections_;
  std::vector<uint32_t> relocations_;
};

// Bytes written over instructions in a loaded copy.
struct CodePatch {
  uint32_t rva;
  std::vector<uint8_t> bytes;
};

// What the trap engine changes in every loaded copy: bytes over some of its
// instructions, and code of its own placed right after the image (at
// AppendedRva), read-only and executable like the image's code.
struct CodeChanges {
  std::vector<CodePatch> patches;
  std::vector<uint8_t> appended;
};
// Where appended code starts: SizeOfImage rounded up to a page.
uint32_t AppendedRva(const PeFile &file);

class PeMapping {
 public:
  // Maps SizeOfImage anew: at `preferred` when that range is free (the
  // image's own ImageBase, so a debugger's symbols, read once, stay right for
  // every boot), else (or with `preferred` 0) wherever the kernel has room;
  // the relocations move the copy to where it is.
  PeMapping(const PeFile &file, const CodeChanges &changes, uint64_t preferred = 0);
  ~PeMapping();
  PeMapping(const PeMapping &) = delete;
  PeMapping &operator=(const PeMapping &) = delete;

  // Makes this copy as fresh as a new mapping at the same address: the
  // writable sections are copied from the file again (the rest zeroed) and
  // their relocations applied. Read-only pages need nothing: the image could
  // not change them, and their relocations depend only on the address.
  void Reset(const PeFile &file);

  uint8_t *Base() const { return base_; }
  uint64_t Address() const { return reinterpret_cast<uint64_t>(base_); }
  // True when the copy is not at the image's ImageBase (its relocations moved it).
  bool Relocated() const { return relocated_; }
  uint32_t Size() const { return size_; }  // the image's pages, without the appended code
  void *At(uint32_t rva) const { return base_ + rva; }
  // True when `address` lies in an executable section of this copy or in
  // its appended code.
  bool InCode(uint64_t address) const;
  // The end of the executable section holding `address` (for bounded decoding).
  uint64_t CodeEnd(uint64_t address) const;
  // The code at `address` (in an executable section) as this copy was
  // loaded: relocated and patched, but without the INT3 a debugger may have
  // written over an instruction since, which the trap engine must not see.
  const uint8_t *LoadedCode(uint64_t address) const;
  // The executable sections of this copy and the appended code (the fault
  // guard watches them).
  struct Range {
    uint64_t begin;
    uint64_t end;
    std::vector<uint8_t> loaded;  // the bytes of [begin, end) when mapped
  };
  const std::vector<Range> &Code() const { return code_; }

 private:
  uint8_t *base_ = nullptr;
  uint32_t size_ = 0;
  uint32_t mapped_ = 0;  // size_ and the appended code's pages
  bool relocated_ = false;
  void CopyWritable(const PeFile &file, const PeSection &section);
  std::vector<Range> code_;
};

}  // namespace dxesim
