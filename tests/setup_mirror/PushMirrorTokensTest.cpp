// PushMirrorTokens straight from a fresh image against a recording service:
// which rows are written, in which order, through which setter, with which value.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "setup_mirror/ConfigTokenProtocol.h"
#include "sim/image/DriverImage.h"
#include "ModelTokenService.h"
#include "include/SetupRecords.h"
#include "setup_mirror/SetupMirror.h"
#include "tests/support/DriverFunction.h"

namespace mirror_test {
namespace {


class PushMirrorTokensTest : public testing::Test {
 protected:
  EFI_STATUS Push() { return DRIVER_FUNCTION(image_, PushMirrorTokens)(&record_, &service_.Protocol); }
  void Fill(UINT8 value) { std::memset(record_.Bytes, value, sizeof record_.Bytes); }
  bool Wrote(UINT32 token) const { return Find(token) != nullptr; }
  // Matches only calls whose name starts with SetToken, so the open, begin, finish and close calls
  // never count as a write. The first match wins. The pointer goes into service_.Calls and is
  // stale once that vector is assigned again.
  const TokenCall *Find(UINT32 token) const {
    for (const TokenCall &call : service_.Calls) {
      if (call.Op.rfind("SetToken", 0) == 0 && call.Token == token) {
        return &call;
      }
    }
    return nullptr;
  }

