#include "sim/runner/DriverImage.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <link.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "sim/runner/PeDriver.h"

namespace dxesim {

namespace {

bool StartsAsPe(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  char magic[2] = {0, 0};
  in.read(magic, 2);
  return in.gcount() == 2 && magic[0] == 'M' && magic[1] == 'Z';
}

constexpr bool kNativePeSupported =
#if defined(__x86_64__) && defined(__linux__)
    true;
#else
    false;
#endif

std::shared_ptr<const PeImageFile> LoadPe(const std::string &path, const ImageOptions &options) {
  if (!kNativePeSupported) {
    throw std::runtime_error(path +
                             ": a PE32+ image runs natively only on x86-64 Linux; on this machine use the host image");
  }
  const TrapPath trapPath = options.trapByFaulting ? TrapPath::Fault : TrapPathFromEnvironment();
  return LoadPeImageFile(path, trapPath);
}

}  // namespace

std::string DriverImage::DefaultPath() {
  if (const char *env = std::getenv("DXESIM_DRIVER"); env != nullptr && *env != '\0') {
    return env;
  }
  return SETUP_MIRROR_DRIVER_PATH;
}

void DriverImage::Check(const std::string &path, const ImageOptions &options) {
  const std::string file = path.empty() ? DefaultPath() : path;
  if (StartsAsPe(file)) LoadPe(file, options);
}

DriverImage::DriverImage(const std::string &path, const ImageOptions &options) {
  const std::string file = path.empty() ? DefaultPath() : path;
  path_ = file;
  if (StartsAsPe(file)) {
    pe_ = std::make_unique<PeDriver>(LoadPe(file, options));
    const PeMapping &mapping = pe_->Mapping();
    for (const PeMapping::Range &range : mapping.Code()) {
      code_.push_back({uintptr_t(range.begin), uintptr_t(range.end), uintptr_t(mapping.Address())});
    }
    return;
  }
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
  if (pe_ != nullptr || code_.empty()) return "";  // the PE image's map names only where functions start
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
  if (pe_) {
    if (void *address = pe_->Symbol(name)) return address;
    const std::string &problem = pe_->File().mapProblem;
    throw std::runtime_error(std::string("the driver image ") + path_ + " has no symbol " + name +
                             (problem.empty() ? "" : " (" + problem + ")"));
  }
  void *address = dlsym(handle_, name);
  if (address == nullptr) {
    throw std::runtime_error(std::string("the driver image has no symbol ") + name);
  }
  return address;
}

std::string DriverImage::NameAt(const void *address) const { return pe_ ? pe_->NameAt(address) : HostSymbolAt(address); }

void DriverImage::BindCpu(const HOST_CPU_OPS *ops) const {
  if (pe_) return;
  Function<void (*)(const HOST_CPU_OPS *)>("HostCpuBind")(ops);
}

std::unique_ptr<TrapSession> DriverImage::ArmTraps(Machine &machine) const {
  return pe_ ? pe_->ArmTraps(machine) : nullptr;
}

EFI_STATUS DriverImage::Entry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable) const {
  using EntryPoint = EFI_STATUS(EFIAPI *)(EFI_HANDLE, EFI_SYSTEM_TABLE *);
  if (pe_) return reinterpret_cast<EntryPoint>(pe_->EntryPoint())(imageHandle, systemTable);
  return Function<EntryPoint>("_ModuleEntryPoint")(imageHandle, systemTable);
}

}  // namespace dxesim
