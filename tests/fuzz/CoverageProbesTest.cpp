// The shipped image's coverage probes, on the image with a fault planted
// behind four byte compares on the dword of Setup at 0xF92 (0x5A, 0xC3, 0x17,
// 0x8E, one after the other). A compare probe must hand the fuzzer both
// operands of each CMP it covers, leave the driver running as without it
// (the flags it sets in the CMP's place decide every branch), and go once it
// can tell nothing more. Runs with DXESIM_DRIVER naming the planted image.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "sim/image/CompareGates.h"
#include "sim/image/CoverageProbes.h"
#include "sim/image/DriverImage.h"
#include "sim/image/PeDriver.h"
#include "sim/runner/BootRunner.h"
#include "sim/trace/PlatformGuids.h"
#include "tests/fault_sweep/SweepPlatform.h"
#include "tests/support/ReplayableSeed.h"

namespace {

constexpr size_t kSetupSize = 4026;
constexpr size_t kMirrorSize = 1668;
constexpr size_t kField = 0xF92;
constexpr std::array<uint8_t, 4> kChain = {0x5A, 0xC3, 0x17, 0x8E};

// The flags of a CMP as the processor sets them (checked on one), in their
// RFLAGS places: CF 0x1, PF 0x4, AF 0x10, ZF 0x40, SF 0x80, OF 0x800.
TEST(CompareFlags, AreThoseTheProcessorSetsForEveryWidth) {
  struct Row {
    unsigned bits;
    uint64_t left, right, flags;
  };
  const Row rows[] = {
      {8, 0x5A, 0x5A, 0x044},                      // equal: ZF, PF
      {8, 0x00, 0x01, 0x095},                      // borrow: CF, AF, SF, PF
      {8, 0x80, 0x01, 0x810},                      // -128 - 1 overflows: OF, AF
      {8, 0x5A, 0x8E, 0x895},                      // CF, PF, AF, SF, OF
      {8, 0x1FF, 0xFF, 0x044},                     // only the low byte counts
      {16, 0x1234, 0x0235, 0x014},                 // PF, AF
      {32, 0x7FFFFFFF, 0xFFFFFFFF, 0x885},         // max - (-1) overflows
      {32, 5, 0x80000000, 0x885},
      {64, 0, 0, 0x044},
      {64, uint64_t{1} << 63, 1, 0x814},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(std::to_string(row.bits) + "-bit " + std::to_string(row.left) + " - " + std::to_string(row.right));
    EXPECT_EQ(dxesim::CompareFlags(row.bits, row.left, row.right), row.flags);
  }
}

// Whether a Jcc is taken after a CMP, by its condition code, as the
// processor decides: the gate of a short compare runs the fall-through
// itself and must know which way the branch went.
TEST(CompareFlags, DecideEveryConditionAsTheProcessorDoes) {
  // 8-bit CMP 0x80, 0x01: -128 < 1 signed, 128 > 1 unsigned (flags OF AF).
  // 8-bit CMP 0x5A, 0x5A: equal (ZF PF). 32-bit CMP 5, 0x80000000: 5 < 2^31
  // unsigned, 5 > -2^31 signed (CF PF SF OF).
  struct Row {
    unsigned bits;
    uint64_t left, right;
    const char *taken;  // the condition codes 0..15 taken, as 0/1
  };
  //                       O NO B AE E NE BE A S NS P NP L GE LE G
  const Row rows[] = {{8, 0x80, 0x01, "1001010101011010"},
                      {8, 0x5A, 0x5A, "0101101001100110"},
                      {32, 5, 0x80000000, "1010011010100101"}};
  for (const Row &row : rows) {
    const uint64_t flags = dxesim::CompareFlags(row.bits, row.left, row.right);
    for (uint8_t condition = 0; condition < 16; condition++) {
      SCOPED_TRACE(std::to_string(row.left) + " vs " + std::to_string(row.right) + ", condition " +
                   std::to_string(condition));
      EXPECT_EQ(dxesim::ConditionHolds(condition, flags), row.taken[condition] == '1');
    }
  }
}

struct Event {
  uint32_t rva;
  unsigned bits;
  uint64_t left, right;
  bool constant;
};

// The events of the compares inside ReadSetupRecord (the planted chain's function).
struct Recorder {
  uint32_t begin = 0, end = 0;
  std::vector<Event> events;
  std::map<uint32_t, unsigned> everywhere;  // reports by compare, in the whole image

