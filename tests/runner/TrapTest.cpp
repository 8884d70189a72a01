// Trap and perform: every privileged instruction of the shipped image is one
// the handler performs, both ways of reaching the handler give the same
// boots, and the process is as it was after a boot.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <asm/prctl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "sim/trace/PlatformGuids.h"
#include "sim/runner/BootRunner.h"
#include "sim/image/DriverImage.h"
#include "sim/image/ImageCode.h"
#include "sim/image/PeDriver.h"
#include "sim/image/Traps.h"
#include "sim/trace/Text.h"
#include "sim/trace/Timeline.h"
#include "tests/sim/DxesimProcess.h"
#include "tests/support/ImageComparison.h"
#include "tests/support/ScratchDir.h"

namespace {

namespace fs = std::filesystem;
using dxesim::InstructionKind;

// Tests that load the image check this path first and skip if nothing is there, so a build without
// the PE image can still run the decoding table test.
const fs::path kImage = SETUP_MIRROR_EFI_PATH;

// A failed decode is reported but does not stop the test, because a fatal gtest assertion cannot
// be used in a function that returns a value. The result starts zeroed.
dxesim::DecodedInstruction Decode(std::initializer_list<uint8_t> bytes) {
  const std::vector<uint8_t> code(bytes);
  dxesim::DecodedInstruction d{};
  EXPECT_TRUE(dxesim::DecodeInstruction(code.data(), code.size(), d));
  return d;
}

// Each row puts two separate questions to the decoder's result: is the instruction privileged at
// all, and does the handler perform it. Rows marked false, such as hlt, must still be recognised
// as privileged.
TEST(TrapTable, TheHandlerPerformsExactlyTheInstructionsTheMachineModels) {
  struct Case {
    std::initializer_list<uint8_t> bytes;
    const char *text;
    bool performed;
  } const cases[] = {
      {{0xEC}, "in al, dx", true},          {{0x66, 0xED}, "in ax, dx", true},
      {{0xED}, "in eax, dx", true},         {{0xE4, 0x80}, "in al, 0x80", true},
      {{0xEE}, "out dx, al", true},         {{0x66, 0xEF}, "out dx, ax", true},
      {{0xEF}, "out dx, eax", true},        {{0xE7, 0xE0}, "out 0xE0, eax", true},
      {{0x0F, 0x32}, "rdmsr", true},        {{0x0F, 0x30}, "wrmsr", true},
      {{0x0F, 0x31}, "rdtsc", true},        {{0x0F, 0xA2}, "cpuid", true},
      {{0xF3, 0x90}, "pause", true},        {{0x0F, 0x20, 0xE0}, "mov rax, cr4", true},
      {{0x0F, 0x22, 0xE1}, "mov cr4, rcx", true}, {{0x0F, 0x21, 0xD0}, "mov rax, dr2", true},
      {{0x0F, 0x21, 0xD8}, "mov rax, dr3", true}, {{0x0F, 0x23, 0xF9}, "mov dr7, rcx", true},
      {{0x0F, 0x20, 0xC0}, "mov rax, cr0 (not modelled)", false},
      {{0x0F, 0x21, 0xC0}, "mov rax, dr0 (not modelled)", false},
      {{0xF4}, "hlt", false},               {{0xFA}, "cli", false},
      {{0x0F, 0x09}, "wbinvd", false},      {{0x6C}, "insb", false},
      {{0x0F, 0x01, 0xF9}, "rdtscp", false},
  };
  for (const Case &c : cases) {
    // The operand counts as well as the opcode. 0F 20 E0 and 0F 20 C0 differ only in the register
    // field of the last byte, 4 against 0, so cr4 is performed and cr0 is not.
    const dxesim::DecodedInstruction d = Decode(c.bytes);
    EXPECT_TRUE(dxesim::PrivilegedKindOf(d).has_value()) << c.text;
    EXPECT_EQ(dxesim::TrapPerforms(d), c.performed) << c.text;
  }
  // An ordinary register move must yield no kind, otherwise a recogniser that says yes to
  // everything would pass the loop above.
  EXPECT_FALSE(dxesim::PrivilegedKindOf(Decode({0x48, 0x89, 0xC8})).has_value()) << "mov rax, rcx";
}

TEST(TrapTable, EveryPrivilegedInstructionOfTheShippedImageIsPerformed) {
  if (!fs::exists(kImage)) GTEST_SKIP() << "the PE image was not built";
  dxesim::DriverImage image(kImage.string());
  const dxesim::PeImageFile &file = image.Pe()->File();
  // What the processor seam of arch/x64 holds, and nothing else.
  const std::multiset<std::string> expected = {
      "in",          "in",          "in",          "out",         "out",         "out",         "out",
      "rdmsr",       "wrmsr",       "mov from cr", "mov to cr",   "mov from dr", "mov from dr", "mov from dr",
      "mov to dr",   "mov to dr",   "rdtsc",       "cpuid",       "pause"};
  // A multiset ignores the order of the sites in the image but keeps their number, so a second
  // rdtsc fails the comparison just as a missing one does.
  std::multiset<std::string> found;
  std::string listing;
  for (const dxesim::CodeSite &site : file.code.sites) {
    found.insert(dxesim::InstructionKindName(site.kind));
    const uint8_t *at = file.file.FileBytesAt(site.rva, site.length);
    // Fatal, because the decoder would read through this pointer next.
    ASSERT_NE(at, nullptr);
    dxesim::DecodedInstruction d{};
    // Only the site's own length is offered, so the instruction has to decode from exactly the
    // bytes the scan gave it.
    ASSERT_TRUE(dxesim::DecodeInstruction(at, site.length, d));
    const bool performed = dxesim::TrapPerforms(d);
    char line[128];
    std::snprintf(line, sizeof line, "  0x%05x  %-22s %s\n", site.rva, site.text.c_str(), performed ? "" : "NOT PERFORMED");
    listing += line;
    // Not fatal, so the loop goes on and the listing printed below covers all the sites.
    EXPECT_TRUE(performed) << site.text << " at RVA 0x" << std::hex << site.rva << " is not performed by the trap handler";
  }
  std::printf("privileged instructions of %s:\n%s", kImage.c_str(), listing.c_str());
  EXPECT_EQ(found, expected) << listing;
  // The switch tables in .text were stepped over, not decoded as instructions.
  EXPECT_FALSE(file.code.jumpTables.empty());
  for (const auto &table : file.code.jumpTables) {
    for (const dxesim::CodeSite &site : file.code.sites) {
      // A table entry takes four bytes and the range is half-open: a table at 0x1000 with 3
      // entries covers 0x1000 to 0x100B, and a site at 0x100C is allowed.
      EXPECT_FALSE(site.rva >= table.rva && site.rva < table.rva + 4 * table.entries) << site.text;
    }
  }
}

// Reads the bytes unchanged, for an exact comparison. A file that cannot be opened gives an empty
// string.
std::string ReadText(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Answers false when the file cannot be read or has no flags line. The last test also borrows this
// function's address as an example of memory already in use.
bool CpuidFaultingListed() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; std::getline(cpuinfo, line);) {
    // The first line that starts with "flags" decides, so only the first processor listed is
    // consulted. The space before the name keeps a longer flag that merely ends in it from
    // matching.
    if (line.rfind("flags", 0) == 0) return line.find(" cpuid_fault") != std::string::npos;
  }
  return false;
}

