// The marker port, UART and raw UART back ends, each against the exact
// sequence of port or memory accesses it must make.
#include <gtest/gtest.h>

#include "DebugImageFixture.h"
#include "tests/support/DriverFunction.h"

namespace debugtest {
namespace {

// Sent as one 32-bit write; the quoted text reads the value from its top byte down, 0x5F first.
constexpr uint32_t kStart = 0x5F535452;  // "_STR"
constexpr uint32_t kEnd = 0x5F454E44;    // "_END"

using BackendWriteTest = DebugImageTest;

TEST_F(BackendWriteTest, MarkerPortFramesTheBytesOnTheLow16BitsOfTheSetting) {
  struct Case {
    const char *name;
    uint64_t port;
    std::string text;
    std::vector<Access> expected;
  };
  const Case cases[] = {
      {"ok CR LF on the default port", 0x80, "ok\r\n",
       {IoW(0x80, 32, kStart), IoW(0x80, 8, 'o'), IoW(0x80, 8, 'k'), IoW(0x80, 8, 0x0D), IoW(0x80, 8, 0x0A),
        IoW(0x80, 32, kEnd)}},
      {"empty message sends the markers alone", 0x80, "", {IoW(0x80, 32, kStart), IoW(0x80, 32, kEnd)}},
      {"wide setting keeps the low 16 bits", 0x1234567, "x",
       {IoW(0x4567, 32, kStart), IoW(0x4567, 8, 'x'), IoW(0x4567, 32, kEnd)}},
  };
  // The cases share one image and one machine, so each applies its own settings and clears the log
  // first. Comparing the whole log checks order, width and value together, and an extra access
  // fails too.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Apply({.printEnable = 1, .markerPort = c.port});
    machine_.log.clear();
    auto bytes = Bytes(c.text);
    Backend("MarkerPortBackend").Write(bytes.data(), bytes.size());
    EXPECT_EQ(machine_.log, c.expected);
  }
}

// A line-status register whose bit 5 appears only on the Nth read (0: never).
std::function<uint32_t(uint64_t, uint32_t)> ReadyOnRead(uint64_t statusAt, int n, int *reads) {
  // Captures by value, so the pointer is copied and the counter must outlive the handler. Reads
  // elsewhere return 0 and are not counted.
  return [=](uint64_t where, uint32_t) -> uint32_t {
    if (where != statusAt) {
      return 0;
    }
    ++*reads;
    // 0x60 sets bits 5 and 6. With n = 2001 a routine that stops after 2,000 reads still sees 0x00
    // on its last one.
    return (n != 0 && *reads >= n) ? 0x60 : 0x00;
  };
}

TEST_F(BackendWriteTest, UartPutCharPollsLineStatusThenSends) {
  struct Case {
    const char *name;
    uint64_t base;
    bool mmio;
    int readyOnRead;
    uint64_t statusAt;
    uint64_t dataAt;
    bool sent;
  };
  const Case cases[] = {
      {"I/O UART ready at once", 0x3F8, false, 1, 0x3FD, 0x3F8, true},
      {"ready only on the last allowed read", 0x3F8, false, 2000, 0x3FD, 0x3F8, true},
      {"one read too late: dropped", 0x3F8, false, 2001, 0x3FD, 0x3F8, false},
      {"never ready: dropped", 0x2F8, false, 0, 0x2FD, 0x2F8, false},
      {"highest I/O base wraps within 16 bits", 0xFFFF, false, 1, 0x0004, 0xFFFF, true},
      {"above 0xFFFF: memory-mapped, registers 4 bytes apart", 0x10000, true, 3, 0x10014, 0x10000, true},
      {"memory-mapped never ready", 0xFED00000, true, 0, 0xFED00014, 0xFED00000, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Apply({.printEnable = 1, .serialBase = c.base});
    machine_.log.clear();
    // Starting the back end chooses between ports and memory and touches neither.
    Backend("UartBackend").Initialize();
    EXPECT_TRUE(machine_.log.empty());
    int reads = 0;
    (c.mmio ? machine_.mmioRead : machine_.ioRead) = ReadyOnRead(c.statusAt, c.readyOnRead, &reads);

    BOOLEAN result = DRIVER_FUNCTION(*image_, UartPutChar)('Z');

    EXPECT_EQ(result, c.sent ? TRUE : FALSE);
    int expectedReads = c.sent ? c.readyOnRead : 2000;
    ASSERT_EQ(machine_.log.size(), static_cast<size_t>(expectedReads + (c.sent ? 1 : 0)));
    for (int i = 0; i < expectedReads; i++) {
      EXPECT_EQ(machine_.log[i].op, c.mmio ? Op::MmioRead : Op::IoRead);
      EXPECT_EQ(machine_.log[i].where, c.statusAt);
      EXPECT_EQ(machine_.log[i].width, 8u);
    }
    if (c.sent) {
      EXPECT_EQ(machine_.log.back(), (c.mmio ? MmioW(c.dataAt, 'Z') : IoW(static_cast<uint16_t>(c.dataAt), 8, 'Z')));
    }
  }
}

TEST_F(BackendWriteTest, UartBackendPutsCarriageReturnBeforeEachLineFeed) {
  Apply({.printEnable = 1});
  // 0x20 is bit 5, so each character goes out after its first status read.
  machine_.ioRead = [](uint64_t, uint32_t) { return 0x20u; };
  auto bytes = Bytes("a\nb\r\n");
  Backend("UartBackend").Write(bytes.data(), bytes.size());

  std::string sent;
  for (const Access &access : machine_.Only(Op::IoWrite)) {
    EXPECT_EQ(access.where, 0x3F8u);
    sent.push_back(static_cast<char>(access.value));
  }
  // The message's own CR stays: CR LF goes out as CR CR LF.
  EXPECT_EQ(sent, "a\r\nb\r\r\n");
}

// No read handler is installed here; the test relies on the machine then not showing bit 5.
TEST_F(BackendWriteTest, UartBackendDropsEachCharacterOfANeverReadyUartOnItsOwn) {
  Apply({.printEnable = 1});
  auto bytes = Bytes("ab\n");
  Backend("UartBackend").Write(bytes.data(), bytes.size());
  // Four characters (a, b, CR, LF), each given its own 2,000 reads, none sent.
  EXPECT_EQ(machine_.Only(Op::IoRead).size(), 4u * 2000u);
  EXPECT_TRUE(machine_.Only(Op::IoWrite).empty());
}

// The log is cut back into bursts and compared with the case. With 40 bytes and one good wait, 16
// bytes go out, the second wait runs out, and the result is 0 although those 16 were sent.
TEST_F(BackendWriteTest, RawUartSendsBurstsOfSixteenAfterEachTransmitterEmptyWait) {
  struct Case {
    const char *name;
    size_t length;
    int emptyForWaits;  // the first N waits find bit 6 at once; later waits never do
    std::vector<size_t> bursts;
    UINTN result;
  };
  const Case cases[] = {
      {"40 bytes", 40, 100, {16, 16, 8}, 40},
      {"exactly one burst", 16, 100, {16}, 16},
      {"17 bytes", 17, 100, {16, 1}, 17},
      {"transmitter stuck after the first burst drops the rest", 40, 1, {16}, 0},
      {"transmitter never empty sends nothing", 5, 0, {}, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    machine_.log.clear();
    // A successful wait takes a single read, so each read that finds bit 6 ends one wait.
    int waitsLeft = c.emptyForWaits;
    machine_.ioRead = [&](uint64_t port, uint32_t) -> uint32_t {
      EXPECT_EQ(port, 0x3FDu);
      if (waitsLeft > 0) {
        --waitsLeft;
        return 0x40;
      }
      // Bit 5 without bit 6: a wait that accepted bit 5 here would end early and fail the read
      // count.
      return 0x20;
    };
    std::vector<uint8_t> text(c.length);
    for (size_t i = 0; i < text.size(); i++) {
      // The pattern repeats after 26 bytes, longer than a burst of 16, so a repeated or skipped
      // burst shows as a wrong value.
      text[i] = static_cast<uint8_t>('A' + i % 26);
    }

    UINTN result = DRIVER_FUNCTION(*image_, RawUartWrite)(text.data(), text.size());

    EXPECT_EQ(result, c.result);
    std::vector<size_t> bursts;
    size_t reads = 0, written = 0;
    bool previousWasWrite = false;
    for (const Access &access : machine_.log) {
      if (access.op == Op::IoRead) {
        reads++;
        previousWasWrite = false;
      } else {
        ASSERT_EQ(access.op, Op::IoWrite);
        EXPECT_EQ(access.where, 0x3F8u);
        EXPECT_EQ(access.width, 8u);
        EXPECT_EQ(access.value, text[written]);
        written++;
        // The first write after a read opens a new burst. Read, 16 writes, read, 16 writes, read,
        // 8 writes gives {16, 16, 8}.
        if (!previousWasWrite) {
          bursts.push_back(0);
        }
        bursts.back()++;
        previousWasWrite = true;
      }
    }
    EXPECT_EQ(bursts, c.bursts);
    // A wait that succeeds takes one read; the one that runs out takes 65,535.
    size_t successfulWaits = c.bursts.size();
    // A result of 0 can stand for a failed wait because no case has length 0. The stuck case
    // expects 1 + 65,535 = 65,536 reads.
    size_t failedWaits = c.result == 0 ? 1 : 0;
    EXPECT_EQ(reads, successfulWaits + failedWaits * 65535);
  }
}

TEST_F(BackendWriteTest, RawUartEmptyAndNullTexts) {
  auto rawUartWrite = DRIVER_FUNCTION(*image_, RawUartWrite);
  const UINT8 text[] = "x";

  // A null text returns 0 before touching the device, even with a nonzero length.
  EXPECT_EQ(rawUartWrite(nullptr, 5), 0u);
  EXPECT_TRUE(machine_.log.empty());

  // An empty text waits for both bits 5 and 6: bit 6 alone does not end it.
  int reads = 0;
  // Six reads give bit 6 alone and the seventh gives both bits, hence the seven reads expected
  // below.
  machine_.ioRead = [&](uint64_t, uint32_t) -> uint32_t { return ++reads < 7 ? 0x40 : 0x60; };
  EXPECT_EQ(rawUartWrite(text, 0), 0u);
  EXPECT_EQ(machine_.Only(Op::IoRead).size(), 7u);
  EXPECT_TRUE(machine_.Only(Op::IoWrite).empty());

  machine_.log.clear();
  machine_.ioRead = [](uint64_t, uint32_t) { return 0x40u; };
  EXPECT_EQ(rawUartWrite(text, 0), 0u);
  // The result is 0 whether the wait succeeds or runs out, so the read count is what tells the two
  // apart.
  EXPECT_EQ(machine_.Only(Op::IoRead).size(), 65535u);
}

}  // namespace
}  // namespace debugtest
