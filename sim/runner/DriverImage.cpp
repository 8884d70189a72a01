#include "sim/runner/DriverImage.h"

#include <dlfcn.h>
#include <link.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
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
  struct link_map *map = nullptr;
  if (dlinfo(handle_, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr) {
    struct Search {
      uintptr_t base;
      std::vector<CodeRange> *code;
    } search{uintptr_t(map->l_addr), &code_};
    dl_iterate_phdr(
        [](struct dl_phdr_info *info, size_t, void *data) {
          auto *search = static_cast<Search *>(data);
          if (uintptr_t(info->dlpi_addr) != search->base) return 0;
          for (ElfW(Half) i = 0; i < info->dlpi_phnum; i++) {
            const ElfW(Phdr) &segment = info->dlpi_phdr[i];
            if (segment.p_type != PT_LOAD || (segment.p_flags & PF_X) == 0) continue;
            const uintptr_t begin = search->base + segment.p_vaddr;
            search->code->push_back({begin, begin + segment.p_memsz, search->base});
          }
          return 1;
        },
        &search);
  }
}

std::string DriverImage::SymbolAt(uintptr_t address) const {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void *>(address), &info) == 0 || info.dli_sname == nullptr) return "";
  bool inside = false;
  for (const CodeRange &range : code_) inside = inside || (address >= range.begin && address < range.end);
  if (!inside || reinterpret_cast<uintptr_t>(info.dli_fbase) != code_.front().base) return "";
  char offset[24];
  std::snprintf(offset, sizeof offset, "+0x%llx",
                static_cast<unsigned long long>(address - reinterpret_cast<uintptr_t>(info.dli_saddr)));
  return std::string(info.dli_sname) + offset;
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
