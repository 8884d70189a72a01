#include "sim/image/DriverImage.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <link.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string_view>

#include <fmt/format.h>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "sim/image/PeDriver.h"

// AddressSanitizer's, where the process has it.
extern "C" void *__asan_region_is_poisoned(void *begin, size_t size) __attribute__((weak));

namespace dxesim {

namespace {

// The first bytes of a file, up to `count`; none when it cannot be opened.
std::optional<std::string> FirstBytes(const std::string &path, size_t count) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes(count, '\0');
  in.read(bytes.data(), std::streamsize(count));
  bytes.resize(size_t(in.gcount()));
  return bytes;
}

constexpr std::string_view kElfMagic = "\x7f" "ELF";

// "7b 22 76 61" (at most four bytes), for a file of no known kind.
std::string HexBytes(const std::string &bytes) {
  std::string text;
  for (unsigned char byte : bytes) text += fmt::format("{}{:02x}", text.empty() ? "" : " ", byte);
  return text.empty() ? "nothing (an empty file)" : text;
}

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
  const TrapPath trapPath = options.trapPath ? *options.trapPath : TrapPathFromEnvironment();
  return LoadPeImageFile(path, trapPath);
}

}  // namespace

std::string DriverImage::DefaultPath() {
  if (const char *env = std::getenv("DXESIM_DRIVER"); env != nullptr && *env != '\0') {
    return env;
  }
  return SETUP_MIRROR_DRIVER_PATH;
}

std::string DriverImage::Check(const std::string &path, const ImageOptions &options) {
  const std::string file = path.empty() ? DefaultPath() : path;
  const std::optional<std::string> start = FirstBytes(file, kElfMagic.size());
  if (!start) throw ImageFault(file + ": cannot open the driver image: " + std::strerror(errno));
  if (start->starts_with("MZ")) return LoadPe(file, options)->mapProblem;
  if (!start->starts_with(kElfMagic)) {
    throw ImageFault(file + ": not a driver image: neither a PE32+ image (which starts \"MZ\") nor an ELF shared "
                            "object (which starts 7f 45 4c 46); it starts " + HexBytes(*start));
  }
  void *handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char *error = dlerror();
    throw ImageFault(file + ": an ELF file the dynamic loader cannot load as a shared object: " +
                     (error ? error : "unknown error"));
  }
  // Kept open: the boots' dlopen finds it mapped, as a debugger saw it
  // loaded (closing and loading it again confuses gdb's symbol lookup).
  return "";
}

// The host object's writable bytes outside its read-only-after-relocation
// part: .data and .bss, as the dynamic loader left them.
struct DriverImage::WritableData {
  struct Range {
    uintptr_t begin = 0;
    std::vector<uint8_t> bytes;
  };
  std::vector<Range> ranges;

  static void CopyBytes(uint8_t *to, const uint8_t *from, size_t size);
  void Restore() const {
    for (const Range &range : ranges) CopyBytes(reinterpret_cast<uint8_t *>(range.begin), range.bytes.data(), range.bytes.size());
  }
};

