// S3LibDestructor: closes the events this module still holds; only
// EFI_SUCCESS counts as closed.
#include "S3LibFixture.h"
#include "sim/trace/PlatformGuids.h"

namespace s3test {
namespace {

using ::testing::IsEmpty;

TEST_F(S3LibTest, TearDownClosesWhatIsStillArmedAndHaltsOnEveryUnsuccessfulClose) {
  struct Case {
    const char *name;
    bool adopting;
    bool readyToLockFirst;
    EFI_STATUS firstClose;
    EFI_STATUS secondClose;
    size_t closes;
    std::vector<UINT32> halts;
  } const cases[] = {
      {"adopting module: nothing to close", true, false, EFI_SUCCESS, EFI_SUCCESS, 0, {}},
      {"both events closed", false, false, EFI_SUCCESS, EFI_SUCCESS, 2, {}},
      {"lock event already closed by its callback", false, true, EFI_SUCCESS, EFI_SUCCESS, 1, {}},
      {"first close fails, second still runs", false, false, EFI_INVALID_PARAMETER, EFI_SUCCESS, 2, {0x00090941}},
      {"first close warns", false, false, EFI_WARN_STALE_DATA, EFI_SUCCESS, 2, {0x00090941}},
      {"second close fails", false, false, EFI_SUCCESS, EFI_INVALID_PARAMETER, 2, {0x00090946}},
      {"both fail", false, false, EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER, 2, {0x00090941, 0x00090946}},
      {"lock event gone, close event fails", false, true, EFI_INVALID_PARAMETER, EFI_SUCCESS, 1, {0x00090946}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    KIV_S3_LIB_PRIVATE_DATA existing{};
    if (c.adopting) fakes->Tokens[575] = reinterpret_cast<UINT64>(&existing);
    int lockProtocol = 0;
    if (c.readyToLockFirst) fakes->Install(dxesim::kDxeSmmReadyToLockProtocolGuid, &lockProtocol);
    ASSERT_EQ(Construct(), EFI_SUCCESS);
    fakes->Calls.clear();
    fakes->Faults.push_back({"CloseEvent", (c.readyToLockFirst ? 1 : 0) + 1, c.firstClose});
    fakes->Faults.push_back({"CloseEvent", (c.readyToLockFirst ? 1 : 0) + 2, c.secondClose});

    Destruct();

    EXPECT_EQ(fakes->CallNames(), std::vector<std::string>(c.closes, "CloseEvent"));
    EXPECT_EQ(fakes->Halts, c.halts);
    // The private data and its token are left alone.
    if (!c.adopting) EXPECT_EQ(fakes->Tokens[575], reinterpret_cast<UINT64>(PrivateData()));
  }
}

}  // namespace
}  // namespace s3test