  static void Record(const dxesim::CoverageProbes::CompareEvent &e, void *cookie) {
    auto *self = static_cast<Recorder *>(cookie);
    self->everywhere[e.rva]++;
    if (e.rva >= self->begin && e.rva < self->end) self->events.push_back({e.rva, e.bits, e.left, e.right, e.constant});
  }
};

// Each case runs on both kinds of compare probe: gates (the chain's four
// compares have one) and INT3s.
class CoverageProbesTest : public ::testing::TestWithParam<dxesim::CoverageProbes::CompareKind> {
 protected:
  void SetUp() override {
    seed_ = testsupport::ReplayableSeed("COVERAGE_PROBES_SEED");
    random_.seed(seed_);
    image_ = std::make_shared<dxesim::DriverImage>();
    ASSERT_NE(image_->Pe(), nullptr) << "DXESIM_DRIVER must name the planted shipped image";
    const auto &names = image_->Pe()->File().names;
    for (auto it = names.begin(); it != names.end(); ++it) {
      if (it->second != "ReadSetupRecord") continue;
      recorder_.begin = it->first;
      recorder_.end = std::next(it) != names.end() ? std::next(it)->first : it->first + 0x1000;
    }
    ASSERT_NE(recorder_.begin, 0u) << "no ReadSetupRecord in the image's map";
    Probe();
    for (uint8_t &byte : setup_) byte = uint8_t(random_());
    for (uint8_t &byte : mirror_) byte = uint8_t(random_());
  }

  // Probes written afresh, as a new fuzzing process writes them.
  void Probe() {
    probes_.reset();
    probes_ = std::make_unique<dxesim::CoverageProbes>(*image_->Pe(), GetParam());
    if (GetParam() == dxesim::CoverageProbes::CompareKind::Gates) EXPECT_GT(probes_->CompareGates(), 0u);
    else EXPECT_EQ(probes_->CompareGates(), 0u);
    probes_->Observe(Recorder::Record, &recorder_);
  }

  // A byte that is not `avoid`.
  uint8_t Other(uint8_t avoid) {
    const uint8_t value = uint8_t(random_());
    return value == avoid ? uint8_t(value + 1) : value;
  }

  // One boot, as one input of a fuzzer: the chain's events it caused.
  std::vector<Event> Boot(std::array<uint8_t, 4> field, dxesim::EndReason *reason = nullptr) {
    std::copy(field.begin(), field.end(), setup_.begin() + kField);
    dxesim::VariableStore store;
    store.Put({u"Setup", dxesim::kSetupVariableGuid, 7, setup_});
    store.Put({u"KivSetupSSP", dxesim::kSetupSspVariableGuid, 7, mirror_});
    dxesim::Trace trace;
    const faultsweep::ComposedPlatform composed = faultsweep::Compose(nlohmann::json::object());
    dxesim::BootRunner runner(store, composed.scenario, trace);
    runner.onPlatform = composed.extras;
    runner.UseImage(image_);
    recorder_.events.clear();
    recorder_.everywhere.clear();
    const dxesim::BootOutcome outcome = runner.RunBoot();
    if (reason != nullptr) *reason = outcome.end.reason;
    probes_->NextInput();
    std::vector<Event> chain;
    for (const Event &e : recorder_.events) {
      if (e.bits == 8 && e.constant && std::find(kChain.begin(), kChain.end(), e.right) != kChain.end()) {
        chain.push_back(e);
      }
    }
    return chain;
  }

