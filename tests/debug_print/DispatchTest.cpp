// The dispatcher: the master enable, the table order, each back end's filter,
// and the start-up step that arms the debugger.
#include <gtest/gtest.h>

#include <utility>

#include "DebugImageFixture.h"
#include "tests/support/DriverFunction.h"

namespace debugtest {
namespace {

// Bit 50 alone. The default filter 0x100401008A300408 contains it and lacks bit 0, so a message at
// this level passes the default and one at level 1 does not.
constexpr uint64_t kS3Level = 0x0004000000000000ull;
constexpr uint16_t kUartBase = 0x2F8;  // apart from the raw UART's 0x3F8

// What each back end emitted, in the order the back ends started: the marker
// port's framed text, the debugger's signalled text, the UART's and the raw
// UART's bytes.
struct Output {
  std::string backend;
  std::string text;
  bool operator==(const Output &) const = default;
};
std::ostream &operator<<(std::ostream &out, const Output &o) { return out << o.backend << ":" << testing::PrintToString(o.text); }

// Signal entries hold an address and a length, not text, so the text comes from machine.signalled,
// advancing one string for each signal. Both lists must therefore be cleared together, or texts
// pair with the wrong signals.
std::vector<Output> Outputs(const RecordingCpu &machine) {
  std::vector<Output> out;
  size_t signal = 0;
  // Consecutive characters from one back end join into one entry. A switch to another opens a new
  // entry, so interleaved output would show as extra entries.
  auto append = [&](const char *backend, char c) {
    if (out.empty() || out.back().backend != backend) {
      out.push_back({backend, ""});
    }
    out.back().text.push_back(c);
  };
  for (const Access &a : machine.log) {
    if (a.op == Op::Signal) {
      out.push_back({"debugger", machine.signalled[signal++]});
    } else if (a.op == Op::IoWrite && a.where == 0x80 && a.width == 32) {
      // The 32-bit start marker opens an entry; other 32-bit writes to this port are skipped. The
      // narrower writes go to the latest entry, so a start marker must come before them.
      if (a.value == 0x5F535452) {
        out.push_back({"marker", ""});
      }
    } else if (a.op == Op::IoWrite && a.where == 0x80) {
      out.back().text.push_back(static_cast<char>(a.value));
    } else if (a.op == Op::IoWrite && a.where == kUartBase) {
      append("uart", static_cast<char>(a.value));
    } else if (a.op == Op::IoWrite && a.where == 0x3F8) {
      append("raw", static_cast<char>(a.value));
    }
  }
  return out;
}

class DispatchTest : public ControlBlockTest {
 protected:
  // The handler answers a read of any port with 0x60. Bits 5 and 6 are the transmitter-empty bits
  // of a 16550 line status register, so a polling back end can send at its first look.
  void SetUp() override {
    ControlBlockTest::SetUp();
    // Both UARTs ready at once.
    machine_.ioRead = [](uint64_t, uint32_t) { return 0x60u; };
  }
  void Print(uint64_t level, const char *format) { DRIVER_FUNCTION(*image_, DebugPrint)(level, format); }
  EFI_STATUS InitializeBackends() { return DRIVER_FUNCTION(*image_, InitializeDebugBackends)(); }
};

// The five module settings as the image holds them before anyone sets them.
TEST_F(DispatchTest, AFreshImageHoldsTheDefaultModuleSettings) {
  EXPECT_EQ(*image_->Get<UINT64>("DebugMarkerPort"), 0x80u);
  EXPECT_EQ(*image_->Get<UINT64>("DebugFilterMask"), 0x100401008A300408ull);
  EXPECT_EQ(*image_->Get<UINT8>("DebuggerOutputEnable"), 1u);
  EXPECT_EQ(*image_->Get<UINT8>("DebugPrintEnable"), 0u);
  // The default is the raw UART's own port, which is why tests that tell the two apart set
  // kUartBase instead.
  EXPECT_EQ(*image_->Get<UINT64>("DebugSerialBase"), 0x3F8u);
}

TEST_F(DispatchTest, DefaultSettingsTouchNothing) {
  // The log would show even a register read, so with printing off the message must be dropped
  // before the debugger's DR2 is looked at.
  Print(kS3Level, "KivS3LibPrivateData allocation\n");
  EXPECT_TRUE(machine_.log.empty());

  // Start-up only asks the debugger whether DR2 is already set (twice: once
  // for the whole table, once for the back end itself) and arms nothing.
  EXPECT_EQ(InitializeBackends(), EFI_SUCCESS);
  for (const Access &a : machine_.log) {
    EXPECT_EQ(a, (Access{Op::RegRead, HostRegDr2, 64, 0}));
  }
  // The loop above also passes on an empty log, so the count has to be checked as well.
  EXPECT_EQ(machine_.log.size(), 2u);
}

TEST_F(DispatchTest, TableListsTheFourBackEndsInOrder) {
  DEBUG_BACKEND_LIST table = nullptr;
  DRIVER_FUNCTION(*image_, GetDebugBackendTable)(&table);
  const char *names[] = {"MarkerPortBackend", "DebuggerBackend", "UartBackend", "RawUartBackend"};
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(table[i], &Backend(names[i])) << names[i];
  }
  // The null ends the table. AnyDebugBackendSupported finds the end of its list the same way, so
  // the lists built for it below get one too.
  EXPECT_EQ(table[4], nullptr);
}

// Fake back ends that log each IsSupported question.
std::string gAsked;
BOOLEAN AskedNo() { gAsked += "n"; return FALSE; }
BOOLEAN AskedYes() { gAsked += "y"; return TRUE; }
void NoInit() {}
void NoFilter(UINT64 *) {}
void NoWrite(const UINT8 *, UINTN) {}

// The answer is the OR of the replies, yet a yes does not end the walk: "ynn" shows two more
// questions after it. An empty list gives FALSE.
TEST_F(DispatchTest, AnySupportedAsksEveryBackEndWithoutStoppingEarly) {
  const DEBUG_OUTPUT_BACKEND no = {AskedNo, NoInit, NoFilter, NoWrite};
  const DEBUG_OUTPUT_BACKEND yes = {AskedYes, NoInit, NoFilter, NoWrite};
  struct Case {
    std::vector<const DEBUG_OUTPUT_BACKEND *> list;
    std::string asked;
    BOOLEAN any;
  };
  const Case cases[] = {
      {{}, "", FALSE},
      {{&no, &no}, "nn", FALSE},
      {{&yes, &no, &no}, "ynn", TRUE},
      {{&no, &no, &yes}, "nny", TRUE},
  };
  auto anySupported = DRIVER_FUNCTION(*image_, AnyDebugBackendSupported);
  for (const Case &c : cases) {
    std::vector<const DEBUG_OUTPUT_BACKEND *> list = c.list;
    list.push_back(nullptr);
    gAsked.clear();
    EXPECT_EQ(anySupported(list.data()), c.any);
    EXPECT_EQ(gAsked, c.asked);
  }
}

TEST_F(DispatchTest, MessageReachesTheBackEndsWhoseFilterSharesALevelBit) {
  const std::string ok = "ok\r\n";
  // The newline has become a CR LF pair in the text the back ends receive. The UART back end then
  // puts one more CR before the LF, while the raw UART sends the text as it is.
  const std::string uartOk = "ok\r\r\n";
  struct Case {
    const char *name;
    Settings settings;
    uint64_t dr2;
    const ControlBlock *block;  // null: none published
    uint64_t level;
    std::vector<Output> expected;
  };
  const ControlBlock bit0Block = {.filterMask = 0x1};
  const ControlBlock bit50Block = {.filterMask = kS3Level};
  // The filter lets every level through, so the silence in its row comes from printEnable 0.
  const ControlBlock silentBlock = {.printEnable = 0, .filterMask = ~0ull};
  const Settings on = {.printEnable = 1, .serialBase = kUartBase};
  const Settings two = {.printEnable = 2, .serialBase = kUartBase};
  const Settings noDebugger = {.printEnable = 1, .debuggerOutputEnable = 0, .serialBase = kUartBase};
  // A back end gets the message when level AND filter is not zero. With bit0Block the debugger's
  // filter is 0x1: a message at bit 50 gives 0 and skips the debugger, whereas level 1 gives 1 and
  // reaches the debugger alone, because the others keep the default.
  const Case cases[] = {
      {"all four in table order", on, 0, nullptr, kS3Level,
       {{"marker", ok}, {"debugger", ok}, {"uart", uartOk}, {"raw", ok}}},
      {"block filter with bit 50 keeps the debugger", on, 0, &bit50Block, kS3Level,
       {{"marker", ok}, {"debugger", ok}, {"uart", uartOk}, {"raw", ok}}},
      {"block filter replaces the default for the debugger only", on, 0, &bit0Block, kS3Level,
       {{"marker", ok}, {"uart", uartOk}, {"raw", ok}}},
      {"level bit 0 passes only the block's filter", on, 0, &bit0Block, 1, {{"debugger", ok}}},
      {"level bit 0 without a block reaches nobody", on, 0, nullptr, 1, {}},
      {"block print disabled: debugger silent", on, 0, &silentBlock, 1, {}},
      {"master enable 2 leaves the debugger out", two, 0, nullptr, kS3Level,
       {{"marker", ok}, {"uart", uartOk}, {"raw", ok}}},
      {"master enable 2 with DR2 set", two, 0x99CC, nullptr, kS3Level,
       {{"marker", ok}, {"debugger", ok}, {"uart", uartOk}, {"raw", ok}}},
      {"debugger output disabled", noDebugger, 0x99CC, nullptr, kS3Level,
       {{"marker", ok}, {"uart", uartOk}, {"raw", ok}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    PublishHeapList(c.block);
    Apply(c.settings);
    machine_.dr2 = c.dr2;
    machine_.log.clear();
    machine_.signalled.clear();

    Print(c.level, "ok\n");

    EXPECT_EQ(Outputs(machine_), c.expected);
  }
}

TEST_F(DispatchTest, ArgumentsAreGatheredForTheFormatAndFormattedOnce) {
  PublishHeapList(nullptr);
  Apply({.printEnable = 1, .serialBase = kUartBase});
  DRIVER_FUNCTION(*image_, DebugPrint)(kS3Level, "%d items in %a\n", 12, "pool");
  const std::string text = "12 items in pool\r\n";
  EXPECT_EQ(Outputs(machine_), (std::vector<Output>{{"marker", text},
                                                     {"debugger", text},
                                                     {"uart", "12 items in pool\r\r\n"},
                                                     {"raw", text}}));
}

template <size_t... Index>
void PrintCounting(void (*print)(UINT64, const CHAR8 *, ...), const std::string &format, std::index_sequence<Index...>) {
  // Indexes 0, 1, 2 become the arguments 100, 101, 102 and so on. The cast gives them a uniform
  // 64-bit width through the variadic call.
  print(kS3Level, format.c_str(), static_cast<UINT64>(Index + 100)...);
}

// DebugPrint gathers at most 32 arguments: a format that takes 32 prints
// them all, one that takes 33 is dropped before any back end sees it.
TEST_F(DispatchTest, ThirtyTwoArgumentsPrintAndThirtyThreeAreDropped) {
  PublishHeapList(nullptr);
  // Master enable 2 with DR2 clear keeps the debugger out, so three outputs are expected. The
  // values run from 100 to 131, which at four characters each, space included, makes 128
  // characters before the line end.
  Apply({.printEnable = 2, .serialBase = kUartBase});
  auto print = DRIVER_FUNCTION(*image_, DebugPrint);
  std::string format, text;
  for (int index = 0; index < 32; index++) {
    format += "%u ";
    text += std::to_string(100 + index) + " ";
  }
  PrintCounting(print, format + "\n", std::make_index_sequence<32>());
  EXPECT_EQ(Outputs(machine_), (std::vector<Output>{
                                   {"marker", text + "\r\n"}, {"uart", text + "\r\r\n"}, {"raw", text + "\r\n"}}));

  machine_.log.clear();
  // With 33 specifiers and 33 values the log stays empty, rather than showing a message cut off
  // after the 32nd.
  PrintCounting(print, format + "%u\n", std::make_index_sequence<33>());
  EXPECT_TRUE(machine_.log.empty());
}

TEST_F(DispatchTest, StartUpArmsTheDebuggerOnlyWhenItTakesPart) {
  struct Case {
    const char *name;
    Settings settings;
    uint64_t dr2;
    bool armed;
  };
  const Case cases[] = {
      {"DR2 already 0x99CC with printing off", {.printEnable = 0}, 0x99CC, true},
      {"printing on", {.printEnable = 1}, 0, true},
      {"printing off, DR2 clear", {.printEnable = 0}, 0, false},
      {"debugger output disabled", {.printEnable = 1, .debuggerOutputEnable = 0}, 0x99CC, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Apply(c.settings);
    machine_.dr2 = c.dr2;
    // The rows share one machine and an armed row leaves its registers set, so they are put back
    // to an unarmed state first. DR7 0x400 has just the reserved bit.
    machine_.dr7 = 0x400;
    machine_.cr4 = 0;
    machine_.msr.clear();
    machine_.log.clear();

    EXPECT_EQ(InitializeBackends(), EFI_SUCCESS);

    EXPECT_EQ(DRIVER_FUNCTION(*image_, IsDebuggerArmed)(), c.armed ? TRUE : FALSE);
    // The armed check covers the MSR, DR7 and CR4, so DR2 is compared on its own. With debugger
    // output disabled it must still hold the 0x99CC it began with.
    EXPECT_EQ(machine_.dr2, c.armed ? 0x99CCu : c.dr2);
    // Being unarmed is not enough: a start-up that leaves the debugger out may not write a single
    // register or MSR.
    if (!c.armed) {
      EXPECT_TRUE(machine_.Only(Op::RegWrite).empty());
      EXPECT_TRUE(machine_.Only(Op::MsrWrite).empty());
    }
    // With printing off an armed debugger still receives nothing.
    if (c.settings.printEnable == 0) {
      machine_.log.clear();
      Print(kS3Level, "ok\n");
      EXPECT_TRUE(machine_.log.empty());
    }
  }
}

}  // namespace
}  // namespace debugtest