// The two variables disagree in a single option: byte 0xF89 (3977, inside the 4026 bytes) is 1 in
// Setup, while the mirror is all zero.
dxesim::VariableStore ChangedOptionStore() {
  dxesim::VariableStore store;
  std::vector<uint8_t> setup(4026, 0), mirror(1668, 0);
  setup[0xF89] = 0x01;
  store.Put({u"Setup", dxesim::kSetupVariableGuid, 7, setup});
  store.Put({u"KivSetupSSP", dxesim::kSetupSspVariableGuid, 7, mirror});
  return store;
}

// Each call builds its own store, trace and runner, so no run inherits state from an earlier one
// and the results can be compared directly. An empty path is passed on as it is, which the host
// image run uses. The store is turned into text only after the boots have finished.
testsupport::ImageRun Cycle(const std::string &driver, std::optional<dxesim::TrapPath> path, const char *scenario) {
  testsupport::ImageRun run;
  dxesim::VariableStore store = ChangedOptionStore();
  run.trace.SetClock(dxesim::MachineTscClock);  // records carry the TSC, compared too
  const dxesim::Scenario parsed = dxesim::Scenario::FromText(scenario);
  dxesim::BootRunner runner(store, parsed, run.trace);
  runner.driverPath = driver;
  runner.imageOptions.trapPath = path;
  run.outcomes = runner.RunUntilQuiet(4);
  run.storeAfter = store.ToJsonText();
  return run;
}