  dxesim::DriverImage image_;
  ModelTokenService service_;
  SETUP_SSP_RECORD record_{};
};

// Shorthands for an expected write; the 3 is the scope that every write must carry.
TokenCall B(UINT32 token, UINT32 value) { return {"SetTokenByteB", 3, token, value}; }
TokenCall A(UINT32 token, UINT32 value) { return {"SetTokenByteA", 3, token, value}; }
TokenCall D(UINT32 token, UINT32 value) { return {"SetTokenDword", 3, token, value}; }

// With 0xFF everywhere no guard byte holds 0x01, so guarded rows and blocks stay out, and rows
// whose skip value is 0xFF drop out too. The 49 rows left are compared as one vector, so a changed
// order, setter, scope or value fails just as a missing row does. A dword row takes four 0xFF
// bytes and so expects ~0U, which is 0xFFFFFFFF.
TEST_F(PushMirrorTokensTest, RecordOfFFWritesExactlyTheRowsWithoutFFSkipValueOrGuard) {
  Fill(0xFF);
  ASSERT_EQ(Push(), EFI_SUCCESS);
  const std::vector<TokenCall> expected = {
      B(0x9DA294C2, 0xFF), B(0x55876720, 0xFF), B(0xD1091CD0, 0xFF), B(0x83CF6A10, 0xFF),    // rows 1 2 4 7
      B(0x7B3D1F75, 0xFF), B(0x6597C573, 0xFF), B(0x9D177E57, 0xFF), B(0x2CF3DAC9, 0xFF),    // 13-16
      B(0xCE0176EF, 0xFF), B(0x2606C42E, 0xFF), B(0x6574B2C0, 0xFF), B(0x08A45920, 0xFF),    // 17 18 20 22
      B(0x6BD32F1C, 0xFF), B(0xADE79549, 0xFF), B(0xE7562AB6, 0xFF), B(0x133332DF, 0xFF),    // 23 27 72 73
      B(0x44D40026, 0xFF), B(0xBC52E5F7, 0xFF), A(0xCDC03E4E, 0xFF), B(0x04E6A482, 0xFF),    // 75 76 91 94
      B(0x74A08BEC, 0xFF), B(0xFF756025, 0xFF), B(0xB424AFF0, 0xFF), B(0x0D0AE86F, 0xFF),    // 97 98 111 112
      B(0xFBA23A28, 0xFF), B(0x59082CF2, 0xFF), B(0x54181A61, 0xFF), B(0xF527EBF8, 0xFF),    // 116-119
      B(0xAE7BAEDD, 0xFF), B(0xDCD1444A, 0xFF), A(0x77E6F2C9, 0xFF), D(0xFAC9F48F, ~0U),     // 120-123
      D(0x745218AD, ~0U),  B(0x57122E99, 0xFF), B(0x4474D416, 0xFF), A(0xE1CC135E, 0xFF),    // 124-127
      D(0xAF669F33, ~0U),  D(0x81880D15, ~0U),  B(0xA6E92CEE, 0xFF), B(0x4D7E0206, 0xFF),    // 128-131
      B(0x4E2EDC1B, 0xFF), B(0x23B0B6A1, 0xFF), B(0x35D6A4F8, 0xFF), B(0x58CCD28A, 0xFF),    // 132-135
      B(0xCDA61022, 0xFF), B(0xD9025142, 0xFF), B(0x9C790F4B, 0xFF), B(0x4CAD640C, 0xFF),    // 136-138 141
      B(0xDDB759DA, 0xFF),                                                                   // 144
  };
  EXPECT_EQ(service_.Writes(), expected);
  EXPECT_FALSE(service_.ForeignThis);
}

TEST_F(PushMirrorTokensTest, FillPatternsGiveTheKnownCallCounts) {
  struct Case {
    UINT8 fill;
    size_t writes;
    std::vector<UINT32> absent;   // tokens that must not be written
    std::vector<UINT32> present;  // tokens that must be written
  };
  const Case cases[] = {
      // 0x00: no block, no row guard, not row 138 (skip 0x00); rows 29-68 are a block.
      {0x00, 89, {0x6B492DDA, 0xE0604CE9, 0xE74CFD9B, 0x1E974F51, 0xD8ADC426, 0xBFFF404B, 0xA7C33753, 0x9258CF45,
                  0xAB4BABF4, 0x9C790F4B},
       {0x9DA294C2, 0x593292BE, 0x83CF6A10}},
      // 0x01: every row but row 1, whose skip value is 0x01.
      {0x01, 145, {0x9DA294C2}, {0xA7C33753, 0x9258CF45, 0xAB4BABF4, 0x4A05C5E2, 0x5B082A2B, 0xAF6D3A6F}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "fill 0x" << std::hex << int(c.fill));
    ModelTokenService service;
    Fill(c.fill);
    ASSERT_EQ(DRIVER_FUNCTION(image_, PushMirrorTokens)(&record_, &service.Protocol), EFI_SUCCESS);
    service_.Calls = service.Calls;
    EXPECT_EQ(service.Writes().size(), c.writes);
    for (UINT32 token : c.absent) EXPECT_FALSE(Wrote(token)) << std::hex << token;
    for (UINT32 token : c.present) EXPECT_TRUE(Wrote(token)) << std::hex << token;
    // Each token at most once, every write in scope 3.
    std::vector<UINT32> tokens;
    for (const TokenCall &call : service.Writes()) {
      tokens.push_back(call.Token);
      EXPECT_EQ(call.Scope, 3);
    }
    std::sort(tokens.begin(), tokens.end());
    EXPECT_EQ(std::adjacent_find(tokens.begin(), tokens.end()), tokens.end());
  }
}

// A record of 0x01 gives 145 writes, so 149 calls with the four around them. The begin call names
// scope 3, the same scope the writes carry.
TEST_F(PushMirrorTokensTest, CallsFollowOpenBeginWritesFinishClose) {
  Fill(0x01);
  ASSERT_EQ(Push(), EFI_SUCCESS);
  // The index size() - 2 is unsigned and would wrap on a shorter list, so such a list ends the
  // test here.
  ASSERT_GE(service_.Calls.size(), 4u);
  EXPECT_EQ(service_.Calls[0], (TokenCall{"OpenTokenService"}));
  EXPECT_EQ(service_.Calls[1], (TokenCall{"BeginTokenWrites", 3}));
  EXPECT_EQ(service_.Calls[service_.Calls.size() - 2], (TokenCall{"FinishTokenWrites"}));
  EXPECT_EQ(service_.Calls.back(), (TokenCall{"CloseTokenService"}));
  EXPECT_EQ(service_.Calls.size(), 145u + 4u);
}

// The fake is told to change its setters when the writes begin, so the routine must already hold
// the pointers it read earlier. One fetched after the begin would leave a StaleSetter call, and
// the count of 145 shows that no write went missing.
TEST_F(PushMirrorTokensTest, SettersAreTakenFromTheInterfaceBeforeTheWritesBegin) {
  service_.ReplaceSettersOnBegin = true;
  Fill(0x01);
  ASSERT_EQ(Push(), EFI_SUCCESS);
  EXPECT_EQ(service_.Writes().size(), 145u);
  for (const TokenCall &call : service_.Calls) EXPECT_NE(call.Op, "StaleSetter");
}

// One guard scenario. Only the tokens in written and absent are checked, and for the written ones
// just the value, not the setter, scope or order, so a new case must name each token it cares
// about.
struct GuardCase {
  const char *name;
  std::vector<std::pair<UINT16, UINT8>> bytes;  // set on a record of 0x00
  std::vector<std::pair<UINT32, UINT32>> written;
  std::vector<UINT32> absent;
};

TEST_F(PushMirrorTokensTest, BlockGuardsAndEnablePairs) {
  const GuardCase cases[] = {
      {"0x039 = 0x02: neither the guard row (skip 0x02) nor its block", {{0x039, 0x02}}, {},
       {0x83CF6A10, 0x6B492DDA, 0x09C5BCCC, 0x65370189}},
      {"0x039 = 0x01: the guard row and its always-rows", {{0x039, 0x01}, {0x043, 0x5A}},
       {{0x83CF6A10, 0x01}, {0x6B492DDA, 0x00}, {0x09C5BCCC, 0x5A}, {0x65370189, 0x00}}, {}},
      {"0x0D6 = 0x00: row 28 with 0x00, nothing of its block", {{0x0D6, 0x00}, {0x0D7, 0x11}, {0x102, 0x22}},
       {{0x593292BE, 0x00}}, {0xE0604CE9, 0xE74CFD9B}},
      {"0x0D6 = 0xFF: neither row 28 nor its block", {{0x0D6, 0xFF}, {0x0D7, 0x11}}, {}, {0x593292BE, 0xE0604CE9}},
      {"0x0D6 = 0x02: a value other than 0x01 leaves the block out", {{0x0D6, 0x02}, {0x0D7, 0x11}},
       {{0x593292BE, 0x02}}, {0xE0604CE9}},
      {"0x0D6 = 0x01: rows 29 to 68 by their own conditions", {{0x0D6, 0x01}, {0x0D7, 0x11}, {0x0D8, 0xFF}, {0x102, 0x22}},
       {{0x593292BE, 0x01}, {0xE0604CE9, 0x11}, {0xE74CFD9B, 0x22}}, {0xB2D12C4E}},
      {"enable byte 0x02: the enable is written, its value is not", {{0x0D6, 0x01}, {0x0DD, 0x02}, {0x0DE, 0x33}},
       {{0xBBC7849A, 0x02}}, {0x5B082A2B}},
      {"enable byte 0x01: both", {{0x0D6, 0x01}, {0x0DD, 0x01}, {0x0DE, 0x33}},
       {{0xBBC7849A, 0x01}, {0x5B082A2B, 0x33}}, {}},
      {"enable byte 0x00: neither", {{0x0D6, 0x01}, {0x0DD, 0x00}, {0x0DE, 0x33}}, {}, {0xBBC7849A, 0x5B082A2B}},
      {"enable pair outside an enabled block: neither", {{0x0D6, 0x00}, {0x0DD, 0x01}, {0x0DE, 0x33}}, {},
       {0xBBC7849A, 0x5B082A2B}},
      {"0x10B, 0x10F and 0x114 = 0x01 open their blocks", {{0x10B, 0x01}, {0x10F, 0x01}, {0x114, 0x01}},
       {{0x1E974F51, 0x00}, {0x37D13B99, 0x00}, {0xD8ADC426, 0x00}, {0x1014364F, 0x00}, {0xBFFF404B, 0x00},
        {0x58BF5D3E, 0x00}},
       {}},
      {"row guards 0x027, 0x0CC, 0x188 at 0x01 let their dwords through", {{0x027, 0x01}, {0x0CC, 0x01}, {0x188, 0x01}},
       {{0xA7C33753, 0x00}, {0x9258CF45, 0x00}, {0xAB4BABF4, 0x00}}, {}},
      {"row guards at 0x02 keep their dwords out", {{0x027, 0x02}, {0x0CC, 0x02}, {0x188, 0x02}}, {},
       {0xA7C33753, 0x9258CF45, 0xAB4BABF4}},
  };
  for (const GuardCase &c : cases) {
    SCOPED_TRACE(c.name);
    ModelTokenService service;
    Fill(0x00);
    for (auto [offset, value] : c.bytes) record_.Bytes[offset] = value;
    ASSERT_EQ(DRIVER_FUNCTION(image_, PushMirrorTokens)(&record_, &service.Protocol), EFI_SUCCESS);
    service_.Calls = service.Calls;
    for (auto [token, value] : c.written) {
      const TokenCall *call = Find(token);
      ASSERT_NE(call, nullptr) << std::hex << token;
      EXPECT_EQ(call->Value, value) << std::hex << token;
    }
    for (UINT32 token : c.absent) EXPECT_FALSE(Wrote(token)) << std::hex << token;
  }
}

TEST_F(PushMirrorTokensTest, WordsAndDwordsAreReadLowByteFirstAtOddOffsets) {
  Fill(0x00);
  // A guarded value needs its opener at 0x01 as well: the word at 0x0EF needs block byte 0x0D6 and
  // enable byte 0x0EE, and the dwords at 0x0CD and 0x189 need the byte just before them.
  const std::pair<UINT16, UINT8> bytes[] = {
      {0x0D6, 0x01}, {0x0EE, 0x01}, {0x0EF, 0x34}, {0x0F0, 0x12},                // word 0x0EF, row 52
      {0x0CC, 0x01}, {0x0CD, 0x78}, {0x0CE, 0x56}, {0x0CF, 0x34}, {0x0D0, 0x12},  // dword 0x0CD, row 24
      {0x188, 0x01}, {0x189, 0xEF}, {0x18A, 0xCD}, {0x18B, 0xAB}, {0x18C, 0x89},  // dword 0x189, row 143
      {0x139, 0x01}, {0x13C, 0x80},                                              // dword 0x139, row 123
  };
  for (auto [offset, value] : bytes) record_.Bytes[offset] = value;
  ASSERT_EQ(Push(), EFI_SUCCESS);
  // Bytes 0x34 and 0x12 make 0x1234 with the low byte first. For row 123 the bytes 01 00 00 80
  // make 0x80000001, so a lost top byte would show.
  const TokenCall expected[] = {
      {"SetTokenWord", 3, 0x49714C55, 0x1234},
      {"SetTokenDword", 3, 0x9258CF45, 0x12345678},
      {"SetTokenDword", 3, 0xAB4BABF4, 0x89ABCDEF},
      {"SetTokenDword", 3, 0xFAC9F48F, 0x80000001},
  };
  for (const TokenCall &call : expected) {
    const TokenCall *found = Find(call.Token);
    ASSERT_NE(found, nullptr) << std::hex << call.Token;
    EXPECT_EQ(*found, call);
  }
}

TEST_F(PushMirrorTokensTest, ServiceStatuses) {
  struct Case {
    const char *name;
    EFI_STATUS open;
    EFI_STATUS setter;
    EFI_STATUS result;
    size_t calls;  // all calls into the service
  };
  const Case cases[] = {
      {"open fails: only the open is called", EFI_UNSUPPORTED, EFI_SUCCESS, EFI_UNSUPPORTED, 1},
      {"open fails with another error", EFI_NOT_FOUND, EFI_SUCCESS, EFI_NOT_FOUND, 1},
      {"open warns: the walk runs", EFI_WARN_STALE_DATA, EFI_SUCCESS, EFI_SUCCESS, 145 + 4},
      {"every setter fails: the walk goes on", EFI_SUCCESS, EFI_DEVICE_ERROR, EFI_SUCCESS, 145 + 4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ModelTokenService service;
    service.OpenStatus = c.open;
    service.SetterStatus = c.setter;
    Fill(0x01);
    EXPECT_EQ(DRIVER_FUNCTION(image_, PushMirrorTokens)(&record_, &service.Protocol), c.result);
    EXPECT_EQ(service.Calls.size(), c.calls);
    EXPECT_EQ(service.Calls.front().Op, "OpenTokenService");
    if (c.calls > 1) EXPECT_EQ(service.Calls.back().Op, "CloseTokenService");
  }
}

// The record is filled as in the passing tests, so the null service alone must bring about the
// status.
TEST_F(PushMirrorTokensTest, NullServiceIsAnInvalidParameter) {
  Fill(0x01);
  EXPECT_EQ(DRIVER_FUNCTION(image_, PushMirrorTokens)(&record_, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(PushMirrorTokensTest, TheRecordIsNotWritten) {
  // 7 shares no factor with 256, so any 256 bytes in a row hold 256 different values and a moved
  // or overwritten byte shows. Byte 1 is 8, and byte 37 is 260, cut to 4.
  for (size_t i = 0; i < sizeof record_.Bytes; i++) record_.Bytes[i] = static_cast<UINT8>(i * 7 + 1);
  SETUP_SSP_RECORD before = record_;
  ASSERT_EQ(Push(), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(&before, &record_, sizeof before), 0);
}

}  // namespace
}  // namespace mirror_test