  uint64_t seed_ = 0;
  std::mt19937_64 random_;
  std::shared_ptr<dxesim::DriverImage> image_;
  std::unique_ptr<dxesim::CoverageProbes> probes_;
  Recorder recorder_;
  std::vector<uint8_t> setup_ = std::vector<uint8_t>(kSetupSize);
  std::vector<uint8_t> mirror_ = std::vector<uint8_t>(kMirrorSize);
};

// Each compare the input gets to reports the field's byte against its
// constant; the last is not passed, so the planted fault does not run. (Each
// case on probes of its own: a compare whose both ways ran reports no more.)
TEST_P(CoverageProbesTest, TheChainsComparesReportTheFieldsBytesAsFarAsTheInputGets) {
  SCOPED_TRACE("COVERAGE_PROBES_SEED=" + std::to_string(seed_));
  const uint8_t a = Other(0x5A), b = Other(0xC3), c = Other(0x17), d = Other(0x8E);
  struct Case {
    std::array<uint8_t, 4> field;
    std::vector<std::pair<uint8_t, uint8_t>> reported;  // constant, byte
  };
  const Case cases[] = {
      {{a, 0xC3, 0x17, 0x8E}, {{0x5A, a}}},
      {{0x5A, b, 0x17, 0x8E}, {{0x5A, 0x5A}, {0xC3, b}}},
      {{0x5A, 0xC3, c, 0x8E}, {{0x5A, 0x5A}, {0xC3, 0xC3}, {0x17, c}}},
      {{0x5A, 0xC3, 0x17, d}, {{0x5A, 0x5A}, {0xC3, 0xC3}, {0x17, 0x17}, {0x8E, d}}},
  };
  for (const Case &test : cases) {
    SCOPED_TRACE("field " + std::to_string(test.field[0]) + " " + std::to_string(test.field[1]) + " " +
                 std::to_string(test.field[2]) + " " + std::to_string(test.field[3]));
    Probe();
    dxesim::EndReason reason{};
    const std::vector<Event> chain = Boot(test.field, &reason);
    // The mirror differs, so the boot ends in the reset that follows its write.
    EXPECT_EQ(reason, dxesim::EndReason::Reset);
    ASSERT_EQ(chain.size(), test.reported.size());
    for (size_t i = 0; i < chain.size(); i++) {
      EXPECT_EQ(chain[i].right, test.reported[i].first);
      EXPECT_EQ(chain[i].left, test.reported[i].second);
    }
  }
}

// The whole chain passed: the probes performed every CMP as the processor
// would, so the planted fault runs and the boot ends in the exception.
TEST_P(CoverageProbesTest, TheWholeChainPassedRunsThePlantedFault) {
  dxesim::EndReason reason{};
  const std::vector<Event> chain = Boot(kChain, &reason);
  EXPECT_EQ(chain.size(), 4u);
  EXPECT_EQ(reason, dxesim::EndReason::Exception);
}

// Settled: once both ways of the first compare's branch have run, it reports
// no more. Steady: an INT3 that shows one and the same pair goes after 256
// reports (a gate, which costs a call, stays); one that has shown two pairs
// stays either way.
TEST_P(CoverageProbesTest, ACompareGoesOnceBothWaysRanAndAnInt3After256ReportsOfOnePair) {
  const bool gates = GetParam() == dxesim::CoverageProbes::CompareKind::Gates;
  SCOPED_TRACE("COVERAGE_PROBES_SEED=" + std::to_string(seed_));
  const uint8_t first = Other(0x5A);
  const uint8_t second = Other(first) == 0x5A ? uint8_t(first + 2) : Other(first);
  ASSERT_NE(second, 0x5A);

  // Two different bytes, never the constant: the compare stays for 300 boots.
  size_t reports = 0;
  for (int boot = 0; boot < 300; boot++) reports += Boot({boot % 2 ? first : second, 0, 0, 0}).size();
  EXPECT_EQ(reports, 300u);
  // The constant: the other way runs, and the compare is settled.
  EXPECT_EQ(Boot({0x5A, 0, 0, 0}).size(), 2u);
  EXPECT_EQ(Boot({first, 0, 0, 0}).size(), 0u);
  // The second compare has shown one pair only (0xC3 against 0, once above):
  // as an INT3 it goes after 256 reports, though its constant was never met.
  reports = 1;
  for (int boot = 0; boot < 300; boot++) reports += Boot({0x5A, 0, 0, 0}).size();
  EXPECT_EQ(reports, gates ? 301u : 256u);
  // Passing it now reaches the third; the second reports only as a gate.
  const std::vector<Event> passed = Boot({0x5A, 0xC3, 0, 0});
  ASSERT_EQ(passed.size(), gates ? 2u : 1u);
  EXPECT_EQ(passed.back().right, 0x17u);
  EXPECT_LE(probes_->ComparesOpen(), probes_->Compares() - 2);
}

// A CMP in a loop reports only its first runs of an input: 16 for a gate, 8
// for an INT3; the next input hears it again. (The mirror's comparison runs
// over its fields in a loop.)
TEST_P(CoverageProbesTest, ACompareInALoopReportsItsFirstRunsOfEachInput) {
  const unsigned share = GetParam() == dxesim::CoverageProbes::CompareKind::Gates ? 16 : 8;
  for (int input = 0; input < 3; input++) {
    SCOPED_TRACE("input " + std::to_string(input));
    Boot({Other(0x5A), 0, 0, 0});
    unsigned most = 0;
    for (const auto &[rva, reports] : recorder_.everywhere) most = std::max(most, reports);
    EXPECT_EQ(most, share);
  }
}

INSTANTIATE_TEST_SUITE_P(Probes, CoverageProbesTest,
                         ::testing::Values(dxesim::CoverageProbes::CompareKind::Gates,
                                           dxesim::CoverageProbes::CompareKind::Int3),
                         [](const auto &info) {
                           return info.param == dxesim::CoverageProbes::CompareKind::Gates ? "Gates" : "Int3";
                         });

}  // namespace
