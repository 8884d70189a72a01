#include "sim/image/PeDriver.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>

#include "sim/trace/Text.h"

namespace dxesim {

namespace {

// Publics and statics of the map: " 0001:00000060  _ModuleEntryPoint  0000000140001060  obj".
void ReadMap(PeImageFile &image) {
  std::ifstream in(image.mapPath);
  if (!in) {
    image.mapProblem = "there is no map file " + image.mapPath;
    return;
  }
  static const std::regex timestamp(R"(^\s*Timestamp is ([0-9a-fA-F]+))");
  static const std::regex symbol(R"(^\s*[0-9a-fA-F]{4}:[0-9a-fA-F]{8}\s+(\S+)\s+([0-9a-fA-F]{16})\s)");
  std::string line;
  std::smatch match;
  bool stampSeen = false;
  while (std::getline(in, line)) {
    if (!stampSeen && std::regex_search(line, match, timestamp)) {
      stampSeen = true;
      if (std::stoul(match[1].str(), nullptr, 16) != image.file.TimeDateStamp()) {
        image.mapProblem = "the map file " + image.mapPath + " belongs to another link of the image";
        return;
      }
      continue;
    }
    if (!std::regex_search(line, match, symbol)) continue;
    const uint64_t address = std::stoull(match[2].str(), nullptr, 16);
    if (address < image.file.ImageBase() || address - image.file.ImageBase() >= image.file.SizeOfImage()) continue;
    const uint32_t rva = uint32_t(address - image.file.ImageBase());
    image.symbols.emplace(match[1].str(), rva);
    image.names.emplace(rva, match[1].str());
  }
  if (image.symbols.empty()) image.mapProblem = "the map file " + image.mapPath + " lists no symbols";
}

PeFile CheckedFile(const std::string &path, std::vector<uint8_t> bytes) {
  try {
    return PeFile(std::move(bytes));
  } catch (const ImageFault &e) {
    throw ImageFault(path + ": " + e.what());
  }
}

}  // namespace

PeImageFile::PeImageFile(std::string path_, std::vector<uint8_t> bytes, TrapPath trapPath)
    : path(std::move(path_)), file(CheckedFile(path, std::move(bytes))), code(AnalyseCode(file)),
      plan(PlanPatches(file, code, trapPath)) {
  mapPath = std::filesystem::path(path).replace_extension(".map").string();
  ReadMap(*this);
}

std::shared_ptr<const PeImageFile> LoadPeImageFile(const std::string &path, TrapPath trapPath) {
  struct Identity {
    dev_t device;
    ino_t inode;
    off_t size;
    int64_t modifiedNs;
    bool operator==(const Identity &) const = default;
  };
  struct Entry {
    Identity identity;
    TrapPath trapPath;
    std::shared_ptr<const PeImageFile> image;
  };
  static std::mutex lock;
  static std::map<std::string, Entry> cache;

  struct stat info {};
  if (stat(path.c_str(), &info) != 0) throw std::runtime_error("cannot read the driver image " + path);
  const Identity identity{info.st_dev, info.st_ino, info.st_size,
                          int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
  std::lock_guard<std::mutex> guard(lock);
  auto it = cache.find(path);
  if (it != cache.end() && it->second.trapPath == trapPath && it->second.identity == identity) return it->second.image;

  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes(size_t(info.st_size));
  if (!in || !in.read(reinterpret_cast<char *>(bytes.data()), std::streamsize(bytes.size()))) {
    throw std::runtime_error("cannot read the driver image " + path);
  }
  auto image = std::make_shared<const PeImageFile>(path, std::move(bytes), trapPath);
  cache[path] = Entry{identity, trapPath, image};
  return image;
}

namespace {
std::mutex gSpareLock;
}

PeDriver::PeDriver(std::shared_ptr<const PeImageFile> file) : file_(std::move(file)) {
  {
    std::lock_guard<std::mutex> guard(gSpareLock);
    if (file_->spare) mapping_ = std::move(file_->spare);
  }
  if (mapping_) {
    mapping_->Reset(file_->file);
  } else {
    mapping_ = std::make_unique<PeMapping>(file_->file, file_->plan.changes, file_->file.ImageBase());
  }
}

PeDriver::~PeDriver() {
  std::lock_guard<std::mutex> guard(gSpareLock);
  // One copy is kept: one at the image's ImageBase when there is one, so the
  // next load goes there again.
  if (!file_->spare || (file_->spare->Relocated() && !mapping_->Relocated())) file_->spare = std::move(mapping_);
}

void *PeDriver::Symbol(const char *name) const {
  auto it = file_->symbols.find(name);
  return it == file_->symbols.end() ? nullptr : mapping_->At(it->second);
}

std::string PeDriver::NameAt(const void *address) const {
  const uint64_t a = reinterpret_cast<uint64_t>(address);
  if (a < mapping_->Address() || a - mapping_->Address() >= mapping_->Size()) return "";
  auto it = file_->names.find(uint32_t(a - mapping_->Address()));
  return it == file_->names.end() ? "" : it->second;
}

std::unique_ptr<TrapSession> PeDriver::ArmTraps(Machine &machine) const {
  return std::make_unique<TrapSession>(machine, *mapping_, file_->plan);
}

}  // namespace dxesim
