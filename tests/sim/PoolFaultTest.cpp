// Pool by memory type with live accounting, and fault injection by call number.
#include "sim/trace/PlatformGuids.h"
#include "SimFixture.h"

namespace dxesim::test {
namespace {

using PoolTest = PlatformTest;

// Drives the simulated firmware through the boot and runtime service tables, then compares what
// came back with the firmware's own pool statistics, call log and trace. The fixture is built anew
// for the three tests, so live counts and call numbers start from zero. Faults are queued with
// AddFaults before the calls they name, and the later calls show where a rule stops applying. The
// first test follows two allocations of different types through a good free, a repeated free and a
// free of an address that never came from the pool.
TEST_F(PoolTest, PoolIsCountedByTypeAndADoubleFreeIsRefused) {
  void *boot = nullptr, *runtime = nullptr;
  ASSERT_EQ(Bs()->AllocatePool(EfiBootServicesData, 24, &boot), EFI_SUCCESS);
  ASSERT_EQ(Bs()->AllocatePool(EfiRuntimeServicesData, 16, &runtime), EFI_SUCCESS);
  EXPECT_EQ(static_cast<uint8_t *>(boot)[23], Firmware::kPoolFill);
  // Held by reference, so the expectations after the frees read the updated counters and not a
  // snapshot.
  const PoolStats &pool = platform.Fw().Pool();
  EXPECT_EQ(pool.liveAllocations, 2u);
  // The two requests add up: 24 + 16 = 40 bytes, with the requested sizes counted and no rounding
  // or header included.
  EXPECT_EQ(pool.liveBytes, 40u);
  EXPECT_EQ(pool.liveBytesByType.at(EfiRuntimeServicesData), 16u);
  EXPECT_EQ(platform.Fw().PoolType(runtime), EfiRuntimeServicesData);
  EXPECT_EQ(Bs()->FreePool(boot), EFI_SUCCESS);
  EXPECT_EQ(Bs()->FreePool(boot), EFI_INVALID_PARAMETER);
  int local = 0;
  EXPECT_EQ(Bs()->FreePool(&local), EFI_INVALID_PARAMETER);
  // The second free of boot and the free of a stack address count one each, and neither changes
  // the live figures below.
  EXPECT_EQ(pool.badFrees, 2u);
  EXPECT_EQ(pool.liveAllocations, 1u);
  EXPECT_EQ(pool.liveBytes, 16u);
  // The entry of a type goes away with its last allocation; it does not stay in the map with zero
  // bytes.
  EXPECT_EQ(pool.liveBytesByType.count(EfiBootServicesData), 0u);

  struct Case {
    EFI_MEMORY_TYPE type;
    EFI_STATUS status;
  } cases[] = {{EfiLoaderData, EFI_SUCCESS},
               {EfiConventionalMemory, EFI_INVALID_PARAMETER},
               {EfiPersistentMemory, EFI_INVALID_PARAMETER},
               {EfiMaxMemoryType, EFI_INVALID_PARAMETER},
               {static_cast<EFI_MEMORY_TYPE>(0x80000001), EFI_SUCCESS}};
  // The last case passes a value above EfiMaxMemoryType and succeeds, while EfiMaxMemoryType
  // itself is refused, so the check cannot be a plain upper bound.
  for (const Case &c : cases) {
    void *buffer = nullptr;
    EXPECT_EQ(Bs()->AllocatePool(c.type, 8, &buffer), c.status) << c.type;
  }
  EXPECT_EQ(Bs()->AllocatePool(EfiBootServicesData, 8, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(PoolTest, AFaultFailsExactlyTheNamedCallWithoutDoingTheWork) {
  // A rule holds the service, the call number counted per service from 1, the status to return and
  // an optional boot; std::nullopt leaves the boot open, and 1u matches the fixture's boot.
  platform.Fw().AddFaults({{"AllocatePool", 2, EFI_OUT_OF_RESOURCES, std::nullopt},
                           {"GetVariable", 1, EFI_DEVICE_ERROR, 1u},
                           {"CreateEvent", 1, EFI_OUT_OF_RESOURCES, 2u}});
  void *buffers[3] = {};
  EXPECT_EQ(Bs()->AllocatePool(EfiBootServicesData, 8, &buffers[0]), EFI_SUCCESS);
  EXPECT_EQ(Bs()->AllocatePool(EfiBootServicesData, 8, &buffers[1]), EFI_OUT_OF_RESOURCES);
  // The refused call hands out no buffer, and the live count of 2 below confirms that nothing was
  // allocated behind it.
  EXPECT_EQ(buffers[1], nullptr);
  EXPECT_EQ(Bs()->AllocatePool(EfiBootServicesData, 8, &buffers[2]), EFI_SUCCESS);
  EXPECT_EQ(platform.Fw().Pool().liveAllocations, 2u);

  store.Put({u"Setup", dxesim::kSetupVariableGuid, 7, {1}});
  UINTN size = 1;
  uint8_t data = 0;
  CHAR16 name[] = u"Setup";
  EXPECT_EQ(Rt()->GetVariable(name, dxesim::MutableGuid(dxesim::kSetupVariableGuid), nullptr, &size, &data), EFI_DEVICE_ERROR);
  // The faulted read leaves the caller's buffer alone. The same call then succeeds, because it is
  // GetVariable number 2 and the rule names number 1.
  EXPECT_EQ(data, 0);
  EXPECT_EQ(Rt()->GetVariable(name, dxesim::MutableGuid(dxesim::kSetupVariableGuid), nullptr, &size, &data), EFI_SUCCESS);
  // The CreateEvent rule is for boot 2; this is boot 1.
  EFI_EVENT event = nullptr;
  EXPECT_EQ(Bs()->CreateEvent(0, 0, nullptr, nullptr, &event), EFI_SUCCESS);

  const auto &calls = platform.Fw().Calls();
  // Three AllocatePool, two GetVariable and one CreateEvent make six. The log index starts at 0
  // across all services, while the ordinal counts within one, so calls[4] is GetVariable number 2.
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[1].service, "AllocatePool");
  EXPECT_EQ(calls[1].ordinal, 2u);
  EXPECT_EQ(calls[4].service, "GetVariable");
  EXPECT_EQ(calls[4].ordinal, 2u);
  EXPECT_TRUE(trace.OfKind("service")[1]->Number("fault"));
}

TEST_F(PoolTest, ResetSystemEndsTheBootUnlessAFaultOrTheScenarioLetsItReturn) {
  platform.Fw().AddFaults({{"ResetSystem", 1, EFI_SUCCESS, std::nullopt}});
  Rt()->ResetSystem(EfiResetWarm, EFI_SUCCESS, 0, nullptr);
  EXPECT_FALSE(platform.Ended());
  platform.Fw().resetSystemReturns = true;
  Rt()->ResetSystem(EfiResetWarm, EFI_SUCCESS, 0, nullptr);
  EXPECT_FALSE(platform.Ended());
  platform.Fw().resetSystemReturns = false;
  // No runner waits here, so the end is kept and the call comes back; its
  // record is the runner's to write, once, after the boot.
  Rt()->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
  ASSERT_TRUE(platform.Ended());
  EXPECT_EQ(platform.End()->reason, dxesim::EndReason::Reset);
  EXPECT_EQ(platform.End()->resetType, "cold");
  EXPECT_TRUE(trace.OfKind("boot_end").empty());
  platform.WriteEndRecord();
  ASSERT_EQ(trace.OfKind("boot_end").size(), 1u);
  EXPECT_EQ(trace.OfKind("boot_end")[0]->Text("reset_type"), "cold");
}

}  // namespace
}  // namespace dxesim::test
