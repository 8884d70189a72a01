// A freshly loaded copy of the driver's host image.
//
// Every DriverImage maps the driver shared object anew, so its module-wide
// state is exactly what the image holds before the entry point runs, as when
// firmware loads the PE image. Only one image is loaded at a time; the
// destructor unloads it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "arch/host/HostCpu.h"
#include "include/UefiServices.h"

namespace dxesim {

class DriverImage {
 public:
  // Loads the image at `path`, or the built one when `path` is empty
  // (the environment variable DXESIM_DRIVER overrides the built path).
  explicit DriverImage(const std::string &path = "");
  ~DriverImage();
  DriverImage(const DriverImage &) = delete;
  DriverImage &operator=(const DriverImage &) = delete;

  // Address of an exported symbol of the image; throws std::runtime_error when absent.
  void *Symbol(const char *name) const;
  template <typename T>
  T *Get(const char *name) const {
    return reinterpret_cast<T *>(Symbol(name));
  }
  template <typename Fn>
  Fn Function(const char *name) const {
    return reinterpret_cast<Fn>(Symbol(name));
  }

  // Where the image's code lies, with the image's load base: the fault
  // guard's watched ranges.
  struct CodeRange {
    uintptr_t begin = 0, end = 0, base = 0;
  };
  const std::vector<CodeRange> &Code() const { return code_; }
  // "Symbol+0x1c" for an address inside the image, "" when no symbol covers it.
  std::string SymbolAt(uintptr_t address) const;

  void BindCpu(const HOST_CPU_OPS *ops) const;
  EFI_STATUS Entry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable) const;

  static std::string DefaultPath();

  // The built image loaded from a private copy of its file: a fresh image even
  // while another load of the same file is still mapped (tests that build the
  // next image before dropping the last one).
  static std::unique_ptr<DriverImage> LoadPrivateCopy();

 private:
  void *handle_ = nullptr;
  std::vector<CodeRange> code_;
};

}  // namespace dxesim
