// Trap gates: where a window of code is safe to move into a stub, and that a
// gated instruction leaves every register and flag as the processor would.
// The code comes from a small PE image built here, byte by byte.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "sim/machine/devices/HardwareDebugger.h"
#include "sim/machine/Machine.h"
#include "sim/runner/BootPlatform.h"
#include "sim/image/ImageCode.h"
#include "sim/image/PeImage.h"
#include "sim/image/TrapGates.h"
#include "sim/image/Traps.h"
#include "sim/trace/Trace.h"
#include "tests/support/ReplayableSeed.h"
#include "tests/support/TinyPeImage.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kTextRva = 0x1000;
constexpr uint32_t kDataRva = 0x2000;
constexpr uint64_t kImageBase = 0x180000000;

// A PE32+ boot service driver with `code` at the start of .text (RVA
// 0x1000, the entry point, which holds a RET so that the entry is not a
// reference into the code under test: the code starts at 0x1010) and, when
// `pointer` is set, a relocated pointer in .data to .text + *pointer.
Bytes TinyImage(const Bytes &code, std::optional<uint32_t> pointer = std::nullopt) {
  Bytes text(0x200, 0xCC);
  text[0] = 0xC3;  // the entry point: ret
  std::memcpy(&text[0x10], code.data(), code.size());
  Bytes data(0x200, 0);
  testsupport::TinyPe pe{kImageBase, kTextRva, {}};
  if (pointer) {
    testsupport::PutLe64(data, 0, kImageBase + kTextRva + 0x10 + *pointer);
    // One DIR64 block at .data + 0x100: page .data, the pointer at +0.
    testsupport::PutLe32(data, 0x100, kDataRva);
    testsupport::PutLe32(data, 0x104, 12);
    testsupport::PutLe16(data, 0x108, 0xA000);
    pe.relocationRva = kDataRva + 0x100;
    pe.relocationSize = 12;
  }
  pe.sections = {{".text", kTextRva, 0x200, text, testsupport::kTinyCodeFlags},
                 {".data", kDataRva, 0x200, data, testsupport::kTinyDataFlags}};
  return testsupport::BuildTinyPe(pe);
}

constexpr uint32_t kCode = kTextRva + 0x10;

