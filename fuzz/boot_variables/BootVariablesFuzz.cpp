// libFuzzer target: the two variables with arbitrary contents and sizes
// through whole boots (mirror synchronisation, the token push, the reset and
// the boots after it). An input is:
//   1 byte    flags: bit 0 Setup stored, bit 1 mirror stored, bit 2 sizes
//             from the input (else the records' own sizes)
//   2 + 2     Setup size, mirror size (little-endian; used with bit 2, each
//             modulo 8192)
//   patches   3 bytes each: offset (15 bits, little-endian, modulo the size;
//             bit 15 selects the mirror), value
// Both variables start from a fixed pattern, so the patches decide which
// fields differ. Checks: boots end only in a reset or completed; an unreadable
// variable (absent or of another size) changes nothing and pushes nothing;
// readable ones come in step within three boots; Setup is never written.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/whole_boot/FuzzBoot.h"
#include "sim/trace/PlatformGuids.h"

namespace {

constexpr size_t kSetupSize = 4026;
constexpr size_t kMirrorSize = 1668;
constexpr size_t kMaxSize = 8192;

// Byte i is i * step + start, for the longest variable.
std::vector<uint8_t> Pattern(unsigned step, unsigned start) {
  std::vector<uint8_t> bytes(kMaxSize);
  for (size_t i = 0; i < bytes.size(); i++) bytes[i] = uint8_t(i * step + start);
  return bytes;
}

const dxesim::Variable *Mirror(const dxesim::VariableStore &store) {
  return store.Find(u"KivSetupSSP", dxesim::kSetupSspVariableGuid);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 5) return 0;
  const uint8_t flags = data[0];
  size_t setupSize = kSetupSize, mirrorSize = kMirrorSize;
  if (flags & 4) {
    setupSize = (data[1] | data[2] << 8) % kMaxSize;
    mirrorSize = (data[3] | data[4] << 8) % kMaxSize;
  }
  // The patterns are made once: a loop over every byte for every input would
  // be most of the target's own work, and noise to the fuzzer.
  static const std::vector<uint8_t> setupPattern = Pattern(13, 5), mirrorPattern = Pattern(29, 11);
  // The input's variables, in buffers kept from input to input.
  static std::vector<uint8_t> setup, mirror;
  setup.assign(setupPattern.begin(), setupPattern.begin() + setupSize);
  mirror.assign(mirrorPattern.begin(), mirrorPattern.begin() + mirrorSize);
  for (size_t at = 5; at + 3 <= size; at += 3) {
    const unsigned offset = data[at] | (data[at + 1] & 0x7F) << 8;
    std::vector<uint8_t> &target = (data[at + 1] & 0x80) ? mirror : setup;
    if (!target.empty()) target[offset % target.size()] = data[at + 2];
  }

  dxesim::VariableStore store;
  if (flags & 1) store.Put({u"Setup", dxesim::kSetupVariableGuid, 7, setup});
  if (flags & 2) store.Put({u"KivSetupSSP", dxesim::kSetupSspVariableGuid, 7, mirror});

  fuzzboot::Boots run;
  static const nlohmann::json keys = nlohmann::json::object();
  fuzzboot::RunBoots(run, store, keys, 3);
  for (const dxesim::BootOutcome &outcome : run.outcomes) {
    fuzzboot::Check(outcome.end.reason == dxesim::EndReason::Completed || outcome.end.reason == dxesim::EndReason::Reset, "a boot ended in a halt or hang");
    fuzzboot::Check(outcome.pool.badFrees == 0, "a bad FreePool");
  }
  const dxesim::Variable *storedSetup = store.Find(u"Setup", dxesim::kSetupVariableGuid);
  fuzzboot::Check((storedSetup != nullptr) == bool(flags & 1), "Setup appeared or vanished");
  if (storedSetup != nullptr) fuzzboot::Check(storedSetup->data == setup, "Setup was written");

  const bool readable = (flags & 3) == 3 && setupSize == kSetupSize && mirrorSize == kMirrorSize;
  if (!readable) {
    fuzzboot::Check(run.outcomes.size() == 1 && run.outcomes[0].end.reason == dxesim::EndReason::Completed,
                    "an unreadable variable led to a reset");
    fuzzboot::Check(run.Of(1, "token").empty(), "tokens were pushed from an unreadable mirror");
    // The store held the input's mirror (flag bit 1) before the boots.
    const dxesim::Variable *now = Mirror(store);
    fuzzboot::Check(bool(flags & 2) == (now != nullptr), "the mirror appeared or vanished");
    if (now != nullptr) fuzzboot::Check(now->data == mirror, "an unreadable mirror was rewritten");
    return 0;
  }
  const dxesim::BootOutcome &last = run.outcomes.back();
  fuzzboot::Check(last.end.reason == dxesim::EndReason::Completed, "readable variables did not come in step within three boots");
  fuzzboot::Check(run.Of(last.boot, "variable_write").empty(), "the last boot still wrote the mirror");
  fuzzboot::Check(Mirror(store)->data.size() == kMirrorSize, "the mirror changed its size");
  return 0;
}
