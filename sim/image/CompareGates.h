// Compare gates: a compare probe (CoverageProbes.h) that costs a call, not
// a signal. The CMP and the conditional branch after it are moved into a
// stub outside the image, and a five-byte JMP to the stub goes over them in
// the loaded copy. Unless its quiet byte is set (the probes have nothing to
// do with it for the rest of an input), the stub enters the probes' gate
// entry with its number
// (TrapGates.h: AppendGateEntry, the registers saved in a GateFrame), then
// runs the CMP (a RIP-relative operand's displacement moved to the stub's
// place) and the branch (as a rel32 to its target), and jumps back after the
// branch.
//
// Where CMP and branch take fewer than five bytes, the instructions after the
// branch (up to three) move too, and run in the stub when the branch is not
// taken: the block they start is then the gate's to mark.
//
// A compare is gated only where that is safe: nothing jumps into the window
// past the CMP, the instructions moved after the branch run the same
// anywhere (no RIP-relative operand, no branch or call, nothing privileged),
// no base relocation and no patch of the loader's lies among the window's
// bytes, and the stubs lie within a rel32 of the image. The others keep the
// INT3.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/image/ImageCode.h"
#include "sim/image/PeImage.h"

namespace dxesim {

struct CompareGate {
  size_t compare = 0;          // the caller's number of the compare
  uint32_t rva = 0;            // the CMP
  uint32_t length = 0;         // CMP and branch
  std::vector<uint8_t> jump;   // written over them: JMP rel32 to the stub, INT3 to their end
  uint8_t condition = 0;       // the branch's condition code (the low nibble of its Jcc opcode)
  bool movesFallThrough = false;  // instructions after the branch moved too: the gate marks its block
};

// True when a Jcc of condition code `condition` (0 O, 1 NO, 2 B, 3 AE, 4 E,
// 5 NE, 6 BE, 7 A, 8 S, 9 NS, 10 P, 11 NP, 12 L, 13 GE, 14 LE, 15 G) is
// taken with these flags.
bool ConditionHolds(uint8_t condition, uint64_t flags);

struct CompareGateCode {
  std::vector<uint8_t> code;  // for `stubs`: the entry, then a stub per gate
  std::vector<CompareGate> gates;
};

// The gates for the compares that can have one (a gate's number is its
// place in `gates`). `compares` pairs the caller's numbers with their sites;
// `loaded` reads the copy's code as loaded (PeMapping::LoadedCode); `image`
// is where the copy lies, `stubs` where the code will lie and `quiet` the
// gates' quiet bytes, one per gate by number, all within a rel32 of the
// stubs; the entry is an ms_abi function (frame, number).
CompareGateCode AssembleCompareGates(const PeFile &file, const CodeAnalysis &code, const CodeChanges &changes,
                                     const PeMapping &copy,
                                     const std::vector<std::pair<size_t, CompareSite>> &compares, uint64_t stubs,
                                     uint64_t quiet, uint64_t entry);

}  // namespace dxesim
