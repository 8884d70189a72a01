#include "sim/image/ImageCode.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "sim/image/PeImage.h"

namespace dxesim {

namespace {

const ZydisDecoder &Decoder() {
  static const ZydisDecoder decoder = [] {
    ZydisDecoder d;
    ZydisDecoderInit(&d, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
    return d;
  }();
  return decoder;
}

bool IsRegisterOfClass(const ZydisDecodedOperand &op, ZydisRegisterClass cls) {
  return op.type == ZYDIS_OPERAND_TYPE_REGISTER && ZydisRegisterGetClass(op.reg.value) == cls;
}

// Bytes of a code section as the file holds them.
struct CodeBytes {
  uint32_t rva;
  const uint8_t *bytes;
  uint32_t size;
};

std::vector<CodeBytes> CodeSections(const PeFile &file) {
  std::vector<CodeBytes> out;
  for (const PeSection &s : file.Sections()) {
    if (!s.Executable()) continue;
    const uint32_t size = std::min(s.rawSize, s.virtualSize == 0 ? s.rawSize : s.virtualSize);
    out.push_back({s.rva, file.Bytes().data() + s.rawOffset, size});
  }
  return out;
}

}  // namespace

const char *InstructionKindName(InstructionKind kind) {
  switch (kind) {
    case InstructionKind::PortIn: return "in";
    case InstructionKind::PortOut: return "out";
    case InstructionKind::ReadMsr: return "rdmsr";
    case InstructionKind::WriteMsr: return "wrmsr";
    case InstructionKind::ReadControlRegister: return "mov from cr";
    case InstructionKind::WriteControlRegister: return "mov to cr";
    case InstructionKind::ReadDebugRegister: return "mov from dr";
    case InstructionKind::WriteDebugRegister: return "mov to dr";
    case InstructionKind::ReadTsc: return "rdtsc";
    case InstructionKind::Cpuid: return "cpuid";
    case InstructionKind::Pause: return "pause";
    case InstructionKind::Other: return "other";
  }
  return "?";
}

bool DecodeInstruction(const uint8_t *code, size_t length, DecodedInstruction &out) {
  return ZYAN_SUCCESS(ZydisDecoderDecodeFull(&Decoder(), code, length, &out.instruction, out.operands));
}

std::optional<InstructionKind> PrivilegedKindOf(const DecodedInstruction &decoded) {
  const ZydisDecodedInstruction &i = decoded.instruction;
  const ZydisDecodedOperand *ops = decoded.operands;
  switch (i.mnemonic) {
    case ZYDIS_MNEMONIC_IN: return InstructionKind::PortIn;
    case ZYDIS_MNEMONIC_OUT: return InstructionKind::PortOut;
    case ZYDIS_MNEMONIC_RDMSR: return InstructionKind::ReadMsr;
    case ZYDIS_MNEMONIC_WRMSR: return InstructionKind::WriteMsr;
    case ZYDIS_MNEMONIC_RDTSC: return InstructionKind::ReadTsc;
    case ZYDIS_MNEMONIC_CPUID: return InstructionKind::Cpuid;
    case ZYDIS_MNEMONIC_PAUSE: return InstructionKind::Pause;
    case ZYDIS_MNEMONIC_MOV:
      if (IsRegisterOfClass(ops[1], ZYDIS_REGCLASS_CONTROL)) return InstructionKind::ReadControlRegister;
      if (IsRegisterOfClass(ops[0], ZYDIS_REGCLASS_CONTROL)) return InstructionKind::WriteControlRegister;
      if (IsRegisterOfClass(ops[1], ZYDIS_REGCLASS_DEBUG)) return InstructionKind::ReadDebugRegister;
      if (IsRegisterOfClass(ops[0], ZYDIS_REGCLASS_DEBUG)) return InstructionKind::WriteDebugRegister;
      return std::nullopt;
    // Faulting in a user process without being flagged ring-0 only: string I/O,
    // interrupt flag changes, the performance counters, TSC with processor id,
    // software interrupts.
    case ZYDIS_MNEMONIC_INSB: case ZYDIS_MNEMONIC_INSW: case ZYDIS_MNEMONIC_INSD:
    case ZYDIS_MNEMONIC_OUTSB: case ZYDIS_MNEMONIC_OUTSW: case ZYDIS_MNEMONIC_OUTSD:
    case ZYDIS_MNEMONIC_CLI: case ZYDIS_MNEMONIC_STI: case ZYDIS_MNEMONIC_RDPMC:
    case ZYDIS_MNEMONIC_RDTSCP: case ZYDIS_MNEMONIC_INT: case ZYDIS_MNEMONIC_INTO:
      return InstructionKind::Other;
    default:
      break;
  }
  if (i.attributes & ZYDIS_ATTRIB_IS_PRIVILEGED) return InstructionKind::Other;
  return std::nullopt;
}

bool IsControlFlow(const ZydisDecodedInstruction &instruction) {
  switch (instruction.meta.category) {
    case ZYDIS_CATEGORY_COND_BR:
    case ZYDIS_CATEGORY_UNCOND_BR:
    case ZYDIS_CATEGORY_CALL:
    case ZYDIS_CATEGORY_RET:
    case ZYDIS_CATEGORY_INTERRUPT:
    case ZYDIS_CATEGORY_SYSCALL:
    case ZYDIS_CATEGORY_SYSRET:
      return true;
    default:
      return false;
  }
}

std::string FormatInstruction(const DecodedInstruction &decoded) {
  static const ZydisFormatter formatter = [] {
    ZydisFormatter f;
    ZydisFormatterInit(&f, ZYDIS_FORMATTER_STYLE_INTEL);
    return f;
  }();
  char text[96];
  if (!ZYAN_SUCCESS(ZydisFormatterFormatInstruction(&formatter, &decoded.instruction, decoded.operands,
                                                    decoded.instruction.operand_count_visible, text, sizeof text,
                                                    ZYDIS_RUNTIME_ADDRESS_NONE, nullptr))) {
    return "?";
  }
  return text;
}

// The bytes from at to the next jump table or the section's end: no
// instruction is decoded across the start of a table.
static uint32_t BytesBeforeTable(const std::map<uint32_t, uint32_t> &tables, uint32_t at, uint32_t size) {
  auto next = tables.upper_bound(at);
  return (next != tables.end() ? next->first : size) - at;
}

// TRUE when an instruction starts at target: the sweep found one there, or
// decoding from there falls in step with the sweep within 16 instructions
// (the sweep may be out of step where code follows data).
static bool IsCodeStart(const CodeBytes &code, const std::set<uint32_t> &starts,
                        const std::map<uint32_t, uint32_t> &tables, uint32_t target) {
  if (starts.count(target)) return true;
  DecodedInstruction d;
  uint32_t at = target;
  for (int step = 0; step < 16 && at < code.size; step++) {
    if (!DecodeInstruction(code.bytes + at, BytesBeforeTable(tables, at, code.size), d)) return false;
    at += d.instruction.length;
    if (starts.count(at)) return true;
  }
  return false;
}

// A branch on the flags alone (not JCXZ and its kin, nor LOOP).
static bool IsFlagBranch(const DecodedInstruction &d) {
  if (d.instruction.meta.category != ZYDIS_CATEGORY_COND_BR) return false;
  switch (d.instruction.mnemonic) {
    case ZYDIS_MNEMONIC_JCXZ: case ZYDIS_MNEMONIC_JECXZ: case ZYDIS_MNEMONIC_JRCXZ:
    case ZYDIS_MNEMONIC_LOOP: case ZYDIS_MNEMONIC_LOOPE: case ZYDIS_MNEMONIC_LOOPNE:
      return false;
    default:
      return d.operands[0].type == ZYDIS_OPERAND_TYPE_IMMEDIATE && d.operands[0].imm.is_relative;
  }
}

// Decodes the section from its start, stepping over the tables and over a
// byte that does not decode, and hands each instruction to Visit.
template <typename Visit>
static void Sweep(const CodeBytes &code, const std::map<uint32_t, uint32_t> &tables, Visit visit) {
  DecodedInstruction d;
  for (uint32_t at = 0; at < code.size;) {
    if (auto t = tables.find(at); t != tables.end()) {
      at += t->second;
      continue;
    }
    if (!DecodeInstruction(code.bytes + at, BytesBeforeTable(tables, at, code.size), d)) {
      at++;
      continue;
    }
    visit(at, d);
    at += d.instruction.length;
  }
}

CodeAnalysis AnalyseCode(const PeFile &file) {
  CodeAnalysis analysis;
  std::set<uint32_t> references;
  std::set<uint32_t> starts;      // every instruction the second sweep decoded
  std::set<uint32_t> fallThrough; // after a conditional branch or a call
  for (const CodeBytes &code : CodeSections(file)) {
    // First sweep: instruction starts, and RIP-relative LEA targets inside
    // this section. A jump table decoded as instructions can hide the start of
    // the code after it, and so cut another table short: the sweep is run
    // again, stepping over the tables found, until they stay the same.
    std::map<uint32_t, uint32_t> tables;  // offset in section -> bytes
    for (int round = 0; round < 8; round++) {
      std::set<uint32_t> starts;
      std::set<uint32_t> leaTargets;
      Sweep(code, tables, [&](uint32_t at, const DecodedInstruction &d) {
        starts.insert(at);
        if (d.instruction.mnemonic == ZYDIS_MNEMONIC_LEA && d.operands[1].type == ZYDIS_OPERAND_TYPE_MEMORY &&
            d.operands[1].mem.base == ZYDIS_REGISTER_RIP) {
          const int64_t target = int64_t(at) + d.instruction.length + d.operands[1].mem.disp.value;
          if (target >= 0 && target < int64_t(code.size)) leaTargets.insert(uint32_t(target));
        }
      });
      // A jump table: 32-bit offsets from its own start back to instruction
      // starts before it. It ends where the next one begins: two tables may
      // lie back to back, and the entries of the second, read from the
      // first's start, can still land on instructions.
      std::map<uint32_t, uint32_t> found;
      for (auto next = leaTargets.begin(); next != leaTargets.end();) {
        const uint32_t table = *next++;
        const uint32_t limit = next != leaTargets.end() ? *next : code.size;
        uint32_t entries = 0;
        while (table + 4 * (entries + 1) <= limit) {
          int32_t offset;
          std::memcpy(&offset, code.bytes + table + 4 * entries, 4);
          const int64_t target = int64_t(table) + offset;
          if (offset >= 0 || target < 0 || !IsCodeStart(code, starts, tables, uint32_t(target))) break;
          entries++;
        }
        if (entries > 0) found[table] = 4 * entries;
      }
      if (found == tables) break;
      tables = found;
    }
    for (const auto &[table, bytes] : tables) {
      analysis.jumpTables.push_back({code.rva + table, bytes / 4});
      for (uint32_t entry = 0; entry < bytes; entry += 4) {
        int32_t offset;
        std::memcpy(&offset, code.bytes + table + entry, 4);
        references.insert(uint32_t(int64_t(code.rva) + table + offset));
      }
    }
    // Second sweep, stepping over the tables.
    uint32_t compareAt = 0, compareLength = 0;  // the CMP just before, if any
    Sweep(code, tables, [&](uint32_t at, const DecodedInstruction &d) {
      starts.insert(code.rva + at);
      if (compareLength != 0 && compareAt + compareLength == at && IsFlagBranch(d)) {
        const uint32_t next = code.rva + at + d.instruction.length;
        analysis.compares.push_back({code.rva + compareAt, uint8_t(compareLength),
                                     uint32_t(int64_t(next) + d.operands[0].imm.value.s), next});
      }
      compareLength = 0;
      if (d.instruction.mnemonic == ZYDIS_MNEMONIC_CMP) {
        compareAt = at;
        compareLength = d.instruction.length;
      }
      const ZydisInstructionCategory category = d.instruction.meta.category;
      if (category == ZYDIS_CATEGORY_COND_BR || category == ZYDIS_CATEGORY_CALL) {
        fallThrough.insert(code.rva + at + d.instruction.length);
      }
      if (auto kind = PrivilegedKindOf(d)) {
        analysis.sites.push_back({code.rva + at, d.instruction.length, *kind, FormatInstruction(d)});
      }
      if ((d.instruction.attributes & ZYDIS_ATTRIB_IS_RELATIVE) == 0) return;
      for (unsigned n = 0; n < d.instruction.operand_count; n++) {
        const ZydisDecodedOperand &op = d.operands[n];
        const int64_t next = int64_t(code.rva) + at + d.instruction.length;
        if (op.type == ZYDIS_OPERAND_TYPE_IMMEDIATE && op.imm.is_relative) {
          references.insert(uint32_t(next + op.imm.value.s));
        } else if (op.type == ZYDIS_OPERAND_TYPE_MEMORY && op.mem.base == ZYDIS_REGISTER_RIP) {
          references.insert(uint32_t(next + op.mem.disp.value));
        }
      }
    });
  }
  // Pointers into code held anywhere in the image (function tables, the
  // protocol structures) carry a base relocation.
  for (uint32_t rva : file.Relocations()) {
    const uint8_t *word = file.FileBytesAt(rva, 8);
    if (word == nullptr) continue;
    uint64_t address;
    std::memcpy(&address, word, 8);
    if (address >= file.ImageBase() && address - file.ImageBase() < file.SizeOfImage()) {
      references.insert(uint32_t(address - file.ImageBase()));
    }
  }
  references.insert(file.EntryRva());
  analysis.references.assign(references.begin(), references.end());
  std::set<uint32_t> blocks;
  for (uint32_t rva : references) {
    if (starts.count(rva)) blocks.insert(rva);
  }
  for (uint32_t rva : fallThrough) {
    if (starts.count(rva)) blocks.insert(rva);
  }
  analysis.blocks.assign(blocks.begin(), blocks.end());
  return analysis;
}

bool CodeAnalysis::AnyReferenceIn(uint32_t begin, uint32_t end) const {
  auto it = std::lower_bound(references.begin(), references.end(), begin);
  return it != references.end() && *it < end;
}

}  // namespace dxesim