// Checks first what each path plans to change in the image, then that the boots agree, and last
// the state of the process. The last part has to stay after the boots, since it looks for what
// they might have left behind.
TEST(TrapPaths, GatesPatchingAndFaultingGiveTheSameBootsAndTheProcessIsLeftAsItWas) {
  if (!fs::exists(kImage)) GTEST_SKIP() << "the PE image was not built";
  const dxesim::TrapSupport &support = dxesim::ProbeTrapSupport();
  EXPECT_TRUE(support.tscFaulting) << "PR_SET_TSC is offered by every x86-64 Linux kernel";
  // Checked in one direction only: a processor that does not list the flag leaves the probe's
  // answer open.
  if (CpuidFaultingListed()) EXPECT_TRUE(support.cpuidFaulting) << "the processor lists cpuid_fault";

  // The patching path writes UD2 over every RDTSC, CPUID and PAUSE; the
  // faulting path only over what cannot fault here; the gate path a gate
  // over each of the 19 (arch/x64 keeps each in a function of its own, so
  // every one has a safe window), and no UD2.
  dxesim::DriverImage image(kImage.string());
  const auto &code = image.Pe()->File().code;
  const dxesim::PeFile &pe = image.Pe()->File().file;
  std::map<InstructionKind, int> patched, patchedWhenFaulting;
  for (const auto &site : dxesim::PlanPatches(pe, code, dxesim::TrapPath::Patch).patched) patched[site.kind]++;
  for (const auto &site : dxesim::PlanPatches(pe, code, dxesim::TrapPath::Fault).patched) patchedWhenFaulting[site.kind]++;
  // The whole map is compared, so a patched site of any further kind fails as well.
  EXPECT_EQ(patched, (std::map<InstructionKind, int>{{InstructionKind::ReadTsc, 1}, {InstructionKind::Cpuid, 1},
                                                      {InstructionKind::Pause, 1}}));
  EXPECT_EQ(patchedWhenFaulting[InstructionKind::Pause], 1);
  // The count is 1 if the kind was patched at all and 0 if not. Indexing the map instead would add
  // the missing key while looking for it.
  EXPECT_EQ(patchedWhenFaulting.count(InstructionKind::ReadTsc), support.tscFaulting ? 0u : 1u);
  EXPECT_EQ(patchedWhenFaulting.count(InstructionKind::Cpuid), support.cpuidFaulting ? 0u : 1u);
  const dxesim::PatchPlan gates = dxesim::PlanPatches(pe, code, dxesim::TrapPath::Gate);
  EXPECT_EQ(gates.gated.size(), 19u);
  EXPECT_TRUE(gates.patched.empty());
  for (const dxesim::CodePatch &patch : gates.changes.patches) {
    // A near jump is the byte E9 and a four-byte displacement. The size check is fatal because
    // those five bytes are read below.
    ASSERT_GE(patch.bytes.size(), 5u);
    EXPECT_EQ(patch.bytes[0], 0xE9) << "a jump at RVA 0x" << std::hex << patch.rva;
    int32_t displacement;
    // Copied because the displacement starts at the second byte and need not be aligned for a
    // 32-bit read.
    std::memcpy(&displacement, &patch.bytes[1], 4);
    // The displacement counts from the end of the five-byte jump: a patch at 0x1000 with
    // displacement 0x2FFB lands at 0x4000. The 64-bit sum keeps a wrong displacement from wrapping
    // into range.
    const int64_t target = int64_t(patch.rva) + 5 + displacement;
    // Each gate must land inside the appended bytes, with the start included and the end excluded.
    EXPECT_GE(target, int64_t(dxesim::AppendedRva(pe)));
    EXPECT_LT(target, int64_t(dxesim::AppendedRva(pe) + gates.changes.appended.size()));
  }

  // A mirror cycle, and a halt whose display holds on RDTSC and PAUSE and is
  // released through the CPUID query: the same on every path and the host image.
  const char *scenarios[] = {"{}", R"({"mmio_config_msr": 0, "machine": {"debugger_answer": 1}})",
                             R"({"mmio_config_msr": 0})"};
  for (const char *scenario : scenarios) {
    SCOPED_TRACE(scenario);
    // The host image runs once per scenario as the reference. Paths that all match it also match
    // each other.
    const auto host = Cycle(SETUP_MIRROR_HOST_PATH, std::nullopt, scenario);
    for (dxesim::TrapPath path : {dxesim::TrapPath::Gate, dxesim::TrapPath::Patch, dxesim::TrapPath::Fault}) {
      EXPECT_EQ(testsupport::FirstDifference(host, Cycle(kImage.string(), path, scenario)), "")
          << dxesim::TrapPathName(path);
    }
    // Both halt scenarios must contain a debugger query, otherwise the runs could agree without
    // having reached the halt. The "{}" scenario is exempt.
    EXPECT_FALSE(host.trace.OfKind("debugger_query").empty() && std::string(scenario) != "{}");
  }

  int tsc = 0;
  ASSERT_EQ(prctl(PR_GET_TSC, &tsc, 0, 0, 0), 0);
  EXPECT_EQ(tsc, PR_TSC_ENABLE) << "the boot left TSC faulting on";
  // The kernel answers 1 while CPUID is enabled and 0 while it faults.
  EXPECT_EQ(syscall(SYS_arch_prctl, ARCH_GET_CPUID, 0), 1) << "the boot left CPUID faulting on";
  unsigned low, high;
  __asm__ __volatile__("rdtsc" : "=a"(low), "=d"(high));  // would fault had it been left on
}

