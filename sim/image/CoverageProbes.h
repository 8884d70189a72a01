// A fuzzer's view of the shipped image's own code, with the image as it
// ships: probes written into the loaded copy, never into the file. INT3s,
// claimed through the fault guard (one of its SIGTRAP claimers), and the
// compares' gates (CompareGates.h). The owner calls NextInput between inputs.
//
// Block probes. One on the first byte of each basic block that the code
// analysis found (CodeAnalysis::blocks). The first time a block runs, its
// probe sets the block's counter, puts the byte back and resumes the block
// there: a block costs one signal in the life of the process and nothing
// after. The probe tells of the input that first reached the block, which is
// what the fuzzer's guidance needs, and every later input runs that code at
// full speed.
//
// Compare probes. One on each CMP that a conditional branch follows
// (CodeAnalysis::compares), for as long as one of the branch's two ways has
// not yet run. Each time such a CMP runs, its probe reads the two operands
// and reports them to the fuzzer as the compiler's compare tracing would
// (__sanitizer_cov_trace_cmpN, or ..._const_cmpN against an immediate).
// Through these the fuzzer sees how near an input came to the branch's other
// way, byte by byte (its value profiles), and learns the wider constants
// compared against (its table of recent compares). Each compare reports from
// a call site of its own (a stub per compare), because the fuzzer tells
// compares apart by their caller's address.
//
// A compare probe is a gate where one is safe (CompareGates.h: the CMP and
// its branch moved into a stub, a call each time the CMP runs, tens of
// nanoseconds), else an INT3 (a signal each time, microseconds: the probe
// sets the flags the CMP would set and steps past it). It goes, the code put
// back, once it can tell the fuzzer nothing more:
//   - settled: both of the branch's ways have run;
//   - for an INT3 only, steady: its first kSteadyReports reports all showed
//     the operands of the first (a byte of a table the inputs do not reach,
//     a flag no input changes); once it has shown two different pairs it
//     stays;
// and in one input (a CMP in a loop) a gate reports its first
// kGateReportsPerInput runs and is quiet after them (its stub tests a byte
// and runs the CMP without calling: cheaper than taking the code out and
// putting it back, two protection changes and their TLB shootdowns), an INT3
// its first kInt3ReportsPerInput, after which it rests until the next input.
//
// The copy keeps its code pages from boot to boot (PeDriver freshens only the
// writable sections of the copy it takes again), so a probe once gone stays
// gone; the owner checks that the copy stays where the probes were written.
// The block counters and the PC table have the layouts that the
// sanitizer-coverage module interface takes (__sanitizer_cov_8bit_counters_init,
// __sanitizer_cov_pcs_init). One set of probes per process.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <ucontext.h>

#include "sim/image/CodeRegisters.h"
#include "sim/image/ImageCode.h"

namespace dxesim {

class PeDriver;

// The flags a CMP of two `bits`-wide values sets (CF, PF, AF, ZF, SF, OF in
// their RFLAGS places; every other bit 0).
uint64_t CompareFlags(unsigned bits, uint64_t left, uint64_t right);
inline constexpr uint64_t kCompareFlagsMask = 0x8D5;

class CoverageProbes {
 public:
  static constexpr uint32_t kSteadyReports = 256;
  static constexpr uint32_t kGateReportsPerInput = 16;
  static constexpr uint32_t kInt3ReportsPerInput = 8;

  // How compare probes are written: a gate where one is safe, or an INT3 everywhere.
  enum class CompareKind { Gates, Int3 };
  // Writes a probe over every block and every compare of the loaded copy
  // that the trap engine's own changes leave whole.
  explicit CoverageProbes(const PeDriver &driver, CompareKind compares = CompareKind::Gates);
  // Puts back the bytes of the probes still written.
  ~CoverageProbes();
  CoverageProbes(const CoverageProbes &) = delete;
  CoverageProbes &operator=(const CoverageProbes &) = delete;

  size_t Blocks() const { return blockAddresses_.size(); }
  // Blocks whose probe has run, since the probes were written.
  size_t Reached() const { return reached_; }
  // One per block, in address order: set to 1 by the block's first run (the
  // fuzzer clears them before every input).
  uint8_t *Counters() { return counters_.data(); }
  // Per block: its address and 1 when a function of the map starts there.
  const uintptr_t *PcTable() const { return pcs_.data(); }
  // Where the copy was when the probes were written.
  uint64_t Base() const { return base_; }

