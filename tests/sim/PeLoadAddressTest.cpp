// Where the shipped image's copy goes: at its ImageBase whenever that range
// is free, so a debugger reads its symbols once for every boot; elsewhere,
// relocated, when the range is taken; the boot_start record says which.
// Runs on the PE image only (sim_tests.efi).
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "sim/firmware/VariableStore.h"
#include "sim/runner/BootRunner.h"
#include "sim/image/DriverImage.h"
#include "sim/image/PeImage.h"

namespace dxesim::test {
namespace {

std::vector<uint8_t> FileBytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool IsPe(const std::vector<uint8_t> &bytes) { return bytes.size() > 2 && bytes[0] == 'M' && bytes[1] == 'Z'; }

// The optional header's ImageBase, read from the file as a debugger would.
uint64_t ImageBaseOf(const std::vector<uint8_t> &bytes) {
  uint32_t pe;
  std::memcpy(&pe, bytes.data() + 0x3C, 4);
  uint64_t base;
  std::memcpy(&base, bytes.data() + pe + 24 + 24, 8);
  return base;
}

struct BootStart {
  uint64_t base;
  bool relocated;
};

std::vector<BootStart> BootStarts(const std::string &driver, uint32_t boots) {
  VariableStore store;
  Scenario scenario = Scenario::FromText("{}");
  Trace trace;
  BootRunner runner(store, scenario, trace);
  runner.driverPath = driver;
  runner.Run(boots);
  std::vector<BootStart> starts;
  for (const TraceRecord *r : trace.OfKind("boot_start")) {
    EXPECT_EQ(r->Text("format"), "pe32+");
    starts.push_back({r->Number("base"), r->Number("relocated") != 0});
  }
  return starts;
}

class PeLoadAddressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = DriverImage::DefaultPath();
    bytes = FileBytes(path);
    if (!IsPe(bytes)) GTEST_SKIP() << path << " is not a PE image";
  }
  std::string path;
  std::vector<uint8_t> bytes;
};

TEST_F(PeLoadAddressTest, EveryBootOfARunHasTheImageAtItsImageBase) {
  const uint64_t imageBase = ImageBaseOf(bytes);
  EXPECT_EQ(imageBase, 0x140000000u) << "lld-link's default base for an x86-64 image";
  for (const BootStart &start : BootStarts(path, 3)) {
    EXPECT_EQ(start.base, imageBase);
    EXPECT_FALSE(start.relocated);
  }
}

TEST_F(PeLoadAddressTest, WhenTheImageBaseIsTakenTheCopyIsRelocatedAndTheRecordSaysSo) {
  // The boots above (or these) leave the built image's copy at its ImageBase;
  // a second file of the same image then finds the range taken.
  BootStarts(path, 1);
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("pe-base-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path copy = dir / "SetupMirrorDxe.efi";
  std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(std::filesystem::path(path).replace_extension(".map"), dir / "SetupMirrorDxe.map",
                             std::filesystem::copy_options::overwrite_existing);
  const std::vector<BootStart> starts = BootStarts(copy.string(), 2);
  std::filesystem::remove_all(dir);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_NE(starts[0].base, ImageBaseOf(bytes));
  EXPECT_TRUE(starts[0].relocated);
  // Still one address for the whole run.
  EXPECT_EQ(starts[1].base, starts[0].base);
  EXPECT_TRUE(starts[1].relocated);
}

TEST_F(PeLoadAddressTest, ARelocatedCopyHasEveryAbsoluteAddressMovedByTheDistance) {
  const PeFile file(bytes);
  ASSERT_FALSE(file.Relocations().empty());
  const PeMapping first(file, {}, file.ImageBase());
  // The same address again is taken by `first`.
  const PeMapping second(file, {}, first.Address());
  EXPECT_NE(second.Address(), first.Address());
  EXPECT_TRUE(second.Relocated());
  for (const PeMapping *copy : {&first, &second}) {
    const uint64_t delta = copy->Address() - ImageBaseOf(bytes);
    EXPECT_EQ(copy->Relocated(), delta != 0);
    for (uint32_t rva : file.Relocations()) {
      uint64_t linked, loaded;
      std::memcpy(&linked, file.FileBytesAt(rva, 8), 8);
      std::memcpy(&loaded, copy->Base() + rva, 8);
      ASSERT_EQ(loaded, linked + delta) << "RVA " << rva;
    }
  }
}

}  // namespace
}  // namespace dxesim::test
