#include "sim/image/TrapGates.h"

#include <algorithm>
#include <cstring>

namespace dxesim {

namespace {

// At most this many instructions are moved into one stub.
constexpr unsigned kMaxPieces = 4;

const PeSection *CodeSectionAt(const PeFile &file, uint32_t rva) {
  const PeSection *s = file.SectionAt(rva);
  return s != nullptr && s->Executable() ? s : nullptr;
}

bool InJumpTable(const CodeAnalysis &code, uint32_t begin, uint32_t end) {
  for (const auto &t : code.jumpTables) {
    if (begin < t.rva + 4 * t.entries && t.rva < end) return true;
  }
  return false;
}

bool OverlapsRelocation(const PeFile &file, uint32_t begin, uint32_t end) {
  for (uint32_t rva : file.Relocations()) {
    if (rva < end && begin < rva + 8) return true;
  }
  return false;
}

bool IsPlainReturn(const ZydisDecodedInstruction &i) {
  return i.mnemonic == ZYDIS_MNEMONIC_RET && i.meta.branch_type == ZYDIS_BRANCH_TYPE_NEAR;
}

// The end of a code section's bytes in the file.
uint32_t FileEnd(const PeSection &section) { return section.rva + std::min(section.rawSize, section.MappedSize()); }

// Decodes the instruction at `at`, reading no further than the section's bytes.
bool DecodeAt(const PeFile &file, const PeSection &section, uint32_t at, DecodedInstruction &out) {
  if (at >= FileEnd(section)) return false;
  const uint32_t length = std::min<uint32_t>(FileEnd(section) - at, 15);
  const uint8_t *bytes = file.FileBytesAt(at, length);
  return bytes != nullptr && DecodeInstruction(bytes, length, out);
}

// True when [begin, end) is padding the compiler left after a RET: whole
// INT3s or NOPs, from `begin` on, that nothing refers to.
bool IsDeadPadding(const PeFile &file, const CodeAnalysis &code, uint32_t begin, uint32_t end) {
  const PeSection *section = CodeSectionAt(file, begin);
  if (section == nullptr || section != CodeSectionAt(file, end - 1)) return false;
  if (code.AnyReferenceIn(begin, end) || InJumpTable(code, begin, end) || OverlapsRelocation(file, begin, end)) {
    return false;
  }
  for (uint32_t at = begin; at < end;) {
    DecodedInstruction d{};
    if (!DecodeAt(file, *section, at, d)) return false;
    const ZydisMnemonic m = d.instruction.mnemonic;
    if (m != ZYDIS_MNEMONIC_INT3 && m != ZYDIS_MNEMONIC_NOP) return false;
    at += d.instruction.length;
  }
  return true;
}

void Put(std::vector<uint8_t> &out, std::initializer_list<uint8_t> bytes) { out.insert(out.end(), bytes); }

void Put32(std::vector<uint8_t> &out, uint32_t value) {
  for (int i = 0; i < 4; i++) out.push_back(uint8_t(value >> (8 * i)));
}

// The displacement of a rel32 branch that ends at `next` and goes to `target` (both RVAs).
uint32_t Rel32(uint32_t next, uint32_t target) { return uint32_t(int32_t(int64_t(target) - int64_t(next))); }

}  // namespace

void AppendGateEntry(std::vector<uint8_t> &out, uint64_t entry) {
  Put(out, {0x9C});                                            // pushfq
  for (uint8_t r = 15; r >= 8; r--) Put(out, {0x41, uint8_t(0x50 + r - 8)});  // push r15 .. r8
  Put(out, {0x57, 0x56, 0x55});                                // push rdi, rsi, rbp
  Put(out, {0x48, 0x8D, 0x64, 0x24, 0xF8});                    // lea rsp, [rsp - 8]: the RSP slot
  Put(out, {0x53, 0x52, 0x51, 0x50});                          // push rbx, rdx, rcx, rax
  Put(out, {0x48, 0x89, 0xE1});                                // mov rcx, rsp: the frame
  Put(out, {0x8B, 0x94, 0x24});                                // mov edx, [rsp + number slot]
  Put32(out, GateFrame::kNumber * 8);
  Put(out, {0x48, 0x89, 0xE3});                                // mov rbx, rsp (kept by the callee)
  Put(out, {0x48, 0x83, 0xE4, 0xF0});                          // and rsp, -16
  Put(out, {0x48, 0x83, 0xEC, 0x20});                          // sub rsp, 32: shadow space
  Put(out, {0x48, 0xB8});                                      // mov rax, entry
  for (int i = 0; i < 8; i++) out.push_back(uint8_t(entry >> (8 * i)));
  Put(out, {0xFF, 0xD0});                                      // call rax
  Put(out, {0x48, 0x89, 0xDC});                                // mov rsp, rbx
  Put(out, {0x58, 0x59, 0x5A, 0x5B});                          // pop rax, rcx, rdx, rbx
  Put(out, {0x48, 0x8D, 0x64, 0x24, 0x08});                    // lea rsp, [rsp + 8]
  Put(out, {0x5D, 0x5E, 0x5F});                                // pop rbp, rsi, rdi
  for (uint8_t r = 8; r <= 15; r++) Put(out, {0x41, uint8_t(0x58 + r - 8)});  // pop r8 .. r15
  Put(out, {0x9D});                                            // popfq
  Put(out, {0xC2, 0x08, 0x00});                                // ret 8
}

std::optional<GateWindow> FindGateWindow(const PeFile &file, const CodeAnalysis &code, uint32_t rva) {
  const PeSection *section = CodeSectionAt(file, rva);
  if (section == nullptr) return std::nullopt;
  GateWindow window;
  window.rva = rva;
  uint32_t at = rva;
  while (at - rva < kGateJumpLength) {
    if (window.pieces.size() == kMaxPieces) return std::nullopt;
    if (at != rva && code.IsReferenced(at)) return std::nullopt;
    GatePiece piece;
    piece.rva = at;
    if (!DecodeAt(file, *section, at, piece.instruction)) return std::nullopt;
    const ZydisDecodedInstruction &i = piece.instruction.instruction;
    piece.length = i.length;
    if (InJumpTable(code, at, at + i.length) || OverlapsRelocation(file, at, at + i.length)) return std::nullopt;
    if (PrivilegedKindOf(piece.instruction)) {
      piece.trapped = true;
    } else if (IsPlainReturn(i)) {
      window.endsInReturn = true;
    } else if ((i.attributes & ZYDIS_ATTRIB_IS_RELATIVE) != 0 || IsControlFlow(i)) {
      return std::nullopt;
    }
    window.pieces.push_back(piece);
    at += i.length;
    if (window.endsInReturn) break;
  }
  window.live = at - rva;
  if (window.live < kGateJumpLength && !IsDeadPadding(file, code, at, rva + kGateJumpLength)) return std::nullopt;
  return window;
}

GateCode AssembleGates(const PeFile &file, const std::vector<GateWindow> &windows, uint64_t entry) {
  GateCode gates;
  if (windows.empty()) return gates;
  const uint32_t base = AppendedRva(file);
  std::vector<uint8_t> &out = gates.appended;
  AppendGateEntry(out, entry);
  uint32_t number = 0;
  for (const GateWindow &w : windows) {
    while (out.size() % 16 != 0) out.push_back(0xCC);
    const uint32_t stub = base + uint32_t(out.size());
    for (const GatePiece &p : w.pieces) {
      if (p.trapped) {
        Put(out, {0x68});  // push number
        Put32(out, number++);
        Put(out, {0xE8});  // call the common entry
        Put32(out, Rel32(base + uint32_t(out.size()) + 4, base));
      } else {
        const uint8_t *bytes = file.FileBytesAt(p.rva, p.length);
        out.insert(out.end(), bytes, bytes + p.length);
      }
    }
    if (!w.endsInReturn) {
      Put(out, {0xE9});  // jmp back after the window
      Put32(out, Rel32(base + uint32_t(out.size()) + 4, w.rva + w.live));
    }
    CodePatch jump{w.rva, {0xE9}};
    Put32(jump.bytes, Rel32(w.rva + kGateJumpLength, stub));
    // What is left of the moved instructions can never run: INT3 over it.
    while (jump.bytes.size() < w.live) jump.bytes.push_back(0xCC);
    gates.jumps.push_back(std::move(jump));
  }
  return gates;
}

}  // namespace dxesim
