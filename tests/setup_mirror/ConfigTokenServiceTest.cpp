// The model's configuration-token service: what it records, what it refuses,
// and what it commits to the token store.
#include <gtest/gtest.h>

#include "sim/platform/ScenarioReader.h"
#include "setup_mirror/ConfigTokenProtocol.h"
#include "sim/modules/ConfigTokenService.h"

namespace {

using dxesim::ConfigTokenService;
using dxesim::ConfigTokenServiceConfig;

// Drives the token service through its protocol table and checks what reaches the variable store.
// Setters are refused until the service is opened and writes are begun; accepted writes stay
// pending until FinishTokenWrites, and closing without it discards them. The last test covers the
// scenario parser that supplies the configured statuses.
TEST(ConfigTokenService, CommitsOnlyFinishedWritesThatSucceeded) {
  dxesim::Trace trace;
  dxesim::VariableStore store;
  ConfigTokenServiceConfig config;
  // An error status keeps its write out of the store, while a warning still counts as success, so
  // 0x33333333 is committed and 0x22222222 is not.
  config.tokenStatus[0x22222222] = EFI_DEVICE_ERROR;
  config.tokenStatus[0x33333333] = EFI_WARN_STALE_DATA;
  ConfigTokenService service(config, trace, &store);
  CONFIG_TOKEN_PROTOCOL *p = static_cast<CONFIG_TOKEN_PROTOCOL *>(service.Interface());

  EXPECT_EQ(p->SetTokenByteB(p, 3, 0x44444444, 1), EFI_NOT_READY);  // before the opening
  ASSERT_EQ(p->OpenTokenService(p), EFI_SUCCESS);
  EXPECT_EQ(p->SetTokenByteB(p, 3, 0x44444444, 1), EFI_NOT_READY);  // before BeginTokenWrites
  ASSERT_EQ(p->BeginTokenWrites(p, 3), EFI_SUCCESS);
  EXPECT_EQ(p->SetTokenByteA(p, 3, 0x11111111, 0xAB), EFI_SUCCESS);
  EXPECT_EQ(p->SetTokenWord(p, 3, 0x22222222, 0x1234), EFI_DEVICE_ERROR);
  EXPECT_EQ(p->SetTokenDword(p, 3, 0x33333333, 0x89ABCDEF), EFI_WARN_STALE_DATA);
  EXPECT_TRUE(store.Tokens().empty());  // nothing settled before the finish
  EXPECT_EQ(p->FinishTokenWrites(p), EFI_SUCCESS);
  EXPECT_EQ(p->CloseTokenService(p), EFI_SUCCESS);

  // Only 0x11111111 and 0x33333333 remain; the refused 0x44444444 writes left nothing. Each stored
  // width follows the setter used, 8 bits for the byte and 32 for the dword.
  ASSERT_EQ(store.Tokens().size(), 2u);
  ASSERT_NE(store.FindToken(3, 0x11111111), nullptr);
  EXPECT_EQ(store.FindToken(3, 0x11111111)->value, 0xABu);
  EXPECT_EQ(store.FindToken(3, 0x11111111)->width, 8);
  EXPECT_EQ(store.FindToken(3, 0x33333333)->value, 0x89ABCDEFu);
  EXPECT_EQ(store.FindToken(3, 0x33333333)->width, 32);
  EXPECT_EQ(store.FindToken(3, 0x22222222), nullptr);

  auto records = trace.OfKind("token");
  // Refused calls are recorded too: two early setters, open, begin, three setters, finish and
  // close make 9, which puts SetTokenWord at index 5.
  ASSERT_EQ(records.size(), 9u);
  EXPECT_EQ(records[5]->Text("op"), "SetTokenWord");
  EXPECT_EQ(records[5]->Number("slot"), 19u);
  EXPECT_EQ(records[5]->Number("token"), 0x22222222u);
  EXPECT_EQ(records[5]->Number("value"), 0x1234u);
  EXPECT_EQ(records[5]->Number("status"), EFI_DEVICE_ERROR);
}

// The setter runs after a proper open and begin, so the missing finish alone accounts for the
// empty store.
TEST(ConfigTokenService, ClosingWithoutFinishingDropsTheWrites) {
  dxesim::Trace trace;
  dxesim::VariableStore store;
  ConfigTokenService service({}, trace, &store);
  CONFIG_TOKEN_PROTOCOL *p = static_cast<CONFIG_TOKEN_PROTOCOL *>(service.Interface());
  p->OpenTokenService(p);
  p->BeginTokenWrites(p, 3);
  p->SetTokenByteB(p, 3, 0x1, 1);
  p->CloseTokenService(p);
  EXPECT_TRUE(store.Tokens().empty());
}

TEST(ConfigTokenService, ScenarioSectionIsCheckedStrictly) {
  auto config = dxesim::ConfigTokenServiceFromJson(nlohmann::json::parse(
      R"({"present": false, "open_status": "0x8000000000000003", "token_status": {"0x9DA294C2": "0x7"}})"),
      "token_service");
  EXPECT_FALSE(config.present);
  EXPECT_EQ(config.openStatus, EFI_UNSUPPORTED);
  EXPECT_EQ(config.tokenStatus.at(0x9DA294C2), 7u);
  // In order: a misspelled key, a status that is not a number, a token needing 33 bits, another
  // non-numeric status, and an array where an object is expected.
  const char *bad[] = {R"({"presnt": true})", R"({"open_status": "three"})", R"({"token_status": {"0x1FFFFFFFF": "0x0"}})",
                       R"({"setter_status": "zero"})", R"([])"};
  for (const char *text : bad) {
    EXPECT_THROW(dxesim::ConfigTokenServiceFromJson(nlohmann::json::parse(text), "token_service"), dxesim::ScenarioError) << text;
  }
}

}  // namespace