  // Between two inputs: writes again the compare probes that rested.
  void NextInput();

  // Compare probes written (gates among them), those not yet gone (settled
  // or steady), and the compares reported.
  size_t Compares() const { return compares_.size(); }
  size_t CompareGates() const { return gates_.size(); }
  size_t ComparesOpen() const { return comparesOpen_; }
  uint64_t ComparesReported() const { return reported_; }

  // A compare as its probe read it: the operands as the CMP takes them
  // (`right` an immediate when `constant`), `bits` wide.
  struct CompareEvent {
    uint32_t rva = 0;
    unsigned bits = 0;
    uint64_t left = 0;
    uint64_t right = 0;
    bool constant = false;
  };
  // Called with every compare reported, beside the fuzzer's hooks (from the
  // signal handler: it must be async-signal-safe). nullptr: none.
  using CompareObserver = void (*)(const CompareEvent &event, void *cookie);
  void Observe(CompareObserver observer, void *cookie) {
    observer_ = observer;
    observerCookie_ = cookie;
  }

  // A gate of the probes' (CompareGates.h), entered with its frame (GateFrame).
  static void EnterGate(long long *frame, uint32_t number);

 private:
  struct Probe {
    uintptr_t address = 0;
    uint8_t original = 0;  // the byte the INT3 covers
    bool written = false;  // the INT3 is there (never where a gate is)
    int32_t block = -1;    // index into the blocks, or -1
    int32_t compare = -1;  // index into the compares, or -1
  };
  struct Compare {
    uint32_t rva = 0;
    DecodedInstruction decoded{};
    int32_t taken = -1;  // the blocks of the branch's two ways (-1: not probed)
    int32_t notTaken = -1;
    bool open = true;
    bool varied = false;    // has shown two different operand pairs
    uint32_t steady = 0;    // reports with the first pair, while not varied
    uint64_t firstLeft = 0, firstRight = 0;
    uint32_t thisInput = 0; // reports in this input
  };
  struct Gate {
    uint32_t rva = 0;
    uint32_t length = 0;
    std::vector<uint8_t> jump;      // over the window while the gate is open
    std::vector<uint8_t> original;  // the window's bytes as loaded
    int32_t compare = -1;
    int32_t block = -1;             // the block that starts at the CMP, if any
    int32_t fallThrough = -1;       // the branch's fall-through block, when it moved into the stub
    uint8_t condition = 0;          // the branch's
    bool patched = false;
  };

  static bool Claim(int signal, siginfo_t *info, ucontext_t *context, void *cookie);
  void Gated(long long *frame, uint32_t number);
  void Unpatch(Gate &gate);
  void MarkBlock(int32_t block);
  void WriteGates(const PeDriver &driver, const std::vector<std::pair<size_t, CompareSite>> &sites);
  bool Take(uintptr_t address, ucontext_t *context);
  bool Settled(const Compare &compare) const;
  bool Report(Compare &compare, size_t index, ucontext_t *context);
  bool ReadOperands(const Compare &compare, CodeRegisters &registers, bool inSignal, CompareEvent &event) const;
  void Deliver(Compare &compare, size_t index, const CompareEvent &event);
  void Close(Compare &compare);
  void Remove(Probe &probe);

  uint64_t base_ = 0;
  std::vector<Probe> probes_;  // sorted by address
  std::vector<uintptr_t> blockAddresses_;
  std::vector<uint8_t> counters_;
  std::vector<uint8_t> hit_;
  std::vector<uintptr_t> pcs_;
  size_t reached_ = 0;
  std::vector<Compare> compares_;
  size_t comparesOpen_ = 0;
  uint64_t reported_ = 0;
  std::vector<size_t> resting_;      // probes, reserved for all: no allocation in the handler
  std::vector<Gate> gates_;
  uint8_t *gateCode_ = nullptr;         // the stubs, within a rel32 of the copy, then
  uint8_t *quiet_ = nullptr;            // a byte per gate: set, its stub does not call
  size_t gateCodeSize_ = 0;
  uint8_t *callSites_ = nullptr;  // a stub per compare, executable
  size_t callSitesSize_ = 0;
  CompareObserver observer_ = nullptr;
  void *observerCookie_ = nullptr;
};

}  // namespace dxesim