// An unset variable and an empty one are both accepted, like the three known names.
TEST(TrapPaths, DxesimTakesThePathFromTheEnvironmentAndRefusesOneItDoesNotKnow) {
  if (!fs::exists(kImage)) GTEST_SKIP() << "the PE image was not built";
  const dxesim::test::ScratchDir dir("trap-path");
  const fs::path store = dir.Path() / "store.json";
  // The boots work on a copy in the scratch directory, so the example store is not the one they
  // open.
  fs::copy_file(fs::path(EXAMPLES_DIR) / "stores" / "in-step.json", store);
  const std::string before = ReadText(store);
  const std::string boot = "--quiet boot --boots 2 --store " + store.string() + " --driver " + kImage.string();
  for (const char *setting : {"", "DXESIM_TRAP=", "DXESIM_TRAP=gate", "DXESIM_TRAP=patch", "DXESIM_TRAP=fault"}) {
    const dxesim::test::DxesimRun run = dxesim::test::RunDxesim(boot, false, false, setting);
    EXPECT_EQ(run.status, 0) << setting << ": " << run.err;
  }
  // Names must match exactly: a capital letter, an unknown word and a leading space are each
  // refused with status 2.
  for (const char *setting : {"DXESIM_TRAP=Gate", "DXESIM_TRAP=signal", "DXESIM_TRAP=' fault'"}) {
    const dxesim::test::DxesimRun run = dxesim::test::RunDxesim(boot, false, false, setting);
    EXPECT_EQ(run.status, 2) << setting;
    EXPECT_NE(run.err.find(": expected gate, patch or fault"), std::string::npos) << setting << ": " << run.err;
    EXPECT_NE(run.err.find("DXESIM_TRAP="), std::string::npos) << run.err;
  }
  // Compared once at the end, so it covers the accepted boots and the refused ones together.
  EXPECT_EQ(ReadText(store), before) << "the in-step store is the same after quiet boots and refusals";
}

TEST(TrapPaths, AnMmioWindowThatCannotBeReservedIsAClearError) {
  if (!fs::exists(kImage)) GTEST_SKIP() << "the PE image was not built";
  // A window over this test's own code: the address is in use.
  const uint64_t taken = reinterpret_cast<uint64_t>(&CpuidFaultingListed) & ~uint64_t{0xFFF};
  const std::string scenario = R"({"machine": {"devices": {"uart": ")" + dxesim::HexString(taken) + R"("}}, "settings": {"DebugPrintEnable": 1}})";
  dxesim::VariableStore store = ChangedOptionStore();
  const dxesim::Scenario parsed = dxesim::Scenario::FromText(scenario);
  dxesim::Trace trace;
  dxesim::BootRunner runner(store, parsed, trace);
  runner.driverPath = kImage.string();
  try {
    runner.RunBoot();
    ADD_FAILURE() << "the boot ran with device memory over the process's own";
  } catch (const std::runtime_error &e) {
    EXPECT_NE(std::string(e.what()).find("cannot be reserved at its physical address"), std::string::npos) << e.what();
  }
}

}  // namespace
