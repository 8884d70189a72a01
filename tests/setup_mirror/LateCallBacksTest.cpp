// The two notify functions armed on TRIGGER_PROTOCOL, called as the firmware
// calls them: the token push and its reset, and the power-management bit.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sim/image/DriverImage.h"
#include "FakeFirmware.h"
#include "ModelTokenService.h"
#include "sim/trace/PlatformGuids.h"
#include "MirrorByteMap.h"
#include "setup_mirror/SetupMirror.h"
#include "tests/support/DriverFunction.h"

namespace mirror_test {
namespace {


// Each test gets a fresh image and fake, but the cases looping inside one test share them and must
// clear what the previous case left.
class LateCallBacksTest : public testing::Test {
 protected:
  void SetUp() override { fw_.Attach(image_); }

  // Looks the function up by name in the image and enters it through Run, so a reset or a hang
  // comes back as an Outcome instead of stopping the test.
  Outcome Notify(const char *callBack, EFI_EVENT event) {
    return fw_.Run([&] { image_.Function<EFI_EVENT_NOTIFY>(callBack)(event, nullptr); });
  }

  std::vector<std::string> Services() const {
    std::vector<std::string> names;
    for (const Call &call : fw_.Calls) {
      // Only writes carry their port, in decimal: 0xCF9 becomes "io-out 3321".
      names.push_back(call.Service == "io-out" ? "io-out " + std::to_string(call.Port) : call.Service);
    }
    return names;
  }

