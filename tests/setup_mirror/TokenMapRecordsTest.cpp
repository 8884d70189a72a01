// PushMirrorTokens on varied records against the token map written out in
// tests/support: seeded random bytes, block and row guards on and off, every
// skip value both met and missed. Every setter call is compared in order, by
// setter, scope, token and value, so a wrong token, a swapped setter or skip
// value, or a slipped offset or width shows as a difference.
//
// The seed is printed with every failure; TOKEN_MAP_SEED=<n> replays it.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <set>

#include "sim/image/DriverImage.h"
#include "ModelTokenService.h"
#include "include/SetupRecords.h"
#include "tests/support/ReplayableSeed.h"
#include "tests/support/ExpectedTokenMap.h"
#include "setup_mirror/SetupMirror.h"
#include "tests/support/DriverFunction.h"

namespace mirror_test {
namespace {

using expected::Condition;
using expected::SetterCall;
using expected::TokenRow;

constexpr int kRecords = 400;

// Random bytes, then each skip-valued field set to its skip value on a third
// of the records, then each guard byte set to 0x01 on half of them. Anything
// else stays random, so guards are also off with 0x00, 0xFF and other values.
std::vector<uint8_t> VariedRecord(std::mt19937_64 &random) {
  std::vector<uint8_t> record(1668);
  for (uint8_t &byte : record) byte = static_cast<uint8_t>(random());
  for (const TokenRow &row : expected::TokenMap()) {
    if (row.When.Kind == Condition::SkipValue && random() % 3 == 0) record[row.Offset] = row.When.Value;
  }
  std::set<uint16_t> guards;
  for (const TokenRow &row : expected::TokenMap()) {
    if (row.Block != expected::kNoBlock) guards.insert(row.Block);
    if (row.When.Kind == Condition::OnlyIfOne) guards.insert(row.When.Value);
  }
  for (uint16_t guard : guards) {
    if (random() % 2 == 0) record[guard] = 0x01;
  }
  return record;
}

std::string Describe(const SetterCall &call) {
  char text[96];
  std::snprintf(text, sizeof text, "%s(scope %u, token 0x%08X, value 0x%X)", call.Setter.c_str(), call.Scope,
                call.Token, call.Value);
  return text;
}

// The first difference between two call lists, with the rows around it.
std::string FirstDifference(const std::vector<SetterCall> &want, const std::vector<SetterCall> &got) {
  size_t i = 0;
  while (i < want.size() && i < got.size() && want[i] == got[i]) i++;
  std::string text = "first difference at setter call " + std::to_string(i) + ": expected ";
  text += i < want.size() ? Describe(want[i]) : "no further call";
  text += ", driver made ";
  text += i < got.size() ? Describe(got[i]) : "no further call";
  return text;
}

std::vector<SetterCall> AsSetterCalls(const std::vector<TokenCall> &writes) {
  std::vector<SetterCall> calls;
  for (const TokenCall &write : writes) calls.push_back({write.Op, write.Scope, write.Token, write.Value});
  return calls;
}

class TokenMapRecordsTest : public testing::Test {
 protected:
  // Pushes one record through a fresh recording service.
  std::vector<TokenCall> Push(const std::vector<uint8_t> &record) {
    SETUP_SSP_RECORD buffer;
    std::memcpy(buffer.Bytes, record.data(), sizeof buffer.Bytes);
    ModelTokenService service;
    EXPECT_EQ(DRIVER_FUNCTION(image_, PushMirrorTokens)(&buffer, &service.Protocol), EFI_SUCCESS);
    EXPECT_FALSE(service.ForeignThis);
    return service.Calls;
  }

