// S3LibConstructor and BootScriptLockCallBack: first and adopting module,
// Ready To Lock before and after start-up, the MMIO window check, the failure
// paths and a platform without the PCD protocol.
#include "S3LibFixture.h"
#include "sim/trace/PlatformGuids.h"
#include "tests/support/DriverFunction.h"

namespace s3test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Strings = std::vector<std::string>;

TEST_F(S3LibTest, FirstModuleCreatesZeroedPrivateDataPublishesItAndArmsBothEvents) {
  EXPECT_EQ(Construct(), EFI_SUCCESS);

  EXPECT_THAT(fakes->CallNames(), ElementsAre("LocateProtocol(Pcd)", "Get64(575)", "AllocatePool(6,16)", "Set64(575)",
                                       "CreateEvent", "RegisterProtocolNotify(ReadyToLock)", "SignalEvent",
                                       "LocateProtocol(ReadyToLock)", "CreateEventEx(ReadyToBoot)"));
  KIV_S3_LIB_PRIVATE_DATA *data = PrivateData();
  ASSERT_NE(data, nullptr);
  // The pool came filled with 0xAA: all 16 bytes are cleared, padding included.
  EXPECT_EQ(std::vector<UINT8>(reinterpret_cast<UINT8 *>(data), reinterpret_cast<UINT8 *>(data) + 16),
            std::vector<UINT8>(16, 0));
  EXPECT_THAT(fakes->Sets, ElementsAre(std::make_pair(UINTN{575}, reinterpret_cast<UINT64>(data))));
  EXPECT_THAT(fakes->Messages, ElementsAre("KivS3LibPrivateData allocation\n"));
  EXPECT_THAT(fakes->Halts, IsEmpty());

  ASSERT_EQ(fakes->Events.size(), 2u);
  const FakeEvent &lock = *fakes->Events[0];
  const FakeEvent &close = *fakes->Events[1];
  EXPECT_EQ(LockEvent(), &lock);
  EXPECT_EQ(CloseEvent(), &close);
  for (const FakeEvent *event : {&lock, &close}) {
    EXPECT_EQ(event->Type, EVT_NOTIFY_SIGNAL);
    EXPECT_EQ(event->Tpl, TPL_CALLBACK);
    EXPECT_FALSE(event->Closed);
  }
  EXPECT_EQ(lock.Notify, DRIVER_FUNCTION(*image, BootScriptLockCallBack));
  EXPECT_EQ(close.Notify, DRIVER_FUNCTION(*image, KivS3SaveCloseTableCallBack));
  EXPECT_EQ(data->Locked, 0);
}

TEST_F(S3LibTest, AdoptingModuleTakesThePublishedAddressAndCreatesNothing) {
  KIV_S3_LIB_PRIVATE_DATA existing{};
  fakes->Tokens[575] = reinterpret_cast<UINT64>(&existing);

  EXPECT_EQ(Construct(), EFI_SUCCESS);

  EXPECT_EQ(PrivateData(), &existing);
  EXPECT_THAT(fakes->CallNames(), ElementsAre("LocateProtocol(Pcd)", "Get64(575)"));
  EXPECT_THAT(fakes->Messages, IsEmpty());
  EXPECT_EQ(LockEvent(), nullptr);
  EXPECT_EQ(CloseEvent(), nullptr);
}

// Locked is set once Ready To Lock is installed, whether before start-up (by
// the constructor's own signal) or later (by the protocol notify); the
// callback closes its event and clears the handle so the tear-down skips it.
TEST_F(S3LibTest, ReadyToLockBeforeOrAfterStartUpLocksOnceAndClosesTheLockEvent) {
  for (bool installedBefore : {true, false}) {
    SCOPED_TRACE(installedBefore ? "installed before" : "installed after");
    Fresh();
    int lockProtocol = 0;
    if (installedBefore) fakes->Install(dxesim::kDxeSmmReadyToLockProtocolGuid, &lockProtocol);

    EXPECT_EQ(Construct(), EFI_SUCCESS);
    auto *data = PrivateData();
    EXPECT_EQ(data->Locked, installedBefore ? 1 : 0);
    EXPECT_EQ(fakes->Events[0]->Closed, installedBefore);
    // The Ready To Boot event is created either way.
    ASSERT_EQ(fakes->Events.size(), 2u);

    if (!installedBefore) fakes->Install(dxesim::kDxeSmmReadyToLockProtocolGuid, &lockProtocol);
    EXPECT_EQ(data->Locked, 1);
    EXPECT_TRUE(fakes->Events[0]->Closed);
    EXPECT_EQ(LockEvent(), nullptr);
    EXPECT_FALSE(fakes->Events[1]->Closed);
    EXPECT_THAT(fakes->Halts, IsEmpty());

    // The tear-down closes only the event still open.
    fakes->Calls.clear();
    Destruct();
    EXPECT_THAT(fakes->CallNames(), ElementsAre("CloseEvent"));
    EXPECT_TRUE(fakes->Events[1]->Closed);
  }
}

