#include "sim/runner/DriverImage.h"

#include <dlfcn.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace dxesim {

std::string DriverImage::DefaultPath() {
  if (const char *env = std::getenv("DXESIM_DRIVER"); env != nullptr && *env != '\0') {
    return env;
  }
  return SETUP_MIRROR_DRIVER_PATH;
}

DriverImage::DriverImage(const std::string &path) {
  const std::string file = path.empty() ? DefaultPath() : path;
  // RTLD_LOCAL and the image's -Bsymbolic link keep every image self-contained.
  handle_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char *error = dlerror();
    throw std::runtime_error("cannot load the driver image " + file + ": " + (error ? error : "unknown error"));
  }
}

DriverImage::~DriverImage() {
  if (handle_ != nullptr) {
    dlclose(handle_);
  }
}

std::unique_ptr<DriverImage> DriverImage::LoadPrivateCopy() {
  namespace fs = std::filesystem;
  static std::atomic<unsigned> copies;
  const fs::path copy = fs::temp_directory_path() /
                        ("driver-image-" + std::to_string(getpid()) + "-" + std::to_string(copies++) + ".so");
  fs::copy_file(DefaultPath(), copy, fs::copy_options::overwrite_existing);
  auto image = std::make_unique<DriverImage>(copy.string());
  fs::remove(copy);  // the mapping stays
  return image;
}

void *DriverImage::Symbol(const char *name) const {
  void *address = dlsym(handle_, name);
  if (address == nullptr) {
    throw std::runtime_error(std::string("the driver image has no symbol ") + name);
  }
  return address;
}

void DriverImage::BindCpu(const HOST_CPU_OPS *ops) const {
  Function<void (*)(const HOST_CPU_OPS *)>("HostCpuBind")(ops);
}

EFI_STATUS DriverImage::Entry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable) const {
  using EntryPoint = EFI_STATUS(EFIAPI *)(EFI_HANDLE, EFI_SYSTEM_TABLE *);
  return Function<EntryPoint>("_ModuleEntryPoint")(imageHandle, systemTable);
}

}  // namespace dxesim