  dxesim::DriverImage image_;
  FakeFirmware fw_;
};

TEST_F(LateCallBacksTest, TokenCallBackPushesThenResetsOrStopsEarly) {
  struct Case {
    const char *name;
    int mirrorSize;  // -1: absent
    bool service;
    EFI_STATUS open;
    bool systemResets, portResets;
    Outcome outcome;
    std::vector<std::string> services;
    size_t tokenCalls;
  };
  const std::vector<std::string> kPushed = {"CloseEvent", "GetVariable", "LocateProtocol", "ResetSystem"};
  const Case cases[] = {
      {"pushed and reset", 1668, true, EFI_SUCCESS, true, true, Outcome::ResetSystem, kPushed, 145 + 4},
      {"no stored mirror: no push, no reset", -1, true, EFI_SUCCESS, true, true, Outcome::Returned,
       {"CloseEvent", "GetVariable"}, 0},
      {"a short mirror is not pushed", 1667, true, EFI_SUCCESS, true, true, Outcome::Returned,
       {"CloseEvent", "GetVariable"}, 0},
      {"an oversized mirror is not pushed", 1669, true, EFI_SUCCESS, true, true, Outcome::Returned,
       {"CloseEvent", "GetVariable"}, 0},
      {"no token service: no push, no reset", 1668, false, EFI_SUCCESS, true, true, Outcome::Returned,
       {"CloseEvent", "GetVariable", "LocateProtocol"}, 0},
      {"a failing push still resets", 1668, true, EFI_UNSUPPORTED, true, true, Outcome::ResetSystem, kPushed, 1},
      {"ResetSystem returns: port 0xCF9 resets", 1668, true, EFI_SUCCESS, false, true, Outcome::ResetPort,
       {"CloseEvent", "GetVariable", "LocateProtocol", "ResetSystem", "io-out 3321"}, 145 + 4},
      {"neither resets: the callback never returns", 1668, true, EFI_SUCCESS, false, false, Outcome::Hang,
       {"CloseEvent", "GetVariable", "LocateProtocol", "ResetSystem", "io-out 3321"}, 145 + 4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fw_.Calls.clear();
    fw_.Protocols.clear();
    fw_.Variables.clear();
    ModelTokenService service;
    service.OpenStatus = c.open;
    if (c.service) fw_.Protocols.emplace_back(dxesim::kConfigTokenProtocolGuid, &service.Protocol);
    if (c.mirrorSize >= 0) fw_.Variables[u"KivSetupSSP"] = Variable{7, std::vector<UINT8>(c.mirrorSize, 0x01)};
    fw_.ResetSystemResets = c.systemResets;
    fw_.ResetPortResets = c.portResets;
    EFI_EVENT event = fw_.NewEvent();
    EXPECT_EQ(Notify("SetupMirrorTokenCallBack", event), c.outcome);
    EXPECT_EQ(Services(), c.services);
    EXPECT_EQ(fw_.Calls.front().Event, event);  // its own event, closed first
    EXPECT_EQ(service.Calls.size(), c.tokenCalls);
    if (!fw_.CallsOf("ResetSystem").empty()) EXPECT_EQ(fw_.CallsOf("ResetSystem")[0].Value, UINT32(EfiResetWarm));
    for (const Call &out : fw_.CallsOf("io-out")) EXPECT_EQ(out.Value, 0x06u);
  }
}

// A firmware whose look-up fails yet writes the interface it would have found.
CONFIG_TOKEN_PROTOCOL *gServiceWrittenOnFailure = nullptr;
EFI_STATUS EFIAPI LocateFailsWritingTheService(EFI_GUID *, void *, void **interface) {
  *interface = gServiceWrittenOnFailure;
  return EFI_NOT_FOUND;
}

TEST_F(LateCallBacksTest, TokenCallBackTrustsTheLookUpStatusNotTheInterfaceWritten) {
  ModelTokenService service;
  gServiceWrittenOnFailure = &service.Protocol;
  fw_.Variables[u"KivSetupSSP"] = Variable{7, std::vector<UINT8>(1668, 0x01)};
  fw_.BootServices.LocateProtocol = LocateFailsWritingTheService;
  EXPECT_EQ(Notify("SetupMirrorTokenCallBack", fw_.NewEvent()), Outcome::Returned);
  EXPECT_TRUE(service.Calls.empty());
  EXPECT_TRUE(fw_.CallsOf("ResetSystem").empty());
}

TEST_F(LateCallBacksTest, TokenCallBackPushesTheStoredMirrorNotAStaleCopy) {
  std::vector<UINT8> mirror(1668, 0xFF);
  mirror[0x023] = 0x42;  // row 1
  fw_.Variables[u"KivSetupSSP"] = Variable{7, mirror};
  ModelTokenService service;
  fw_.Protocols.emplace_back(dxesim::kConfigTokenProtocolGuid, &service.Protocol);
  fw_.ResetSystemResets = true;
  ASSERT_EQ(Notify("SetupMirrorTokenCallBack", fw_.NewEvent()), Outcome::ResetSystem);
  ASSERT_EQ(service.Writes().size(), 49u);
  EXPECT_EQ(service.Writes()[0], (TokenCall{"SetTokenByteB", 3, 0x9DA294C2, 0x42}));
}

TEST_F(LateCallBacksTest, PmCallBackSetsBitSixOfRegisterBBKeepingTheOthers) {
  struct Case {
    UINT8 before, after;
  };
  // Old value or 0x40: 0x81 becomes 0xC1, while 0xFF and 0x40 already hold the bit and stay.
  const Case cases[] = {{0x00, 0x40}, {0xFF, 0xFF}, {0x40, 0x40}, {0x81, 0xC1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "register 0xBB was 0x" << std::hex << int(c.before));
    fw_.Calls.clear();
    fw_.PmRegisters[0xBB] = c.before;
    // A neighbour with a known value shows a write that went to the wrong index.
    fw_.PmRegisters[0xBA] = 0x5A;
    EFI_EVENT event = fw_.NewEvent();
    ASSERT_EQ(Notify("PmRegisterCallBack", event), Outcome::Returned);
    // Fatal, because the checks below index four entries.
    ASSERT_EQ(fw_.Calls.size(), 4u);
    EXPECT_EQ(fw_.Calls[0].Service, "CloseEvent");
    EXPECT_EQ(fw_.Calls[0].Event, event);
    EXPECT_EQ(fw_.Calls[1].Service, "io-out");
    EXPECT_EQ(fw_.Calls[1].Port, 0xCD6);
    EXPECT_EQ(fw_.Calls[1].Value, 0xBBu);
    EXPECT_EQ(fw_.Calls[2].Service, "io-in");
    EXPECT_EQ(fw_.Calls[2].Port, 0xCD7);
    EXPECT_EQ(fw_.Calls[3].Service, "io-out");
    EXPECT_EQ(fw_.Calls[3].Port, 0xCD7);
    EXPECT_EQ(fw_.Calls[3].Value, c.after);  // written also when the bit was set
    EXPECT_EQ(fw_.PmRegisters[0xBB], c.after);
    EXPECT_EQ(fw_.PmRegisters[0xBA], 0x5A);
  }
}

// Armed by the main routine, each callback runs on the first installation only.
TEST_F(LateCallBacksTest, ASecondInstallationOfTheTriggerRunsNothing) {
  std::vector<UINT8> setup, mirror;
  MakeInStep(setup, mirror);
  // One flipped bit puts mirror byte 0x023 out of step, so the main routine arms the token
  // callback besides the power-management one.
  setup[0xF89] ^= 0x01;
  fw_.Variables[u"Setup"] = Variable{7, setup};
  fw_.Variables[u"KivSetupSSP"] = Variable{7, mirror};
  ASSERT_EQ(fw_.Run([&] { DRIVER_FUNCTION(image_, SyncSetupMirror)(nullptr, &fw_.SystemTable); }),
            Outcome::Returned);
  // No token service: the token callback returns, so the boot goes on.
  int trigger = 0;
  // Drops the main routine's calls, so the counts cover the installation alone.
  fw_.Calls.clear();
  ASSERT_EQ(fw_.InstallProtocol(dxesim::kTriggerProtocolGuid, &trigger), Outcome::Returned);
  EXPECT_EQ(fw_.CallsOf("CloseEvent").size(), 2u);
  // Both writes are the power-management callback's, index then data; the token callback stops
  // before its reset.
  EXPECT_EQ(fw_.CallsOf("io-out").size(), 2u);
  fw_.Calls.clear();
  ASSERT_EQ(fw_.InstallProtocol(dxesim::kTriggerProtocolGuid, &trigger), Outcome::Returned);
  // Both events are closed by now, so InstallProtocol skips them.
  EXPECT_TRUE(fw_.Calls.empty());
}

}  // namespace
}  // namespace mirror_test
