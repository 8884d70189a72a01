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

#include "runner/ImageCode.h"
#include "runner/PeImage.h"
#include "runner/Traps.h"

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

  PeImageFile(std::string path, std::vector<uint8_t> bytes, TrapPath trapPath);
};

// Reads, checks and analyses the file, or returns the one already read while
// the file is unchanged. A damaged image throws ImageFault "PATH: what".
std::shared_ptr<const PeImageFile> LoadPeImageFile(const std::string &path, const std::vector<uint8_t> &bytes,
                                                   TrapPath trapPath);

class PeDriver {
 public:
  // `atImageBase`: map the copy at the image's linked ImageBase (fails when taken).
  PeDriver(std::shared_ptr<const PeImageFile> file, bool atImageBase);

  const PeImageFile &File() const { return *file_; }
  const PeMapping &Mapping() const { return mapping_; }
  void *Symbol(const char *name) const;  // null when unknown
  std::string NameAt(const void *address) const;  // "" when no symbol starts there
  void *EntryPoint() const { return mapping_.At(file_->file.EntryRva()); }
  std::unique_ptr<TrapSession> ArmTraps(Machine &machine) const;

 private:
  std::shared_ptr<const PeImageFile> file_;
  PeMapping mapping_;
};

}  // namespace dxesim
