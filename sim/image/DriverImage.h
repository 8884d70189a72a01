// A freshly loaded copy of the driver: the host image (a shared object built
// with arch/host, whose processor seam calls the machine model) or the
// shipped PE32+ image (SetupMirrorDxe.efi, run natively with its privileged
// instructions trapped and performed on the machine model). The kind is told
// by the file's content: MZ at its start means a PE image.
//
// Every DriverImage starts with the image's module-wide state exactly as the
// image holds it before the entry point runs, as when firmware loads it, and
// Refresh() brings it back there for the next boot. The host object is mapped
// by the dynamic loader once while any DriverImage of it lives; its writable
// data and bss are copied when it is first mapped and written back by every
// later DriverImage of it and by every Refresh(), all but the sections that
// hold a fuzzing build's coverage counters (CoverageCounters()). The PE
// image's copy is freshened in the same way (PeDriver). Only one image is in use at a time; the destructor unloads it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "arch/host/HostCpu.h"
#include "include/UefiServices.h"
#include "sim/platform/ImageSymbols.h"

namespace dxesim {

class Machine;
class PeDriver;
class TrapSession;

// How a PE image's trapped instructions reach the model (Traps.h).
enum class TrapPath : int;

struct ImageOptions {
  // The trap path of a PE image; without one, DXESIM_TRAP in the
  // environment says (the trap gates when it is unset).
  std::optional<TrapPath> trapPath;
  bool operator==(const ImageOptions &) const = default;
};

class DriverImage final : public ImageSymbols {
 public:
  // Loads the image at `path`, or the built one when `path` is empty
  // (the environment variable DXESIM_DRIVER overrides the built path).
  // A damaged PE image throws ImageFault ("PATH: what is wrong"); a PE image
  // on anything but x86-64 Linux throws std::runtime_error saying so.
  explicit DriverImage(const std::string &path = "", const ImageOptions &options = {});
  ~DriverImage();
  DriverImage(const DriverImage &) = delete;
  DriverImage &operator=(const DriverImage &) = delete;

  ImageKind Kind() const override { return pe_ ? ImageKind::Pe : ImageKind::Host; }
  const std::string &Path() const { return path_; }
  const ImageOptions &Options() const { return options_; }
  // The PE image's loaded copy (null for the host image).
  const PeDriver *Pe() const { return pe_.get(); }

  // Checks a driver file as a load would, the kind told by its first bytes:
  // "MZ" a PE32+ image, whose headers are checked; "\x7fELF" a host shared
  // object, which the dynamic loader must take. A missing file, a damaged PE
  // image, a shared object that does not load and a file of neither kind
  // throw ImageFault naming the file. Returns why the image has no symbols
  // (a PE image without its map: "there is no map file X.map"), "" when it
  // has them; only what writes the image's variables needs them.
  static std::string Check(const std::string &path, const ImageOptions &options = {});

  // Address of a symbol of the image (exported by the host image; from the
  // linker's map beside a PE image); throws std::runtime_error when absent.
  void *Symbol(const char *name) const override;

  // Where the image's code lies, with the image's load base: the fault
  // guard's watched ranges.
  struct CodeRange {
    uintptr_t begin = 0, end = 0, base = 0;
  };
  const std::vector<CodeRange> &Code() const { return code_; }
  // Host image built for coverage-guided fuzzing: the sections of its
  // coverage counters, which a Refresh() leaves as they are (empty otherwise).
  const std::vector<CodeRange> &CoverageCounters() const { return coverage_; }
  // "Symbol+0x1c" for an address inside the image's code, "" when no symbol
  // covers it. A PE image's map lists only the functions with external
  // names: an address is counted from the last listed one before it.
  std::string SymbolAt(uintptr_t address) const override;
  std::optional<uint64_t> CodeOffsetOf(uintptr_t address) const override;

  std::string NameAt(const void *address) const override;

  // Host image: binds its processor seam. PE image: nothing to bind; the
  // machine is reached through ArmTraps.
  void BindCpu(const HOST_CPU_OPS *ops) const;
  // For a PE image, arms trap-and-perform on `machine` for one boot; null for the host image.
  std::unique_ptr<TrapSession> ArmTraps(Machine &machine) const;
  EFI_STATUS Entry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable) const;

  static std::string DefaultPath();

  // Back to the state of a fresh load, for the next boot: the host object's
  // writable data and bss as they were when it was mapped; a fresh copy of
  // the PE image. The code stays where it is.
  void Refresh();

  // The built image loaded from a private copy of its file: a fresh image even
  // while another load of the same file is still mapped (tests that build the
  // next image before dropping the last one).
  static std::unique_ptr<DriverImage> LoadPrivateCopy();

 private:
  void NoteCode();
  void LoadHost();

  std::string path_;
  ImageOptions options_;
  void *handle_ = nullptr;
  std::vector<CodeRange> code_;
  std::vector<CodeRange> coverage_;
  std::unique_ptr<PeDriver> pe_;
  // Host image: its writable data and bss as first mapped, shared by every
  // DriverImage of the same mapping.

 public:
  struct WritableData;

 private:
  std::shared_ptr<const WritableData> fresh_;
  // Names of notify functions already looked up (the host image stays mapped).
  mutable std::unordered_map<const void *, std::string> names_;
  void *entry_ = nullptr;
};

}  // namespace dxesim
