#include "sim/image/CompareGates.h"

#include <cstring>
#include <optional>

#include "sim/image/TrapGates.h"

namespace dxesim {

namespace {

constexpr uint8_t kPushImm32 = 0x68, kCallRel32 = 0xE8, kJmpRel32 = 0xE9, kInt3 = 0xCC;
// At most this many instructions after the branch move into a stub.
constexpr unsigned kMaxMoved = 3;

// The rel32 of a branch that ends at `next` and goes to `target`; nullopt out of reach.
std::optional<uint32_t> Rel32(uint64_t next, uint64_t target) {
  const int64_t distance = int64_t(target - next);
  if (distance < INT32_MIN || distance > INT32_MAX) return std::nullopt;
  return uint32_t(int32_t(distance));
}

void Put32(std::vector<uint8_t> &out, uint32_t value) {
  for (int i = 0; i < 4; i++) out.push_back(uint8_t(value >> (8 * i)));
}

bool Overlaps(uint32_t begin, uint32_t end, uint32_t otherBegin, uint32_t otherEnd) {
  return begin < otherEnd && otherBegin < end;
}

bool Clear(const PeFile &file, const CodeChanges &changes, uint32_t begin, uint32_t end) {
  for (uint32_t rva : file.Relocations()) {
    if (Overlaps(begin, end, rva, rva + 8)) return false;
  }
  for (const CodePatch &patch : changes.patches) {
    if (Overlaps(begin, end, patch.rva, patch.rva + uint32_t(patch.bytes.size()))) return false;
  }
  return true;
}

// The stub of one compare, appended to `out` (which lies at `stubs`; its
// quiet byte is at `quiet` + its number): false when the compare cannot
// have one, and `out` as it was.
bool AppendStub(std::vector<uint8_t> &out, uint64_t stubs, uint64_t quiet, const PeFile &file, const CodeAnalysis &code,
                const CodeChanges &changes, const PeMapping &copy, const CompareSite &site, uint32_t number,
                CompareGate &gate) {
  const uint64_t cmpAt = copy.Address() + site.rva;
  const uint64_t branchAt = cmpAt + site.length;
  if (code.IsReferenced(site.rva + site.length) || !copy.InCode(branchAt)) return false;
  DecodedInstruction cmp, branch;
  const uint8_t *cmpBytes = copy.LoadedCode(cmpAt);
  if (!DecodeInstruction(cmpBytes, site.length, cmp) || cmp.instruction.length != site.length) return false;
  const size_t room = size_t(copy.CodeEnd(branchAt) - branchAt);
  if (!DecodeInstruction(copy.LoadedCode(branchAt), room < 15 ? room : 15, branch)) return false;
  const uint64_t branchEnd = branchAt + branch.instruction.length;
  const uint64_t target = branchEnd + uint64_t(branch.operands[0].imm.value.s);
  // Too short for the JMP: the fall-through's first instructions move too.
  uint64_t next = branchEnd;
  for (unsigned pieces = 0; next - cmpAt < kGateJumpLength; pieces++) {
    const uint32_t rva = uint32_t(next - copy.Address());
    DecodedInstruction moved;
    const size_t left = copy.InCode(next) ? size_t(copy.CodeEnd(next) - next) : 0;
    if (pieces == kMaxMoved || left == 0 || (next != branchEnd && code.IsReferenced(rva)) ||
        !DecodeInstruction(copy.LoadedCode(next), left < 15 ? left : 15, moved)) {
      return false;
    }
    const ZydisDecodedInstruction &i = moved.instruction;
    // A moved instruction runs the same anywhere, and is no CMP (each CMP
    // keeps a probe of its own).
    if ((i.attributes & ZYDIS_ATTRIB_IS_RELATIVE) != 0 || IsControlFlow(i) || PrivilegedKindOf(moved) ||
        i.mnemonic == ZYDIS_MNEMONIC_CMP) {
      return false;
    }
    next += i.length;
  }
  // The fall-through's block may start inside the window, not a jump target.
  if (code.IsReferenced(uint32_t(branchEnd - copy.Address())) && branchEnd < next) return false;
  if (target > cmpAt && target < next) return false;
  const uint32_t length = uint32_t(next - cmpAt);
  if (!Clear(file, changes, site.rva, site.rva + length)) return false;

  std::vector<uint8_t> stub;
  const uint64_t stubAt = stubs + out.size();
  // cmp byte [rip + quiet], 0; jne over the entry's call. The CMP after it
  // sets every flag the branch reads, so these may change them.
  stub.insert(stub.end(), {0x80, 0x3D});
  const auto toQuiet = Rel32(stubAt + stub.size() + 5, quiet + number);
  if (!toQuiet) return false;
  Put32(stub, *toQuiet);
  stub.insert(stub.end(), {0x00, 0x75, 0x0A});  // 0x0A: the push and the call
  stub.push_back(kPushImm32);
  Put32(stub, number);
  stub.push_back(kCallRel32);
  const auto toEntry = Rel32(stubAt + stub.size() + 4, stubs);
  if (!toEntry) return false;
  Put32(stub, *toEntry);
  const uint64_t resume = stubAt + stub.size();
  const size_t cmpOffset = stub.size();
  stub.insert(stub.end(), cmpBytes, cmpBytes + site.length);
  for (unsigned n = 0; n < cmp.instruction.operand_count; n++) {
    const ZydisDecodedOperand &op = cmp.operands[n];
    if (op.type != ZYDIS_OPERAND_TYPE_MEMORY || op.mem.base != ZYDIS_REGISTER_RIP) continue;
    if (cmp.instruction.raw.disp.size != 32) return false;
    const uint64_t operand = cmpAt + site.length + uint64_t(op.mem.disp.value);
    const auto moved = Rel32(resume + site.length, operand);
    if (!moved) return false;
    std::memcpy(stub.data() + cmpOffset + cmp.instruction.raw.disp.offset, &*moved, 4);
  }
  const uint8_t condition = branch.instruction.opcode & 0x0F;
  stub.push_back(0x0F);  // Jcc rel32, the branch's condition
  stub.push_back(uint8_t(0x80 | condition));
  const auto toTarget = Rel32(stubs + out.size() + stub.size() + 4, target);
  if (!toTarget) return false;
  Put32(stub, *toTarget);
  const uint8_t *after = copy.LoadedCode(branchEnd);
  stub.insert(stub.end(), after, after + (next - branchEnd));
  stub.push_back(kJmpRel32);
  const auto back = Rel32(stubs + out.size() + stub.size() + 4, next);
  if (!back) return false;
  Put32(stub, *back);

  const auto toStub = Rel32(cmpAt + kGateJumpLength, stubAt);
  if (!toStub) return false;
  gate.rva = site.rva;
  gate.length = length;
  gate.condition = condition;
  gate.movesFallThrough = next > branchEnd;
  gate.jump = {kJmpRel32};
  Put32(gate.jump, *toStub);
  gate.jump.resize(length, kInt3);  // the rest of the moved bytes never runs
  out.insert(out.end(), stub.begin(), stub.end());
  return true;
}

}  // namespace

bool ConditionHolds(uint8_t condition, uint64_t flags) {
  const bool cf = flags & 0x1, pf = flags & 0x4, zf = flags & 0x40, sf = flags & 0x80, of = flags & 0x800;
  bool holds = false;
  switch (condition >> 1) {
    case 0: holds = of; break;
    case 1: holds = cf; break;
    case 2: holds = zf; break;
    case 3: holds = cf || zf; break;
    case 4: holds = sf; break;
    case 5: holds = pf; break;
    case 6: holds = sf != of; break;
    default: holds = zf || sf != of; break;
  }
  return (condition & 1) ? !holds : holds;  // the odd codes are the negations
}

CompareGateCode AssembleCompareGates(const PeFile &file, const CodeAnalysis &code, const CodeChanges &changes,
                                     const PeMapping &copy,
                                     const std::vector<std::pair<size_t, CompareSite>> &compares, uint64_t stubs,
                                     uint64_t quiet,
                                     uint64_t entry) {
  CompareGateCode result;
  AppendGateEntry(result.code, entry);
  uint32_t windowsEnd = 0;  // no two windows overlap (the sites come in address order)
  for (const auto &[compare, site] : compares) {
    if (site.rva < windowsEnd) continue;
    while (result.code.size() % 16 != 0) result.code.push_back(kInt3);
    CompareGate gate;
    gate.compare = compare;
    if (AppendStub(result.code, stubs, quiet, file, code, changes, copy, site, uint32_t(result.gates.size()), gate)) {
      windowsEnd = gate.rva + gate.length;
      result.gates.push_back(std::move(gate));
    }
  }
  return result;
}

}  // namespace dxesim
