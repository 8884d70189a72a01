// A fuzzer's coverage of the shipped image's own code, with the image as it
// ships: a one-shot probe on the first byte of each basic block that the
// code analysis found (CodeAnalysis::blocks), an INT3 written into the loaded
// copy. The first time a block runs, its probe traps; the claim (one of the
// fault guard's claimers) sets the block's counter, puts the byte
// back and resumes the block there. A block costs one signal in the life of
// the process and nothing after: the probe tells of the input that first
// reached it, which is what the fuzzer's guidance needs, and every later
// input runs the code at full speed.
//
// The copy keeps its code pages from boot to boot (PeDriver freshens only the
// writable sections of the copy it takes again), so a probe once gone stays
// gone; the owner checks that the copy stays where the probes were written.
// The counters and the PC table have the layouts that the sanitizer-coverage
// module interface takes (__sanitizer_cov_8bit_counters_init,
// __sanitizer_cov_pcs_init). One set of probes per process.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <ucontext.h>

namespace dxesim {

class PeDriver;

class BlockProbes {
 public:
  // Writes a probe over every block of the loaded copy that the trap
  // engine's own changes leave whole.
  explicit BlockProbes(const PeDriver &driver);
  // Puts back the bytes of the probes that never ran.
  ~BlockProbes();
  BlockProbes(const BlockProbes &) = delete;
  BlockProbes &operator=(const BlockProbes &) = delete;

  size_t Blocks() const { return addresses_.size(); }
  // Blocks whose probe has run, since the probes were written.
  size_t Reached() const { return reached_; }
  // One per block, in address order: set to 1 by the block's first run (the
  // fuzzer clears them before every input).
  uint8_t *Counters() { return counters_.data(); }
  // Per block: its address and 1 when a function of the map starts there.
  const uintptr_t *PcTable() const { return pcs_.data(); }
  // Where the copy was when the probes were written.
  uint64_t Base() const { return base_; }

 private:
  static bool Claim(int signal, siginfo_t *info, ucontext_t *context, void *cookie);
  bool Take(uintptr_t address);

  uint64_t base_ = 0;
  std::vector<uintptr_t> addresses_;  // sorted
  std::vector<uint8_t> original_;     // the byte each probe covers
  std::vector<uint8_t> counters_;
  std::vector<uint8_t> hit_;
  std::vector<uintptr_t> pcs_;
  size_t reached_ = 0;
};

}  // namespace dxesim
