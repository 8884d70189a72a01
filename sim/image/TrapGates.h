// Trap gates: the shipped image's privileged instructions reach the model by
// a call instead of a signal. The loader writes a five-byte JMP over each
// such instruction (and what follows it, up to five bytes) into a stub of
// code appended to the loaded copy; the stub saves the registers, calls the
// trap engine with the gate's number, restores the registers, runs the
// instructions the JMP covered and jumps back. A signal costs a few
// microseconds in the kernel; a gate costs a call.
//
// A window of the image is gated only when it is safe to move: nothing in
// the image may jump into it after its first byte (CodeAnalysis::references),
// its other instructions run the same anywhere (no RIP-relative operand, no
// branch or call, no relocated word; a privileged one only when the engine
// performs it, which the trap engine's plan checks), and where it ends in
// RET before five bytes, the bytes after the RET up to five are the
// compiler's padding (INT3 or NOP) that nothing refers to. Every other
// instruction keeps the signal path.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "sim/image/ImageCode.h"
#include "sim/image/PeImage.h"

namespace dxesim {

// Bytes a gate's JMP needs.
inline constexpr uint32_t kGateJumpLength = 5;

// One instruction of a window: performed by the engine, or copied into the stub.
struct GatePiece {
  uint32_t rva = 0;
  uint8_t length = 0;
  bool trapped = false;
  DecodedInstruction instruction{};
};

struct GateWindow {
  uint32_t rva = 0;
  uint32_t live = 0;  // bytes of the pieces
  std::vector<GatePiece> pieces;
  bool endsInReturn = false;  // the last piece is a RET: the stub does not jump back
};

// The window that starts at the trapped instruction at `rva`, or nullopt
// when none is safe there. Its privileged pieces are marked trapped; whether
// the engine performs each is the caller's to check.
std::optional<GateWindow> FindGateWindow(const PeFile &file, const CodeAnalysis &code, uint32_t rva);

// The appended code and the JMPs for a list of windows. Trapped pieces are
// numbered in order from 0 over all windows; the stubs call `entry`, an
// ms_abi function (frame, number) where frame points at the saved registers
// (see GateFrame).
struct GateCode {
  std::vector<uint8_t> appended;
  std::vector<CodePatch> jumps;
};
GateCode AssembleGates(const PeFile &file, const std::vector<GateWindow> &windows, uint64_t entry);

// The common entry of a set of stubs, appended to `out`: saves RFLAGS and the
// general registers (GateFrame), calls entry(frame, number) with the
// Microsoft calling convention on a 16-byte aligned stack with its shadow
// space, restores everything and returns to the stub, dropping the number
// the stub pushed. A stub enters it with PUSH imm32 (the number), CALL rel32.
// (The image is built for general registers only, so no vector register is
// saved.)
void AppendGateEntry(std::vector<uint8_t> &out, uint64_t entry);

// The registers as the gate's common entry saves them, in 64-bit slots: the
// sixteen general registers by number (RAX 0, RCX 1, ... R15 15; the RSP slot
// is not loaded back), RFLAGS, the stub's return address and the gate
// number. The image's RSP at the gated instruction is just above them.
struct GateFrame {
  static constexpr unsigned kFlags = 16;
  static constexpr unsigned kReturn = 17;
  static constexpr unsigned kNumber = 18;
  static constexpr unsigned kSlots = 19;
};

}  // namespace dxesim