  dxesim::DriverImage image_;
};

TEST_F(TokenMapRecordsTest, VariedRecordsMakeExactlyTheExpectedSetterCalls) {
  const uint64_t seed = testsupport::ReplayableSeed("TOKEN_MAP_SEED");
  SCOPED_TRACE(testing::Message() << "TOKEN_MAP_SEED=" << seed);
  std::mt19937_64 random(seed);

  // How often each row was written and left out while its block was enabled.
  std::map<int, int> written, leftOut;
  std::map<uint16_t, int> guardOn, guardOff;
  for (int n = 0; n < kRecords; n++) {
    const std::vector<uint8_t> record = VariedRecord(random);
    const std::vector<TokenCall> calls = Push(record);
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ(calls.front(), (TokenCall{"OpenTokenService"}));
    EXPECT_EQ(calls[1], (TokenCall{"BeginTokenWrites", 3}));
    EXPECT_EQ(calls[calls.size() - 2], (TokenCall{"FinishTokenWrites"}));
    EXPECT_EQ(calls.back(), (TokenCall{"CloseTokenService"}));

    const std::vector<SetterCall> want = expected::ExpectedSetterCalls(record.data());
    const std::vector<SetterCall> got = AsSetterCalls(std::vector<TokenCall>(calls.begin() + 2, calls.end() - 2));
    ASSERT_EQ(want, got) << "record " << n << ": " << FirstDifference(want, got);

    for (const TokenRow &row : expected::TokenMap()) {
      if (row.Block != expected::kNoBlock) (record[row.Block] == 0x01 ? guardOn : guardOff)[row.Block]++;
      if (row.Block != expected::kNoBlock && record[row.Block] != 0x01) continue;
      (expected::RowWritten(row, record.data()) ? written : leftOut)[row.Row]++;
    }
  }

  // The records were varied enough: every row written, every conditioned row
  // also left out by its own condition, every block both enabled and not.
  for (const TokenRow &row : expected::TokenMap()) {
    EXPECT_GT(written[row.Row], 0) << "row " << row.Row << " never written";
    if (row.When.Kind != Condition::Always) EXPECT_GT(leftOut[row.Row], 0) << "row " << row.Row << " never left out";
    if (row.Block != expected::kNoBlock) {
      EXPECT_GT(guardOn[row.Block], 0);
      EXPECT_GT(guardOff[row.Block], 0);
    }
  }
}

// Each skip-valued row alone: its field at the skip value leaves out exactly
// that row; one above it, it is written with that value. The rest of the
// record is random and every guard is on, so neighbours are written too.
TEST_F(TokenMapRecordsTest, EverySkipValueMetAndMissedRowByRow) {
  const uint64_t seed = testsupport::ReplayableSeed("TOKEN_MAP_SEED");
  SCOPED_TRACE(testing::Message() << "TOKEN_MAP_SEED=" << seed);
  std::mt19937_64 random(seed);
  for (const TokenRow &row : expected::TokenMap()) {
    if (row.When.Kind != Condition::SkipValue) continue;
    SCOPED_TRACE(testing::Message() << "row " << row.Row);
    std::vector<uint8_t> record = VariedRecord(random);
    for (const TokenRow &other : expected::TokenMap()) {
      if (other.Block != expected::kNoBlock) record[other.Block] = 0x01;
    }
    for (uint8_t value : {static_cast<uint8_t>(row.When.Value), static_cast<uint8_t>(row.When.Value + 1)}) {
      std::vector<uint8_t> variant = record;
      variant[row.Offset] = value;
      const std::vector<TokenCall> calls = Push(variant);
      const std::vector<SetterCall> want = expected::ExpectedSetterCalls(variant.data());
      const std::vector<SetterCall> got = AsSetterCalls(std::vector<TokenCall>(calls.begin() + 2, calls.end() - 2));
      ASSERT_EQ(want, got) << "field 0x" << std::hex << int(value) << ": " << FirstDifference(want, got);
      bool present = false;
      for (const SetterCall &call : got) present = present || call.Token == row.Token;
      EXPECT_EQ(present, value != row.When.Value);
    }
  }
}

// The transcription itself against the figures the documentation gives for
// the whole map, so a slip in typing it out cannot pass unnoticed.
TEST(ExpectedTokenMap, AgreesWithTheDocumentedTotals) {
  std::map<expected::Setter, int> bySetter;
  std::map<uint16_t, int> bySkipValue;
  int always = 0, rowGuards = 0;
  std::set<uint32_t> tokens;
  std::set<uint16_t> offsets;
  for (size_t i = 0; i < expected::TokenMap().size(); i++) {
    const TokenRow &row = expected::TokenMap()[i];
    EXPECT_EQ(row.Row, static_cast<int>(i + 1));
    bySetter[row.Via]++;
    if (row.When.Kind == Condition::Always) always++;
    if (row.When.Kind == Condition::SkipValue) bySkipValue[row.When.Value]++;
    if (row.When.Kind == Condition::OnlyIfOne) rowGuards++;
    tokens.insert(row.Token);
    offsets.insert(row.Offset);
    EXPECT_GE(row.Offset, 0x023);
    EXPECT_LE(row.Offset + row.Width - 1, 0x283);
    EXPECT_EQ(row.Width, row.Via == expected::Setter::Word ? 2 : row.Via == expected::Setter::Dword ? 4 : 1);
  }
  EXPECT_EQ(bySetter[expected::Setter::ByteB], 130);
  EXPECT_EQ(bySetter[expected::Setter::Dword], 7);
  EXPECT_EQ(bySetter[expected::Setter::ByteA], 5);
  EXPECT_EQ(bySetter[expected::Setter::Word], 4);
  EXPECT_EQ(always, 39);
  EXPECT_EQ(rowGuards, 12);
  EXPECT_EQ(bySkipValue, (std::map<uint16_t, int>{
                             {0xFF, 70}, {0x00, 10}, {0x03, 8}, {0x07, 3}, {0x02, 2}, {0x01, 1}, {0x0F, 1}}));
  EXPECT_EQ(tokens.size(), 146u);
  EXPECT_EQ(offsets.size(), 146u);

  // The five blocks: guard byte, guard row and block rows.
  struct Block {
    uint16_t guard;
    int guardRow, first, last;
  };
  for (const Block &block : {Block{0x039, 7, 8, 10}, Block{0x0D6, 28, 29, 68}, Block{0x10B, 77, 78, 80},
                             Block{0x10F, 81, 82, 85}, Block{0x114, 86, 87, 89}}) {
    EXPECT_EQ(expected::TokenMap()[block.guardRow - 1].Offset, block.guard);
    for (const TokenRow &row : expected::TokenMap()) {
      EXPECT_EQ(row.Block == block.guard, row.Row >= block.first && row.Row <= block.last) << "row " << row.Row;
    }
  }
}

}  // namespace
}  // namespace mirror_test
