// The protocol database: installation, notification, LocateProtocol.
#include <vector>

#include "sim/trace/PlatformGuids.h"
#include "SimFixture.h"

namespace dxesim::test {
namespace {

// Checks the protocol database through the boot services table: who is signalled on an install,
// what LocateProtocol finds with and without a registration key, and which handles an install
// accepts. The tests install the addresses of the fixture's integers as interfaces and recognise
// them by address later. Signals are counted in this global by a plain callback. A last test looks
// at the table headers and at a service that answers EFI_UNSUPPORTED.
int gNotified;
void EFIAPI CountCallBack(EFI_EVENT, void *) { gNotified++; }

class ProtocolTest : public PlatformTest {
 protected:
  // The fixture is constructed again for each test but the global lives on, so the count has to be
  // cleared here.
  ProtocolTest() { gNotified = 0; }
  // Without a handle argument a null local is passed, which makes the database create a new handle
  // per call. That is why one GUID can be installed several times in a row; with a handle, the
  // caller sees the value written back.
  EFI_STATUS Install(UINT64 *interface, EFI_HANDLE *handle = nullptr) {
    EFI_HANDLE local = nullptr;
    return Bs()->InstallProtocolInterface(handle ? handle : &local, dxesim::MutableGuid(dxesim::kTriggerProtocolGuid),
                                          EFI_NATIVE_INTERFACE, interface);
  }
  UINT64 first = 1, second = 2, third = 3;
};

TEST_F(ProtocolTest, RegisterProtocolNotifySignalsOnEachLaterInstallOnly) {
  // Installed before the registration, so it must neither raise a signal nor be found through the
  // key.
  ASSERT_EQ(Install(&first), EFI_SUCCESS);
  EFI_EVENT event = nullptr;
  ASSERT_EQ(Bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountCallBack, nullptr, &event), EFI_SUCCESS);
  void *registration = nullptr;
  ASSERT_EQ(Bs()->RegisterProtocolNotify(dxesim::MutableGuid(dxesim::kTriggerProtocolGuid), event, &registration), EFI_SUCCESS);
  EXPECT_EQ(gNotified, 0) << "no signal for an interface installed before";
  void *found = nullptr;
  EXPECT_EQ(Bs()->LocateProtocol(dxesim::MutableGuid(dxesim::kTriggerProtocolGuid), registration, &found), EFI_NOT_FOUND);

