// The PE loader: damaged images refused before any boot with the fault named,
// and a good one mapped as firmware would load it: relocated, each section
// with its protection, and every load starting from the image's own state.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "sim/image/DriverImage.h"
#include "sim/image/PeDriver.h"
#include "sim/image/PeImage.h"
#include "tests/sim/DxesimProcess.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// A path that can't be opened gives an empty vector rather than an error. Binary mode keeps each
// byte as it is on disk.
Bytes ReadAll(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}
// Replaces the whole file, so a truncated image leaves no tail of a longer one written before it.
// The temporary stream closes at the end of the statement, which puts the bytes in the file before
// the caller goes on.
void WriteAll(const fs::path &path, const Bytes &bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}
// Little-endian, byte by byte, so `at` needs no alignment; the bytes 64 86 give 0x8664. Nothing
// checks the range: the caller keeps `at + 1` inside `b`.
uint16_t Get16(const Bytes &b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }
uint32_t Get32(const Bytes &b, size_t at) { return Get16(b, at) | uint32_t(Get16(b, at + 2)) << 16; }
void Put16(Bytes &b, size_t at, uint16_t v) { b[at] = uint8_t(v), b[at + 1] = uint8_t(v >> 8); }
void Put32(Bytes &b, size_t at, uint32_t v) { Put16(b, at, uint16_t(v)), Put16(b, at + 2, uint16_t(v >> 16)); }

// The PE/COFF layout as the format defines it, read here on its own.
struct Layout {
  // File offsets of the COFF header, the optional header and the section table, each found from
  // the one before.
  size_t coff, optional, sections;
  uint32_t sizeOfImage, relocRva;
  explicit Layout(const Bytes &b) {
    // The word at 0x3C is the offset of the four-byte PE signature, so `coff` lies just past it
    // and `coff - 4` is the signature itself.
    coff = Get32(b, 0x3C) + 4;
    optional = coff + 20;
    sections = optional + Get16(b, coff + 16);
    sizeOfImage = Get32(b, optional + 56);
    // In PE32+ the data directories start 112 bytes into the optional header, 8 bytes each. Number
    // 5, the base relocations, is therefore at 112 + 40 = 152.
    relocRva = Get32(b, optional + 112 + 8 * 5);
  }
  size_t Directory(int d) const { return optional + 112 + 8 * d; }
  size_t Section(int i) const { return sections + 40 * i; }
  // File offset of an RVA, through the section table.
  size_t FileOffset(const Bytes &b, uint32_t rva) const {
    // The match goes by raw size, as only bytes present in the file have an offset. An RVA in no
    // section's raw data, such as a zero-filled tail, gives 0.
    for (int i = 0; i < Get16(b, coff + 2); i++) {
      const uint32_t va = Get32(b, Section(i) + 12), raw = Get32(b, Section(i) + 16);
      if (rva >= va && rva < va + raw) return Get32(b, Section(i) + 20) + (rva - va);
    }
    return 0;
  }
};

const fs::path kImage = SETUP_MIRROR_EFI_PATH;

class PeLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kImage)) GTEST_SKIP() << "the PE image was not built";
    // The process id keeps test processes running side by side out of each other's files.
    dir = fs::temp_directory_path() / ("pe-loader-" + std::to_string(getpid()));
    fs::create_directories(dir);
    original = ReadAll(kImage);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
  Bytes original;
};

TEST_F(PeLoaderTest, DamagedImagesAreRefusedBeforeAnyBootNamingTheFileAndTheFault) {
  struct Case {
    const char *name;
    std::function<void(Bytes &, const Layout &)> damage;
    const char *message;
  };
  const Case cases[] = {
      {"machine i386", [](Bytes &b, const Layout &l) { Put16(b, l.coff, 0x14C); }, "machine 0x14c is not x86-64"},
      {"PE32 magic", [](Bytes &b, const Layout &l) { Put16(b, l.optional, 0x10B); }, "magic 0x10b is not PE32+"},
      {"application subsystem", [](Bytes &b, const Layout &l) { Put16(b, l.optional + 68, 10); },
       "subsystem 10 is not an EFI boot service driver"},
      {"no PE signature", [](Bytes &b, const Layout &l) { b[l.coff - 4] = 'X'; }, "no PE signature"},
      {"section data past the end of the file",
       [](Bytes &b, const Layout &l) { Put32(b, l.Section(1) + 20, uint32_t(b.size())); }, "runs past the end of the file"},
      {"section outside SizeOfImage", [](Bytes &b, const Layout &l) { Put32(b, l.optional + 56, 0x5000); },
       "outside SizeOfImage"},
      {"relocation directory outside SizeOfImage",
       [](Bytes &b, const Layout &l) { Put32(b, l.Directory(5), l.sizeOfImage + 0x1000); }, "data directory 5"},
      {"an import directory",
       [](Bytes &b, const Layout &l) { Put32(b, l.Directory(1), 0x5000), Put32(b, l.Directory(1) + 4, 0x28); },
       "has imports"},
      {"relocation block of size 3",
       [](Bytes &b, const Layout &l) { Put32(b, l.FileOffset(b, l.relocRva) + 4, 3); }, "has a bad size"},
      {"relocation outside the image",
       [](Bytes &b, const Layout &l) { Put32(b, l.FileOffset(b, l.relocRva), l.sizeOfImage - 4); },
       "lies outside the image"},
      {"relocation of another type",
       [](Bytes &b, const Layout &l) {
         const size_t entry = l.FileOffset(b, l.relocRva) + 8;
         Put16(b, entry, uint16_t(0x3000 | (Get16(b, entry) & 0xFFF)));
       },
       "relocation type 3"},
      // The relocations' RVA: data wherever the sections of a grown image lie.
      {"entry point in data", [](Bytes &b, const Layout &l) { Put32(b, l.optional + 16, l.relocRva); },
       "is not in a code section"},
      {"truncated after the headers", [](Bytes &b, const Layout &) { b.resize(0x300); }, "truncated"},
      {"truncated inside the DOS header", [](Bytes &b, const Layout &) { b.resize(40); }, "too short"},
  };
  const fs::path store = dir / "store.json";
  const std::string storeText = R"({"variables": []})";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes damaged = original;
    c.damage(damaged, Layout(original));
    const fs::path image = dir / "damaged.efi";
    WriteAll(image, damaged);
    std::ofstream(store) << storeText;
    const fs::path trace = dir / "trace.jsonl";
    const auto run = dxesim::test::RunDxesim("boot --driver " + image.string() + " --store " + store.string() +
                                             " --trace " + trace.string());
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find(image.string() + ": "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(fs::exists(trace)) << "a boot ran";
    std::ifstream in(store);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), storeText);
  }
}