namespace {

// The sections in which an image built for coverage-guided fuzzing keeps its
// coverage counters, as offsets from its load base. They lie in its writable
// data but are the fuzzer's, not the driver's: a refresh leaves them, so the
// counts of every boot of an input add up.
struct CoverageSection {
  uintptr_t begin, end;
  bool counters;  // the counters themselves (else their table or flags)
};
std::vector<CoverageSection> CoverageSections(const std::string &path) {
  std::vector<CoverageSection> found;
  std::ifstream in(path, std::ios::binary);
  ElfW(Ehdr) header{};
  if (!in.read(reinterpret_cast<char *>(&header), sizeof header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_shentsize != sizeof(ElfW(Shdr)) || header.e_shstrndx >= header.e_shnum) {
    return found;
  }
  std::vector<ElfW(Shdr)> sections(header.e_shnum);
  in.seekg(std::streamoff(header.e_shoff));
  if (!in.read(reinterpret_cast<char *>(sections.data()), std::streamsize(sections.size() * sizeof(ElfW(Shdr))))) {
    return found;
  }
  const ElfW(Shdr) &names = sections[header.e_shstrndx];
  std::string table(names.sh_size, '\0');
  in.seekg(std::streamoff(names.sh_offset));
  if (!in.read(table.data(), std::streamsize(table.size()))) return found;
  for (const ElfW(Shdr) &section : sections) {
    if (section.sh_name >= table.size()) continue;
    const char *name = table.c_str() + section.sh_name;
    // (__sancov_pcs, the table of the counters' places, never changes after
    // the loader's relocation: nothing to restore.)
    if (std::strcmp(name, "__sancov_cntrs") == 0 || std::strcmp(name, "__sancov_bool_flag") == 0 ||
        std::strcmp(name, "__sancov_guards") == 0 || std::strcmp(name, "__sancov_pcs") == 0) {
      found.push_back({uintptr_t(section.sh_addr), uintptr_t(section.sh_addr + section.sh_size),
                       std::strcmp(name, "__sancov_cntrs") == 0});
    }
  }
  return found;
}

}  // namespace

// An image built with AddressSanitizer has poisoned red zones between its
// globals; in a process with the sanitizer (whether or not the model itself
// is instrumented) they are copied like any other byte, past the sanitizer's
// checks and its interception of memcpy, a word at a time. Volatile words:
// the compiler may not make the loop a call to memcpy.
#if defined(__clang__)
#define DXESIM_UNCHECKED_COPY __attribute__((no_sanitize("address", "coverage")))
#else
#define DXESIM_UNCHECKED_COPY __attribute__((no_sanitize("address")))
#endif
DXESIM_UNCHECKED_COPY void DriverImage::WritableData::CopyBytes(uint8_t *to, const uint8_t *from, size_t size) {
  if (__asan_region_is_poisoned == nullptr) {
    std::memcpy(to, from, size);
    return;
  }
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t word;
    __builtin_memcpy(&word, from + i, 8);
    *reinterpret_cast<volatile uint64_t *>(to + i) = word;
  }
  volatile uint8_t *out = to;
  for (; i < size; i++) out[i] = from[i];
}

namespace {

// Which mappings of the host object have their fresh bytes copied: the first
// DriverImage of a mapping copies them, the others (while it lives) share
// them. An entry expires when the last DriverImage of the mapping goes.
std::map<void *, std::weak_ptr<const DriverImage::WritableData>> &FreshData() {
  static std::map<void *, std::weak_ptr<const DriverImage::WritableData>> fresh;
  return fresh;
}

}  // namespace

DriverImage::DriverImage(const std::string &path, const ImageOptions &options) : options_(options) {
  const std::string file = path.empty() ? DefaultPath() : path;
  path_ = file;
  if (StartsAsPe(file)) {
    pe_ = std::make_unique<PeDriver>(LoadPe(file, options));
    NoteCode();
    return;
  }
  LoadHost();
}

