// The engine's helpers: BoundedStringLength, FillCharacters, the slot count
// that callers gather arguments by, and the variadic PrintToBuffer.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "FormatImage.h"

namespace formattest {
namespace {

// Calls the helpers straight from the loaded driver image and compares them with tables of
// expected results, or with memory laid out so that one stray access shows. The length, fill and
// count cases call their routine directly, while the PrintToBuffer cases go through Run, which
// also checks the NUL and the guard bytes. The refusal case first uses the slot count to prove
// that its format sits exactly at the limit.
class FormatHelpers : public FormatImageTest {};

TEST_F(FormatHelpers, BoundedStringLengthCountsUpToTheLimit) {
  // Past the limit the result is limit + 1 whatever the real length, so a caller can tell a string
  // that is too long from one that just fits.
  const std::string atLimit(FORMAT_MAX_STRING_LENGTH, 'a');
  const std::string longer(2 * FORMAT_MAX_STRING_LENGTH, 'a');
  struct Row {
    const char *string;
    UINTN length;
  } rows[] = {
      {nullptr, 0},
      {"", 0},
      {"a", 1},
      {"abc\0def", 3},
      {atLimit.c_str(), FORMAT_MAX_STRING_LENGTH},
      {longer.c_str(), FORMAT_MAX_STRING_LENGTH + 1},
  };
  for (const Row &row : rows) {
    EXPECT_EQ(Length()(row.string), row.length);
  }
}

// A string with no NUL that ends just before an inaccessible page: the length
// scan must stop at the limit and never reach the page.
TEST_F(FormatHelpers, BoundedStringLengthStopsLookingAtTheLimit) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t span = FORMAT_MAX_STRING_LENGTH + 1;
  // Rounds up to whole pages: with 4096-byte pages a span of 5000 needs (5000 + 4095) / 4096 = 2.
  const size_t dataPages = (span + page - 1) / page;
  void *mapping = mmap(nullptr, (dataPages + 1) * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapping, MAP_FAILED);
  char *base = static_cast<char *>(mapping);
  ASSERT_EQ(mprotect(base + dataPages * page, page, PROT_NONE), 0);
  // The last byte of the string is the last readable one, so reading string[span] faults.
  char *string = base + dataPages * page - span;
  memset(string, 'q', span);

  EXPECT_EQ(Length()(string), FORMAT_MAX_STRING_LENGTH + 1);
  // FormatToBuffer refuses such a format after the same bounded look: plain
  // text, text with a line feed in it, and text after a directive.
  for (const char *start : {"q", "q\nq", "%d"}) {
    SCOPED_TRACE(start);
    // Copied without its NUL, so the string stays unterminated; "%d" over the earlier "q\nq"
    // leaves "%dq" and then the fill.
    memcpy(string, start, strlen(start));
    char buffer[8] = {'#'};
    EXPECT_EQ(Format()(buffer, sizeof buffer, string, nullptr), 0u);
    EXPECT_EQ(buffer[0], '#');
  }
  munmap(mapping, (dataPages + 1) * page);
}

TEST_F(FormatHelpers, FillCharactersStopsAtTheEnd) {
  // A positive count stores the smaller of count and room, so 9 into 8 stores 8; zero and negative
  // counts store nothing. INT64_MAX must also end at the room.
  struct Row {
    INTN count;
    size_t room;
    size_t stored;
  } rows[] = {
      {3, 8, 3}, {8, 8, 8}, {9, 8, 8}, {1, 0, 0}, {0, 8, 0}, {-1, 8, 0}, {INT64_MIN, 8, 0}, {INT64_MAX, 4, 4},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(::testing::Message() << "count " << row.count << " room " << row.room);
    std::vector<char> buffer(row.room + kGuardBytes, kGuard);
    char *end = buffer.data() + row.room;
    char *position = Fill()(buffer.data(), end, row.count, '*');
    EXPECT_EQ(position, buffer.data() + row.stored);
    for (size_t index = 0; index < buffer.size(); index++) {
      EXPECT_EQ(buffer[index], index < row.stored ? '*' : kGuard) << "byte " << index;
    }
  }
}

TEST_F(FormatHelpers, CountFormatArgumentsMatchesWhatDirectivesConsume) {
  // Each asterisk takes a slot of its own, even when repeated or when the format ends after it:
  // "%**.**x" is four asterisks plus the value, 5. Unknown letters and "%%" take none.
  struct Row {
    const char *format;
    UINTN slots;
  } rows[] = {
      {nullptr, 0},
      {"", 0},
      {"no directives\n", 0},
      {"%d", 1},
      {"%d%u%x%X%p%c%s%S%a%g%t%r", 12},
      {"%%%i%q%\n%\r%5%", 0},
      {"%*d", 2},
      {"%*.*d", 3},
      {"%**.**x", 5},
      {"%-+ ,0l*.*lx|%a", 4},
      {"%*", 1},
      {"%*.", 1},
      {"abc%", 0},
      {"%5", 0},
      {"%d%", 1},
      {"%l", 0},
      {"%ld", 1},
      {"%\n%d", 1},
  };
  for (const Row &row : rows) {
    EXPECT_EQ(Count()(row.format), row.slots) << (row.format ? row.format : "(null)");
  }
}

TEST_F(FormatHelpers, PrintToBufferGathersItsArguments) {
  const char16_t wide[] = u"ok";
  // The first two arguments both belong to "%*d": width 4, then 42, giving two blanks and "42".
  // Integers are passed as UINT64 so that each fills a whole 64-bit slot, and "\n" comes out as
  // "\r\n".
  Result result = Run(64, [&](char *buffer, size_t size) {
    return Print()(buffer, size, "%*d|%a|%s|%lx|%c\n", UINT64{4}, UINT64{42}, "text", wide,
                   UINT64{0x100401008A300408}, UINT64{'!'});
  });
  EXPECT_EQ(result.text, "  42|text|ok|100401008A300408|!\r\n");

  result = Run(8, [](char *buffer, size_t size) { return Print()(buffer, size, "plain"); });
  EXPECT_EQ(result.text, "plain");
}

TEST_F(FormatHelpers, PrintToBufferRefusesMoreArgumentsThanItGathers) {
  std::string most, tooMany;
  for (int index = 0; index < FORMAT_MAX_ARGUMENTS; index++) {
    most += "%c";
  }
  tooMany = most + "%c";
  ASSERT_EQ(Count()(most.c_str()), static_cast<UINTN>(FORMAT_MAX_ARGUMENTS));

  auto call = [&](const std::string &format) {
    return Run(64, [&](char *buffer, size_t size) {
      UINT64 c = 'c';
      // Both formats get the same argument list, so only the number of slots in the format decides
      // between printing and refusal.
      return Print()(buffer, size, format.c_str(), c, c, c, c, c, c, c, c, c, c, c, c, c, c, c, c, c, c, c, c, c,
                     c, c, c, c, c, c, c, c, c, c, c, c);
    });
  };
  EXPECT_EQ(call(most).text, std::string(FORMAT_MAX_ARGUMENTS, 'c'));
  Result refused = call(tooMany);
  EXPECT_EQ(refused.count, 0u);
  // A refusal writes nothing at all, not even a NUL.
  EXPECT_TRUE(refused.untouched);
}

}  // namespace
}  // namespace formattest