// Permissions of the process's mappings over [begin, end): "r-x", "rw-", ...
std::string Protection(uint64_t address) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    uint64_t begin = 0, end = 0;
    char perms[5] = {};
    // The fourth permission character, private or shared, is read but dropped from the result. The
    // end address is exclusive, as in the maps file.
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &begin, &end, perms) == 3 && address >= begin && address < end) {
      return std::string(perms, 3);
    }
  }
  return "unmapped";
}

TEST_F(PeLoaderTest, ALoadedCopyIsRelocatedAndEachSectionHasItsProtection) {
  const dxesim::PeFile file(original);
  const dxesim::PeMapping copy(file, {});
  const Layout layout(original);
  const uint64_t imageBase = *reinterpret_cast<const uint64_t *>(&original[layout.optional + 24]);
  // With a delta of 0 the comparison below would hold even if no relocation had been applied.
  ASSERT_NE(copy.Address(), imageBase) << "the kernel chose the linked base; the relocations were not exercised";
  // Unsigned arithmetic also covers a copy below its linked base: from 0x180000000 to 0x170000000
  // the delta wraps to 0xFFFFFFFFF0000000, and 0x180001000 plus that is 0x170001000.
  const uint64_t delta = copy.Address() - imageBase;
  ASSERT_FALSE(file.Relocations().empty());
  for (uint32_t rva : file.Relocations()) {
    uint64_t inFile = 0, loaded = 0;
    std::memcpy(&inFile, &original[layout.FileOffset(original, rva)], 8);
    std::memcpy(&loaded, copy.Base() + rva, 8);
    EXPECT_EQ(loaded, inFile + delta) << "relocation at RVA 0x" << std::hex << rva;
  }
  // .text, .rdata, .data as the linker lays them out.
  for (int i = 0; i < 3; i++) {
    const uint32_t rva = Get32(original, layout.Section(i) + 12);
    const uint32_t flags = Get32(original, layout.Section(i) + 36);
    // Execute is tested before write, so a section flagged with both is expected to be r-x. Flags
    // 0x60000020 give r-x and 0xC0000040 give rw-.
    const char *expected = (flags & 0x20000000) ? "r-x" : (flags & 0x80000000) ? "rw-" : "r--";
    EXPECT_EQ(Protection(copy.Address() + rva), expected) << "section " << i;
  }
  EXPECT_TRUE(copy.InCode(copy.Address() + file.EntryRva()));
}

TEST_F(PeLoaderTest, EveryLoadStartsFromTheImagesOwnState) {
  // Each pass dirties two variables and drops the image; the second and third passes would see
  // those values if a load reused the memory of an earlier one.
  for (int load = 0; load < 3; load++) {
    dxesim::DriverImage image(kImage.string());
    ASSERT_EQ(image.Kind(), dxesim::ImageKind::Pe);
    auto *context = image.Get<void *>("mFirmwareContext");
    EXPECT_EQ(context[1], nullptr) << "load " << load << " still holds the system table of the last one";
    // Any non-null pointer serves here; it is never followed.
    context[1] = &load;  // as the entry point's first store would
    EXPECT_EQ(*image.Get<uint64_t>("DebugSerialBase"), 0x3F8u) << "the data section is the image's own";
    *image.Get<uint64_t>("DebugSerialBase") = 0x2F8;
  }
  dxesim::DriverImage linked(kImage.string());
  // A round trip: the name gives an address, and the address must give the same name back.
  EXPECT_EQ(linked.NameAt(linked.Symbol("_ModuleEntryPoint")), "_ModuleEntryPoint");
}

TEST_F(PeLoaderTest, TheKindIsToldByContentNotByName) {
  const fs::path renamed = dir / "driver.so";
  fs::copy_file(kImage, renamed);
  fs::path map = kImage;
  // `replace_extension` changes the local `map`, not `kImage`. The copy takes the stem of the
  // renamed image, so the symbol lookup below has a map beside it.
  fs::copy_file(map.replace_extension(".map"), dir / "driver.map");
  dxesim::DriverImage image(renamed.string());
  EXPECT_EQ(image.Kind(), dxesim::ImageKind::Pe);
  EXPECT_NE(image.Symbol("PmRegisterCallBack"), nullptr);
}

}  // namespace