void DriverImage::LoadHost() {
  // RTLD_LOCAL and the image's -Bsymbolic link keep every image self-contained.
  handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char *error = dlerror();
    throw std::runtime_error("cannot load the driver image " + path_ + ": " + (error ? error : "unknown error"));
  }
  auto &fresh = FreshData();
  std::erase_if(fresh, [](const auto &entry) { return entry.second.expired(); });
  if (auto known = fresh[handle_].lock()) {
    // Mapped already by a DriverImage that is still alive: bring its data back.
    fresh_ = known;
    fresh_->Restore();
  }
  struct link_map *map = nullptr;
  if (dlinfo(handle_, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr) {
    struct Search {
      uintptr_t base;
      std::vector<CodeRange> *code;
      WritableData *data;
      std::vector<CoverageSection> counters;
    };
    auto data = std::make_shared<WritableData>();
    Search search{uintptr_t(map->l_addr), &code_, fresh_ ? nullptr : data.get(), CoverageSections(path_)};
    coverage_.clear();
    for (CoverageSection &section : search.counters) {
      section.begin += search.base;
      section.end += search.base;
      if (section.counters) coverage_.push_back({section.begin, section.end, search.base});
    }
    dl_iterate_phdr(
        [](struct dl_phdr_info *info, size_t, void *context) {
          auto *search = static_cast<Search *>(context);
          if (uintptr_t(info->dlpi_addr) != search->base) return 0;
          uintptr_t relroBegin = 0, relroEnd = 0;
          for (ElfW(Half) i = 0; i < info->dlpi_phnum; i++) {
            const ElfW(Phdr) &segment = info->dlpi_phdr[i];
            if (segment.p_type != PT_GNU_RELRO) continue;
            relroBegin = search->base + segment.p_vaddr;
            relroEnd = relroBegin + segment.p_memsz;
          }
          for (ElfW(Half) i = 0; i < info->dlpi_phnum; i++) {
            const ElfW(Phdr) &segment = info->dlpi_phdr[i];
            if (segment.p_type != PT_LOAD) continue;
            uintptr_t begin = search->base + segment.p_vaddr;
            uintptr_t end = begin + segment.p_memsz;
            if ((segment.p_flags & PF_X) != 0) search->code->push_back({begin, end, search->base});
            if ((segment.p_flags & PF_W) == 0 || search->data == nullptr) continue;
            // The part made read-only after relocation never changes.
            if (relroBegin <= begin && relroEnd > begin) begin = std::min(relroEnd, end);
            if (relroEnd >= end && relroBegin < end) end = std::max(relroBegin, begin);
            if (begin >= end) continue;
            // The coverage counters are cut out (the rest of a piece that
            // they split is kept on either side).
            std::vector<std::pair<uintptr_t, uintptr_t>> pieces{{begin, end}};
            for (const CoverageSection &cut : search->counters) {
              std::vector<std::pair<uintptr_t, uintptr_t>> kept;
              for (const auto &[b, e] : pieces) {
                if (cut.end <= b || cut.begin >= e) {
                  kept.emplace_back(b, e);
                  continue;
                }
                if (b < cut.begin) kept.emplace_back(b, cut.begin);
                if (cut.end < e) kept.emplace_back(cut.end, e);
              }
              pieces = std::move(kept);
            }
            for (const auto &[b, e] : pieces) {
              WritableData::Range range{b, std::vector<uint8_t>(e - b)};
              WritableData::CopyBytes(range.bytes.data(), reinterpret_cast<const uint8_t *>(b), e - b);
              search->data->ranges.push_back(std::move(range));
            }
          }
          return 1;
        },
        &search);
    if (!fresh_) fresh_ = data;
  }
  if (!fresh_) fresh_ = std::make_shared<WritableData>();
  fresh[handle_] = fresh_;
  entry_ = Symbol("_ModuleEntryPoint");
}

void DriverImage::NoteCode() {
  code_.clear();
  const PeMapping &mapping = pe_->Mapping();
  for (const PeMapping::Range &range : mapping.Code()) {
    code_.push_back({uintptr_t(range.begin), uintptr_t(range.end), uintptr_t(mapping.Address())});
  }
}

void DriverImage::Refresh() {
  if (pe_) {
    // The copy goes back to its file and comes out again freshened (PeDriver).
    std::shared_ptr<const PeImageFile> file = pe_->Shared();
    pe_.reset();
    pe_ = std::make_unique<PeDriver>(std::move(file));
    NoteCode();
    return;
  }
  fresh_->Restore();
}

std::optional<uint64_t> DriverImage::CodeOffsetOf(uintptr_t address) const {
  for (const CodeRange &range : code_) {
    if (address >= range.begin && address < range.end) return address - range.base;
  }
  return std::nullopt;
}

std::string DriverImage::SymbolAt(uintptr_t address) const {
  const std::optional<uint64_t> rva = CodeOffsetOf(address);
  if (!rva) return "";
  if (pe_ != nullptr) {
    const auto &names = pe_->File().names;
    auto after = names.upper_bound(uint32_t(*rva));
    if (after == names.begin()) return "";
    --after;
    char text[24];
    std::snprintf(text, sizeof text, "+0x%llx", static_cast<unsigned long long>(*rva - after->first));
    return after->second + text;
  }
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

std::string DriverImage::NameAt(const void *address) const {
  if (pe_) return pe_->NameAt(address);
  bool inside = false;
  for (const CodeRange &range : code_) inside = inside || (uintptr_t(address) >= range.begin && uintptr_t(address) < range.end);
  if (!inside) return HostSymbolAt(address);
  // The image's own functions stay where they are while it is loaded.
  auto known = names_.find(address);
  if (known == names_.end()) known = names_.emplace(address, HostSymbolAt(address)).first;
  return known->second;
}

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
  return reinterpret_cast<EntryPoint>(entry_)(imageHandle, systemTable);
}

}  // namespace dxesim
