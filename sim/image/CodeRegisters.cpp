#include "sim/image/CodeRegisters.h"

#include <array>

#include "sim/image/TrapGates.h"

namespace dxesim {

CodeRegisters CodeRegisters::OfContext(ucontext_t *uc) {
  greg_t *g = uc->uc_mcontext.gregs;
  static constexpr int kIndex[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                                     REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};
  CodeRegisters r;
  for (int n = 0; n < 16; n++) r.gpr[n] = &g[kIndex[n]];
  r.rip = uint64_t(g[REG_RIP]);
  return r;
}

CodeRegisters CodeRegisters::OfGateFrame(greg_t *frame) {
  CodeRegisters r;
  for (int n = 0; n < 16; n++) r.gpr[n] = &frame[n];
  frame[4] = greg_t(reinterpret_cast<uint64_t>(frame + GateFrame::kSlots));
  return r;
}

namespace {

// Where a general register of any width lives: its 64-bit slot, the shift
// of its bits there (8 for AH..BH) and its width; slot -1 for the others.
struct RegisterView {
  int8_t slot = -1;
  uint8_t shift = 0;
  uint8_t bits = 0;
};

// Found once for every register the decoder knows: the hot paths (a compare
// gate reads two operands every time its CMP runs) ask a table, not the decoder.
const RegisterView &ViewOf(ZydisRegister reg) {
  static const std::array<RegisterView, ZYDIS_REGISTER_MAX_VALUE + 1> views = [] {
    std::array<RegisterView, ZYDIS_REGISTER_MAX_VALUE + 1> table{};
    for (int r = 0; r <= ZYDIS_REGISTER_MAX_VALUE; r++) {
      const auto reg = static_cast<ZydisRegister>(r);
      const ZydisRegister full = ZydisRegisterGetLargestEnclosing(ZYDIS_MACHINE_MODE_LONG_64, reg);
      if (ZydisRegisterGetClass(full) != ZYDIS_REGCLASS_GPR64) continue;
      table[size_t(r)].slot = int8_t(ZydisRegisterGetId(full));
      table[size_t(r)].shift = IsHighByte(reg) ? 8 : 0;
      table[size_t(r)].bits = uint8_t(ZydisRegisterGetWidth(ZYDIS_MACHINE_MODE_LONG_64, reg));
    }
    return table;
  }();
  return views[size_t(reg) <= ZYDIS_REGISTER_MAX_VALUE ? size_t(reg) : 0];
}

}  // namespace

bool IsHighByte(ZydisRegister reg) {
  return reg == ZYDIS_REGISTER_AH || reg == ZYDIS_REGISTER_CH || reg == ZYDIS_REGISTER_DH || reg == ZYDIS_REGISTER_BH;
}

bool IsGeneral(ZydisRegister reg) {
  const ZydisRegisterClass cls = ZydisRegisterGetClass(reg);
  return cls == ZYDIS_REGCLASS_GPR8 || cls == ZYDIS_REGCLASS_GPR16 || cls == ZYDIS_REGCLASS_GPR32 ||
         cls == ZYDIS_REGCLASS_GPR64;
}

uint64_t Mask(unsigned bits) { return bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1; }

uint64_t ReadGpr(CodeRegisters &r, ZydisRegister reg) {
  const RegisterView &view = ViewOf(reg);
  return (uint64_t(*r.gpr[view.slot]) >> view.shift) & Mask(view.bits);
}

void WriteGpr(CodeRegisters &r, ZydisRegister reg, uint64_t value) {
  const RegisterView &view = ViewOf(reg);
  greg_t *slot = r.gpr[view.slot];
  uint64_t full = uint64_t(*slot);
  const unsigned bits = view.bits;
  if (view.shift != 0) {
    full = (full & ~uint64_t{0xFF00}) | ((value & 0xFF) << 8);
  } else if (bits >= 32) {
    full = value & Mask(bits);
  } else {
    full = (full & ~Mask(bits)) | (value & Mask(bits));
  }
  *slot = greg_t(full);
}

uint64_t EffectiveAddress(CodeRegisters &r, const ZydisDecodedInstruction &i, const ZydisDecodedOperand &op) {
  uint64_t address = uint64_t(op.mem.disp.value);
  if (op.mem.base == ZYDIS_REGISTER_RIP) {
    address += r.rip + i.length;
  } else if (op.mem.base != ZYDIS_REGISTER_NONE) {
    address += ReadGpr(r, op.mem.base);
  }
  if (op.mem.index != ZYDIS_REGISTER_NONE) address += ReadGpr(r, op.mem.index) * op.mem.scale;
  return address;
}

}  // namespace dxesim