TEST(TrapGateWindows, AWindowIsOnlyWhereNothingJumpsInAndTheMovedCodeRunsTheSameAnywhere) {
  struct Case {
    const char *name;
    Bytes code;
    uint32_t site;  // offset of the trapped instruction in `code`
    std::optional<uint32_t> pointer;
    int pieces;  // 0: no gate
    uint32_t live;
    bool endsInReturn;
  } const cases[] = {
      {"in, ret, INT3 padding", {0xEC, 0xC3, 0xCC, 0xCC, 0xCC, 0xCC}, 0, {}, 2, 2, true},
      {"out, ret, a NOP as padding", {0xEE, 0xC3, 0x0F, 0x1F, 0x00, 0xCC}, 0, {}, 2, 2, true},
      {"rdmsr and a shift: five bytes without padding", {0x0F, 0x32, 0x48, 0xC1, 0xE2, 0x20, 0xC3}, 0, {}, 2, 6, false},
      {"two trapped instructions in one window", {0xEC, 0xEC, 0x48, 0x89, 0xC8, 0xC3}, 0, {}, 3, 5, false},
      {"mov from dr2, ret", {0x0F, 0x21, 0xD0, 0xC3, 0x66, 0x90}, 0, {}, 2, 4, true},
      {"in, ret, then code that is not padding", {0xEC, 0xC3, 0x53, 0x5B, 0xC3}, 0, {}, 0, 0, false},
      {"in, then a jump", {0xEC, 0xEB, 0x00, 0xC3, 0xCC, 0xCC}, 0, {}, 0, 0, false},
      {"in, then a call", {0xEC, 0xE8, 0x00, 0x00, 0x00, 0x00, 0xC3}, 0, {}, 0, 0, false},
      {"in, then a RIP-relative load", {0xEC, 0x8B, 0x05, 0x00, 0x01, 0x00, 0x00, 0xC3}, 0, {}, 0, 0, false},
      {"in, then HLT, which is not performed", {0xEC, 0xF4, 0xC3, 0xCC, 0xCC, 0xCC}, 0, {}, 0, 0, false},
      // jz +1 lands on the RET after the OUT.
      {"a branch into the window", {0x74, 0x01, 0xEE, 0xC3, 0xCC, 0xCC, 0xCC}, 2, {}, 0, 0, false},
      // jmp rel32 from after the window to the padding after the RET.
      {"a branch into the padding", {0xEC, 0xC3, 0xCC, 0xCC, 0xCC, 0xE9, 0xF9, 0xFF, 0xFF, 0xFF}, 0, {}, 0, 0, false},
      {"a relocated pointer to the padding", {0xEC, 0xC3, 0xCC, 0xCC, 0xCC, 0xCC}, 0, 3, 0, 0, false},
      {"a relocated pointer to the trapped instruction itself", {0xEC, 0xC3, 0xCC, 0xCC, 0xCC, 0xCC}, 0, 0, 2, 2, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const dxesim::PeFile file(TinyImage(c.code, c.pointer));
    const dxesim::CodeAnalysis code = dxesim::AnalyseCode(file);
    const dxesim::PatchPlan plan = dxesim::PlanPatches(file, code, dxesim::TrapPath::Gate);
    if (c.pieces == 0) {
      EXPECT_TRUE(plan.gated.empty());
      continue;
    }
    const auto window = dxesim::FindGateWindow(file, code, kCode + c.site);
    ASSERT_TRUE(window.has_value());
    EXPECT_FALSE(plan.gated.empty());
    EXPECT_EQ(window->rva, kCode + c.site);
    EXPECT_EQ(window->pieces.size(), size_t(c.pieces));
    EXPECT_EQ(window->live, c.live);
    EXPECT_EQ(window->endsInReturn, c.endsInReturn);
  }
}

// ---- Running gated code ----

// Every general register (by number: RAX 0, RCX 1, ..., R15 15; RSP unused)
// and RFLAGS.
struct CpuState {
  uint64_t r[16];
  uint64_t flags;
};

// Loads `in` into the registers and flags, calls `code`, stores what they
// hold when it returns into `out`.
extern "C" void GateTestRun(const CpuState *in, CpuState *out, const void *code);
asm(R"(
  .text
  .globl GateTestRun
  .type GateTestRun, @function
GateTestRun:
  push %rbp
  push %rbx
  push %r12
  push %r13
  push %r14
  push %r15
  push %rsi
  push %rdx
  pushq 128(%rdi)
  popfq
  mov 0(%rdi), %rax
  mov 8(%rdi), %rcx
  mov 16(%rdi), %rdx
  mov 24(%rdi), %rbx
  mov 40(%rdi), %rbp
  mov 48(%rdi), %rsi
  mov 64(%rdi), %r8
  mov 72(%rdi), %r9
  mov 80(%rdi), %r10
  mov 88(%rdi), %r11
  mov 96(%rdi), %r12
  mov 104(%rdi), %r13
  mov 112(%rdi), %r14
  mov 120(%rdi), %r15
  mov 56(%rdi), %rdi
  call *(%rsp)
  pushfq
  push %rdi
  mov 24(%rsp), %rdi
  mov %rax, 0(%rdi)
  mov %rcx, 8(%rdi)
  mov %rdx, 16(%rdi)
  mov %rbx, 24(%rdi)
  mov %rbp, 40(%rdi)
  mov %rsi, 48(%rdi)
  mov %r8, 64(%rdi)
  mov %r9, 72(%rdi)
  mov %r10, 80(%rdi)
  mov %r11, 88(%rdi)
  mov %r12, 96(%rdi)
  mov %r13, 104(%rdi)
  mov %r14, 112(%rdi)
  mov %r15, 120(%rdi)
  pop %rax
  mov %rax, 56(%rdi)
  pop %rax
  mov %rax, 128(%rdi)
  add $16, %rsp
  pop %r15
  pop %r14
  pop %r13
  pop %r12
  pop %rbx
  pop %rbp
  ret
  .size GateTestRun, .-GateTestRun
)");

// A port that answers reads with a set value and keeps what is written.
struct TestPort : dxesim::IoDevice {
  uint32_t answer = 0;
  std::vector<uint32_t> written;
  bool IoRead(uint16_t, unsigned, uint32_t &value) override {
    value = answer;
    return true;
  }
  void IoWrite(uint16_t, unsigned, uint32_t value) override { written.push_back(value); }
};

TEST(TrapGateRuns, AGatedInstructionWritesWhatTheProcessorWritesAndKeepsEveryOtherRegisterAndFlag) {
  constexpr uint16_t kPort = 0x5A7;
  constexpr uint32_t kMsr = 0xC0011234;
  // What the platform answers during one round.
  struct Answers {
    uint32_t port;
    uint64_t msr;
    uint16_t debugger;  // 0: the debugger leaves the query alone
  };
  struct Case {
    const char *name;
    Bytes code;
    // What the code changes, from the registers it was given.
    void (*expect)(CpuState &, const Answers &);
    bool writesPort;
    bool writesMsr;
    bool queries;
  } const cases[] = {
      {"in al, dx: AL only", {0xEC, 0xC3, 0xCC, 0xCC, 0xCC},
       [](CpuState &s, const Answers &a) { s.r[0] = (s.r[0] & ~0xFFull) | (a.port & 0xFF); }, false, false, false},
      {"in ax, dx: AX only", {0x66, 0xED, 0xC3, 0xCC, 0xCC},
       [](CpuState &s, const Answers &a) { s.r[0] = (s.r[0] & ~0xFFFFull) | (a.port & 0xFFFF); }, false, false,
       false},
      {"in eax, dx: EAX, the upper half cleared", {0xED, 0xC3, 0x0F, 0x1F, 0x00},
       [](CpuState &s, const Answers &a) { s.r[0] = a.port; }, false, false, false},
      {"out dx, al: no register", {0xEE, 0xC3, 0xCC, 0xCC, 0xCC}, [](CpuState &, const Answers &) {}, true, false,
       false},
      {"rdmsr, then a moved mov rbx, rcx", {0x0F, 0x32, 0x48, 0x89, 0xCB, 0xC3},
       [](CpuState &s, const Answers &a) {
         s.r[0] = uint32_t(a.msr);
         s.r[2] = a.msr >> 32;
         s.r[3] = s.r[1];
       },
       false, false, false},
      // WRMSR takes EDX:EAX into the MSR ECX names; no register changes.
      {"wrmsr: no register", {0x0F, 0x30, 0xC3, 0xCC, 0xCC}, [](CpuState &, const Answers &) {}, false, true, false},
      // CPUID writes EAX, EBX, ECX and EDX (the model's processor knows no
      // leaf: zeros, upper halves cleared); SI only when the debugger answers.
      {"cpuid: the four registers, and SI from the debugger", {0x0F, 0xA2, 0xC3, 0xCC, 0xCC},
       [](CpuState &s, const Answers &a) {
         s.r[0] = s.r[3] = s.r[1] = s.r[2] = 0;
         if (a.debugger != 0) s.r[6] = (s.r[6] & ~0xFFFFull) | a.debugger;
       },
       false, false, true},
  };
  const uint64_t seed = testsupport::ReplayableSeed("TRAP_GATE_SEED");
  SCOPED_TRACE("TRAP_GATE_SEED=" + std::to_string(seed));
  std::mt19937_64 random(seed);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const dxesim::PeFile file(TinyImage(c.code));
    const dxesim::CodeAnalysis code = dxesim::AnalyseCode(file);
    const dxesim::PatchPlan plan = dxesim::PlanPatches(file, code, dxesim::TrapPath::Gate);
    ASSERT_EQ(plan.gated.size(), 1u) << "the trapped instruction has a gate";
    ASSERT_TRUE(plan.patched.empty());
    const dxesim::PeMapping mapping(file, plan.changes, file.ImageBase());
    ASSERT_EQ(mapping.Address(), kImageBase);
    EXPECT_EQ(mapping.Base()[kCode], 0xE9) << "a jump over the trapped instruction";
    EXPECT_TRUE(mapping.InCode(mapping.Address() + dxesim::AppendedRva(file))) << "a fault in a stub is the image's";

    dxesim::VariableStore store;
    dxesim::Trace trace;
    trace.BeginBoot(1);
    dxesim::BootPlatform platform(1, store, trace);
    dxesim::Machine &machine = platform.Cpu();
    TestPort port;
    machine.MapIo(kPort, kPort, &port, "test port");
    Answers answers{};
    std::vector<std::array<uint32_t, 3>> queries;
    dxesim::DebuggerOf(platform).answer = [&](uint32_t eax, uint32_t ebx, uint32_t ecx) -> uint16_t {
      queries.push_back({eax, ebx, ecx});
      return answers.debugger;
    };

    for (int round = 0; round < 6; round++) {
      answers = {uint32_t(random()), random(), round % 2 == 0 ? uint16_t(random() | 1) : uint16_t(0)};
      port.answer = answers.port;
      machine.SetMsr(kMsr, answers.msr);
      queries.clear();
      CpuState in{};
      for (uint64_t &r : in.r) r = random();
      if (!c.queries) {
        in.r[2] = (in.r[2] & ~0xFFFFull) | kPort;      // DX: the port
        in.r[1] = (in.r[1] & ~0xFFFFFFFFull) | kMsr;  // ECX: the MSR
      }
      // CF, PF, AF, ZF, SF and OF in a seeded mix; the reserved bit 1 and IF set.
      in.flags = 0x202 | (random() & 0x8D5);
      CpuState out{};
      {
        dxesim::TrapSession session(machine, mapping, plan);
        GateTestRun(&in, &out, mapping.At(kCode));
        EXPECT_EQ(session.Gated(), 1u);
      }
      CpuState expected = in;
      c.expect(expected, answers);
      for (int n = 0; n < 16; n++) {
        if (n == 4) continue;  // RSP
        EXPECT_EQ(out.r[n], expected.r[n]) << "register " << n;
      }
      EXPECT_EQ(out.flags & 0xCD5, expected.flags & 0xCD5) << "flags";
      if (c.writesPort) {
        ASSERT_FALSE(port.written.empty());
        EXPECT_EQ(port.written.back(), in.r[0] & 0xFF);
      }
      if (c.writesMsr) {
        EXPECT_EQ(machine.PeekMsr(kMsr), uint64_t(uint32_t(in.r[2])) << 32 | uint32_t(in.r[0]))
            << "EDX:EAX, the upper halves of RDX and RAX ignored";
      } else {
        EXPECT_EQ(machine.PeekMsr(kMsr), answers.msr) << "no MSR written";
      }
      if (c.queries) {
        // The query sees EAX, EBX and ECX, whatever their upper halves hold.
        const std::vector<std::array<uint32_t, 3>> asked = {
            {uint32_t(in.r[0]), uint32_t(in.r[3]), uint32_t(in.r[1])}};
        EXPECT_EQ(queries, asked);
      } else {
        EXPECT_TRUE(queries.empty());
      }
    }
  }
}

TEST(TrapGateRuns, AGateOutsideABootOfItsOwnCopyStopsTheProcessWithAMessage) {
  // Relocations, so that a second copy can be mapped beside the first.
  const dxesim::PeFile file(TinyImage({0xEC, 0xC3, 0xCC, 0xCC, 0xCC}, 0));
  const dxesim::CodeAnalysis code = dxesim::AnalyseCode(file);
  const dxesim::PatchPlan plan = dxesim::PlanPatches(file, code, dxesim::TrapPath::Gate);
  ASSERT_EQ(plan.gated.size(), 1u);
  const dxesim::PeMapping first(file, plan.changes), second(file, plan.changes);
  CpuState in{}, out{};
  EXPECT_DEATH(GateTestRun(&in, &out, first.At(kCode)), "ran trap gate 0 outside a boot of it");
  EXPECT_DEATH(
      {
        dxesim::VariableStore store;
        dxesim::Trace trace;
        trace.BeginBoot(1);
        dxesim::BootPlatform platform(1, store, trace);
        dxesim::TrapSession session(platform.Cpu(), first, plan);
        GateTestRun(&in, &out, second.At(kCode));
      },
      "ran trap gate 0 outside a boot of it");
}

}  // namespace