// Only bit 0 of the MMIO configuration MSR is tested; the constructor goes
// on after the halt either way.
TEST_F(S3LibTest, MmioWindowEnableBitDecidesTheHalt) {
  struct Case {
    UINT64 msr;
    bool halts;
  } const cases[] = {
      {0x0000000000000001ULL, false},
      {0x00000000E0000021ULL, false},
      {0xFFFFFFFFFFFFFFFFULL, false},
      {0x0000000000000000ULL, true},
      {0x00000000E0000020ULL, true},
      {0xFFFFFFFFFFFFFFFEULL, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.msr);
    for (bool adopting : {false, true}) {
      Fresh();
      fakes->Cpu.msr[0xC0010058] = c.msr;  // MMIO configuration base
      KIV_S3_LIB_PRIVATE_DATA existing{};
      if (adopting) fakes->Tokens[575] = reinterpret_cast<UINT64>(&existing);

      EXPECT_EQ(Construct(), EFI_SUCCESS);
      EXPECT_EQ(fakes->Halts, c.halts ? std::vector<UINT32>{0x00090869} : std::vector<UINT32>{});
      EXPECT_NE(PrivateData(), nullptr);
    }
  }
}

// Every failure of the first module, each released by the debugger.
TEST_F(S3LibTest, FailuresHaltPrintAndReturnTheirStatus) {
  struct Case {
    const char *name;
    const char *service;
    EFI_STATUS injected;
    EFI_STATUS result;
    std::vector<UINT32> halts;
    Strings messages;
    bool published;     // token 575 holds the private data afterwards
    size_t events;      // events created
    bool lockArmed;     // the BootScriptLock event is kept
  } const cases[] = {
      {"no memory", "AllocatePool", EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES, {0x00090875},
       {"KivS3LibPrivateData allocation\n", "KivS3LibPrivateData allocate fail\n"}, false, 0, false},
      {"no lock event", "CreateEvent", EFI_OUT_OF_RESOURCES, EFI_UNSUPPORTED, {0x00090898},
       {"KivS3LibPrivateData allocation\n", "KivS3SaveLib create BootScriptLock Event fail\n"}, true, 0, false},
      {"no close event", "CreateEventEx", EFI_INVALID_PARAMETER, EFI_UNSUPPORTED, {0x00090915},
       {"KivS3LibPrivateData allocation\n", "KivS3SaveLib create CloseTable Event fail\n"}, true, 1, true},
      {"close event warning", "CreateEventEx", EFI_WARN_STALE_DATA, EFI_SUCCESS, {0x00090915},
       {"KivS3LibPrivateData allocation\n"}, true, 2, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    fakes->Faults.push_back({c.service, 1, c.injected});

    EXPECT_EQ(Construct(), c.result);
    EXPECT_EQ(fakes->Halts, c.halts);
    EXPECT_EQ(fakes->Messages, c.messages);
    EXPECT_EQ(fakes->Tokens.count(575) != 0, c.published);
    EXPECT_EQ(fakes->Events.size(), c.events);
    EXPECT_EQ(LockEvent() != nullptr, c.lockArmed);
    if (c.published) {
      EXPECT_EQ(reinterpret_cast<UINT64>(PrivateData()),
                fakes->Tokens[575]);
    }
  }
}

TEST_F(S3LibTest, WithoutThePcdProtocolNothingIsCreatedAndTheResultIsUnsupported) {
  Fresh(/*withPcd=*/false);

  EXPECT_EQ(Construct(), EFI_UNSUPPORTED);
  EXPECT_THAT(fakes->CallNames(), ElementsAre("LocateProtocol(Pcd)"));
  EXPECT_THAT(fakes->Messages, ElementsAre("KivS3Lib locate PcdProtocol fail\n"));
  EXPECT_EQ(PrivateData(), nullptr);
  EXPECT_TRUE(fakes->Events.empty());
  EXPECT_THAT(fakes->Halts, IsEmpty());
}

TEST_F(S3LibTest, FindPcdProtocolRetriesUntilFoundThenUsesTheCache) {
  Fresh(/*withPcd=*/false);
  auto find = DRIVER_FUNCTION(*image, FindPcdProtocol);

  EXPECT_EQ(find(), nullptr);
  EXPECT_EQ(find(), nullptr);
  fakes->Install(dxesim::kPcdProtocolGuid, &fakes->Pcd);
  EXPECT_EQ(find(), &fakes->Pcd);
  EXPECT_EQ(find(), &fakes->Pcd);
  EXPECT_THAT(fakes->CallNames(), ElementsAre("LocateProtocol(Pcd)", "LocateProtocol(Pcd)", "LocateProtocol(Pcd)"));
}

}  // namespace
}  // namespace s3test
