// The code of a PE image, disassembled: every instruction that cannot run as
// it is in a user process (privileged, I/O, or answered by the processor on
// behalf of the platform: RDTSC, CPUID, PAUSE), with its place and length.
//
// Two linear sweeps over each code section with a real decoder. The first
// finds the RIP-relative LEAs that point into code; a target whose 32-bit
// words read as offsets back into code already passed is a jump table (the
// compiler's switch tables sit inside .text), and the second sweep steps over
// those tables instead of decoding them as instructions.
#pragma once

#include <Zydis/Zydis.h>

#include <algorithm>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dxesim {

class PeFile;

enum class InstructionKind {
  PortIn,
  PortOut,
  ReadMsr,
  WriteMsr,
  ReadControlRegister,
  WriteControlRegister,
  ReadDebugRegister,
  WriteDebugRegister,
  ReadTsc,
  Cpuid,
  Pause,
  Other,  // privileged, but nothing the trap engine performs (HLT, CLI, LGDT, ...)
};

const char *InstructionKindName(InstructionKind kind);

struct CodeSite {
  uint32_t rva = 0;
  uint8_t length = 0;
  InstructionKind kind = InstructionKind::Other;
  std::string text;  // Intel syntax, e.g. "out dx, al"
};

// A CMP followed at once by a conditional branch on its flags: where a
// fuzzer that sees the compared values can find the input that takes the
// branch's other way (CoverageProbes.h).
struct CompareSite {
  uint32_t rva = 0;       // the CMP
  uint8_t length = 0;
  uint32_t taken = 0;     // where the branch goes
  uint32_t notTaken = 0;  // the instruction after the branch
};

struct CodeAnalysis {
  std::vector<CodeSite> sites;  // in address order
  struct Table {
    uint32_t rva;
    uint32_t entries;
  };
  std::vector<Table> jumpTables;
  // RVAs in code that something may jump to or read, sorted: the targets of
  // relative branches and calls, of RIP-relative operands and of the jump
  // tables' entries, the pointers into code that base relocations fix up,
  // and the entry point. Code between an instruction start and the next of
  // these is reached only by running into it.
  std::vector<uint32_t> references;
  // Where the image's basic blocks start, sorted: every reference at which
  // the sweep found an instruction, and the instruction after each
  // conditional branch and each call (where a call comes back). A fuzzer's
  // coverage of the shipped image counts these (CoverageProbes.h).
  std::vector<uint32_t> blocks;
  std::vector<CompareSite> compares;  // in address order
  bool IsReferenced(uint32_t rva) const { return std::binary_search(references.begin(), references.end(), rva); }
  // True when one of the references lies in [begin, end).
  bool AnyReferenceIn(uint32_t begin, uint32_t end) const;
};

CodeAnalysis AnalyseCode(const PeFile &file);

// One x86-64 instruction as the decoder saw it.
struct DecodedInstruction {
  ZydisDecodedInstruction instruction;
  ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
};
// Decodes at most `length` bytes; false when they are no valid instruction.
bool DecodeInstruction(const uint8_t *code, size_t length, DecodedInstruction &out);
// The kind of a privileged instruction; nullopt for one that runs as it is.
std::optional<InstructionKind> PrivilegedKindOf(const DecodedInstruction &decoded);
std::string FormatInstruction(const DecodedInstruction &decoded);
// A branch, call, return, interrupt or system call: what cannot run moved.
bool IsControlFlow(const ZydisDecodedInstruction &instruction);

}  // namespace dxesim
