// The general registers of the image's code where it was stopped, in a
// signal context or in a trap gate's frame, and the operands of an
// instruction read and written through them as the processor would: the
// trap engine performs instructions on them, the compare probes read them.
#pragma once

#include <ucontext.h>

#include <cstdint>

#include "sim/image/ImageCode.h"

namespace dxesim {

// The general registers by number (RAX 0, RCX 1, RDX 2, RBX 3, RSP 4, ...,
// R15 15), and the address of the instruction (for a RIP-relative operand;
// 0 in a gate, which has none).
struct CodeRegisters {
  greg_t *gpr[16];
  uint64_t rip = 0;

  static CodeRegisters OfContext(ucontext_t *uc);
  // The RSP slot of a gate's frame is not loaded back: it is set here to the
  // image's RSP at the gated instruction, for reading.
  static CodeRegisters OfGateFrame(greg_t *frame);
};

// AH, CH, DH, BH.
bool IsHighByte(ZydisRegister reg);
// A register of the general classes, of any width.
bool IsGeneral(ZydisRegister reg);
// All ones in the low `bits` bits.
uint64_t Mask(unsigned bits);

// A general register of any width, as the instruction sees it.
uint64_t ReadGpr(CodeRegisters &r, ZydisRegister reg);
// As the processor writes a register: 32-bit results clear the upper half,
// 8- and 16-bit ones keep the rest.
void WriteGpr(CodeRegisters &r, ZydisRegister reg, uint64_t value);

// The effective address of a memory operand (no segment overrides in the image).
uint64_t EffectiveAddress(CodeRegisters &r, const ZydisDecodedInstruction &i, const ZydisDecodedOperand &op);

}  // namespace dxesim