  ASSERT_EQ(Install(&second), EFI_SUCCESS);
  // The count is checked right after the install returns, so the callback must have run by then.
  EXPECT_EQ(gNotified, 1);
  ASSERT_EQ(Install(&third), EFI_SUCCESS);
  EXPECT_EQ(gNotified, 2);
  // With the key: each new interface once, in order; without: the first installed.
  EXPECT_EQ(Bs()->LocateProtocol(dxesim::MutableGuid(dxesim::kTriggerProtocolGuid), registration, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &second);
  EXPECT_EQ(Bs()->LocateProtocol(dxesim::MutableGuid(dxesim::kTriggerProtocolGuid), registration, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &third);
  EXPECT_EQ(Bs()->LocateProtocol(dxesim::MutableGuid(dxesim::kTriggerProtocolGuid), registration, &found), EFI_NOT_FOUND);
  // Once the key has delivered both new interfaces, the output pointer is cleared as well; it does
  // not keep the address of third.
  EXPECT_EQ(found, nullptr);
  // A null registration ignores how far the key has advanced and starts from the whole database,
  // so the interface from before the registration turns up.
  EXPECT_EQ(Bs()->LocateProtocol(dxesim::MutableGuid(dxesim::kTriggerProtocolGuid), nullptr, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &first);

  // A closed event is no longer signalled.
  ASSERT_EQ(Bs()->CloseEvent(event), EFI_SUCCESS);
  // Installing the same address again is accepted, because Install uses a fresh handle here.
  ASSERT_EQ(Install(&first), EFI_SUCCESS);
  EXPECT_EQ(gNotified, 2);
}

TEST_F(ProtocolTest, InstallProtocolInterfaceFollowsTheHandleRules) {
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(Install(&first, &handle), EFI_SUCCESS);
  EXPECT_NE(handle, nullptr) << "a new handle for a null one";
  EFI_HANDLE same = handle;
  EXPECT_EQ(Install(&second, &same), EFI_INVALID_PARAMETER) << "the same GUID twice on one handle";
  // A different GUID on the same handle is accepted, and the handle value passed in stays as it
  // was.
  EXPECT_EQ(Bs()->InstallProtocolInterface(&same, dxesim::MutableGuid(dxesim::kConfigTokenProtocolGuid), EFI_NATIVE_INTERFACE, &second),
            EFI_SUCCESS);
  EXPECT_EQ(same, handle);
  // A non-null address that the database never gave out must be told apart from a real handle.
  UINT64 notAHandle = 0;
  EFI_HANDLE wild = &notAHandle;
  EXPECT_EQ(Install(&second, &wild), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs()->InstallProtocolInterface(nullptr, dxesim::MutableGuid(dxesim::kTriggerProtocolGuid), EFI_NATIVE_INTERFACE, &first),
            EFI_INVALID_PARAMETER);
  // The duplicate, the wild handle and the null handle pointer were all refused, so the first
  // install is still the sole one for this GUID.
  EXPECT_EQ(platform.Fw().ProtocolCount(dxesim::kTriggerProtocolGuid), 1u);
  // Starts out non-null, so the null seen afterwards shows that a failed lookup clears the output.
  void *found = &first;
  EXPECT_EQ(Bs()->LocateProtocol(dxesim::MutableGuid(dxesim::kPcdProtocolGuid), nullptr, &found), EFI_NOT_FOUND);
  EXPECT_EQ(found, nullptr);
  // The two successful installs, one per GUID, are traced; the refused ones leave no record of
  // this kind.
  ASSERT_EQ(trace.OfKind("protocol_install").size(), 2u);
  EXPECT_EQ(trace.OfKind("protocol_install")[0]->Text("protocol"), "TRIGGER_PROTOCOL");
}

TEST_F(ProtocolTest, TablesCarrySignaturesAndUnimplementedServicesSayUnsupported) {
  EXPECT_EQ(platform.Fw().SystemTable()->Hdr.Signature, EFI_SYSTEM_TABLE_SIGNATURE);
  EXPECT_EQ(Bs()->Hdr.Signature, EFI_BOOT_SERVICES_SIGNATURE);
  EXPECT_EQ(Rt()->Hdr.Signature, EFI_RUNTIME_SERVICES_SIGNATURE);
  EXPECT_EQ(Bs()->Hdr.HeaderSize, sizeof(EFI_BOOT_SERVICES));
  EXPECT_EQ(platform.Fw().SystemTable()->BootServices, Bs());
  using Unimplemented = EFI_STATUS(EFIAPI *)();
  // Called through a type without parameters, so no handle or GUID has to be made up for a service
  // that is expected to answer EFI_UNSUPPORTED.
  EXPECT_EQ(reinterpret_cast<Unimplemented>(Bs()->HandleProtocol)(), EFI_UNSUPPORTED);
  auto services = trace.OfKind("service");
  // Reading the table headers above is no service call, so HandleProtocol is the single record.
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0]->Text("service"), "HandleProtocol");
  EXPECT_EQ(services[0]->Number("status"), EFI_UNSUPPORTED);
}

// A driver that takes its handles for pointers and writes through them writes
// into cells of its own: the protocol database behind the handles stays whole.
TEST_F(ProtocolTest, WritesThroughHandlesLeaveTheProtocolDatabaseWhole) {
  EFI_HANDLE installed = nullptr;
  ASSERT_EQ(Install(&first, &installed), EFI_SUCCESS);
  uint32_t seed = 0x9E3779B9u;
  for (EFI_HANDLE handle : {platform.Fw().ImageHandle(), installed}) {
    auto *bytes = static_cast<uint8_t *>(handle);
    for (int i = 0; i < 64; i++) bytes[i] = uint8_t(seed = seed * 1664525u + 1013904223u);
  }
  // The handle still names the same entry: a second protocol on it, and both found.
  UINT64 other = 4;
  ASSERT_EQ(Bs()->InstallProtocolInterface(&installed, dxesim::MutableGuid(dxesim::kConfigTokenProtocolGuid),
                                           EFI_NATIVE_INTERFACE, &other),
            EFI_SUCCESS);
  void *found = nullptr;
  EXPECT_EQ(Bs()->LocateProtocol(dxesim::MutableGuid(dxesim::kTriggerProtocolGuid), nullptr, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &first);
  EXPECT_EQ(Bs()->LocateProtocol(dxesim::MutableGuid(dxesim::kConfigTokenProtocolGuid), nullptr, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &other);
  // The platform renews for the next boot and goes as a fresh one does.
  platform.Renew(2);
  Platform::SetCurrent(&platform);
  EXPECT_EQ(Bs()->LocateProtocol(dxesim::MutableGuid(dxesim::kTriggerProtocolGuid), nullptr, &found), EFI_NOT_FOUND);
}

}  // namespace
}  // namespace dxesim::test
