// The shipped image as a driver of the model: the checked file with its code
// analysis and its map file's symbols (read once per file and kept while the
// file stays the same), and one loaded copy per boot.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "sim/image/ImageCode.h"
#include "sim/image/PeImage.h"
#include "sim/image/Traps.h"

namespace dxesim {

class Machine;

struct PeImageFile {
  std::string path;
  PeFile file;
  CodeAnalysis code;
  PatchPlan plan;
  std::string mapPath;     // the linker's map beside the image ("X.efi" -> "X.map")
  std::string mapProblem;  // why there are no symbols, when there are none
  std::unordered_map<std::string, uint32_t> symbols;  // name -> RVA
  std::map<uint32_t, std::string> names;              // RVA -> name
  // The copy the last boot left, ready to be Reset() (see PeDriver).
  mutable std::unique_ptr<PeMapping> spare;

  PeImageFile(std::string path, std::vector<uint8_t> bytes, TrapPath trapPath);
};

// Reads, checks and analyses the file, or returns the one already read while
// the file is the same (device, inode, size and modification time). A damaged
// image throws ImageFault "PATH: what".
std::shared_ptr<const PeImageFile> LoadPeImageFile(const std::string &path, TrapPath trapPath);

// One loaded copy per boot. A copy that a finished boot left goes back to
// its file and is Reset() for the next load of the same file, which is all
// that a fresh mapping would differ in: loading then costs a copy of the
// writable sections and their relocations, and no system call.
class PeDriver {
 public:
  // The copy goes to the image's ImageBase when that range is free, else
  // wherever there is room (PeMapping); the last boot's copy, freshened, is
  // taken again when there is one.
  explicit PeDriver(std::shared_ptr<const PeImageFile> file);
  ~PeDriver();
  PeDriver(const PeDriver &) = delete;
  PeDriver &operator=(const PeDriver &) = delete;

  const PeImageFile &File() const { return *file_; }
  const std::shared_ptr<const PeImageFile> &Shared() const { return file_; }
  const PeMapping &Mapping() const { return *mapping_; }
  void *Symbol(const char *name) const;  // null when unknown
  std::string NameAt(const void *address) const;  // "" when no symbol starts there
  void *EntryPoint() const { return mapping_->At(file_->file.EntryRva()); }
  std::unique_ptr<TrapSession> ArmTraps(Machine &machine) const;

 private:
  std::shared_ptr<const PeImageFile> file_;
  std::unique_ptr<PeMapping> mapping_;
};

}  // namespace dxesim
