// A platform renewed for the next boot is the platform a fresh one is: a boot
// that changes every part of the machine and the firmware the driver or a
// module can reach, seeded and varied, then Renew, then the state read back
// against a platform built new.
#include <cstring>
#include <random>
#include <vector>

#include "sim/machine/devices/HardwareDebugger.h"
#include "sim/firmware/Firmware.h"
#include "sim/machine/Machine.h"
#include "sim/trace/PlatformGuids.h"
#include "SimFixture.h"

namespace dxesim::test {
namespace {

// Counts what reaches it: nothing may after the renewal.
struct CountingDevice : IoDevice {
  int accesses = 0;
  bool IoRead(uint16_t, unsigned, uint32_t &value) override {
    accesses++;
    value = 0x12;
    return true;
  }
  void IoWrite(uint16_t, unsigned, uint32_t) override { accesses++; }
};

void EFIAPI NoNotify(EFI_EVENT, void *) {}

// CRC-32 of the table with its CRC field taken as 0, bit by bit.
template <typename Table>
uint32_t TableCrc(const Table &table) {
  Table copy = table;
  copy.Hdr.CRC32 = 0;
  uint32_t crc = 0xFFFFFFFF;
  const auto *bytes = reinterpret_cast<const uint8_t *>(&copy);
  for (size_t i = 0; i < sizeof copy; i++) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; bit++) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320 : crc >> 1;
  }
  return ~crc;
}

class PlatformRenewTest : public PlatformTest {};

TEST_F(PlatformRenewTest, ARenewedPlatformIsAsFreshAfterABootThatChangedEverything) {
  std::mt19937 random(0x2901);
  CountingDevice device;
  for (uint32_t boot = 2; boot <= 4; boot++) {
    SCOPED_TRACE(boot);
    Machine &cpu = platform.Cpu();
    std::vector<uint16_t> ports;
    std::vector<uint32_t> msrs;
    for (int i = 0; i < 20; i++) {
      const auto port = uint16_t(0x100 + random() % 0xFE00);
      cpu.MapIo(port, port, &device, "device " + std::to_string(i) + " with a name too long to keep inline");
      ports.push_back(port);
      const uint32_t msr = 0xC0010000 + random() % 0x100;
      msrs.push_back(msr);
      if (i % 3 == 0) cpu.SetMsr(msr, random() | 1);
      if (i % 3 == 1) cpu.WriteMsr(msr, random() | 1);
      if (i % 3 == 2) cpu.NameMsr(msr, "msr " + std::to_string(i));
    }
    cpu.SetRegister(HostRegDr7, random() | 1);
    cpu.SetTsc(random() | 1);
    cpu.Rates().io = random() % 1000 + 1;
    cpu.Rates().pauseShiftCap = random() % 8;
    cpu.hangPauses = random() % 100 + 1;
    cpu.accessLimit = random() % 100 + 1;
    cpu.watchdogMs = random() % 100 + 1;
    cpu.traceIo = false;
    DebuggerOf(platform).answer = [](uint32_t, uint32_t, uint32_t) -> uint16_t { return 7; };
    cpu.layout.uart = random() | 1;
    cpu.layout.markerPort = uint16_t(random() | 1);

    Firmware &fw = platform.Fw();
    void *pool = nullptr;
    ASSERT_EQ(Bs()->AllocatePool(EfiRuntimeServicesData, 16 + random() % 64, &pool), EFI_SUCCESS);
    EFI_EVENT event = nullptr;
    ASSERT_EQ(Bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NoNotify, nullptr, &event), EFI_SUCCESS);
    void *registration = nullptr;
    ASSERT_EQ(Bs()->RegisterProtocolNotify(MutableGuid(kTriggerProtocolGuid), event, &registration), EFI_SUCCESS);
    EFI_HANDLE handle = nullptr;
    uint64_t interface = random();
    ASSERT_EQ(Bs()->InstallProtocolInterface(&handle, MutableGuid(kTriggerProtocolGuid), EFI_NATIVE_INTERFACE,
                                             &interface),
              EFI_SUCCESS);
    (void)Bs()->RaiseTPL(TPL_NOTIFY);
    fw.AddFaults({{"AllocatePool", 1 + random() % 3, EFI_DEVICE_ERROR}});
    fw.exhaustedPools.insert(EfiBootServicesData);
    fw.resetSystemReturns = true;
    fw.AddConfigurationTable(kTriggerProtocolGuid, &interface);
    // The driver may write over its tables.
    Bs()->LocateProtocol = nullptr;
    Rt()->GetVariable = nullptr;

    platform.Renew(boot);
    Platform::SetCurrent(&platform);
    trace.BeginBoot(boot);
    BootPlatform fresh(boot, store, trace);
    Platform::SetCurrent(&platform);

    // The machine: nothing mapped, named or set; the defaults back.
    EXPECT_TRUE(cpu.IoRanges().empty());
    EXPECT_TRUE(cpu.MsrFile().empty());
    for (uint32_t msr : msrs) EXPECT_EQ(cpu.PeekMsr(msr), 0u) << std::hex << msr;
    EXPECT_EQ(cpu.PeekRegister(HostRegDr7), 0u);
    EXPECT_EQ(cpu.Tsc(), 0u);
    EXPECT_EQ(cpu.Rates().io, fresh.Cpu().Rates().io);
    EXPECT_EQ(cpu.Rates().pauseShiftCap, fresh.Cpu().Rates().pauseShiftCap);
    EXPECT_EQ(cpu.hangPauses, fresh.Cpu().hangPauses);
    EXPECT_EQ(cpu.accessLimit, fresh.Cpu().accessLimit);
    EXPECT_EQ(cpu.watchdogMs, fresh.Cpu().watchdogMs);
    EXPECT_TRUE(cpu.traceIo);
    EXPECT_EQ(cpu.Watcher(), nullptr) << "the last boot's debugger is gone";
    EXPECT_EQ(cpu.layout.uart, fresh.Cpu().layout.uart);
    EXPECT_EQ(cpu.layout.markerPort, fresh.Cpu().layout.markerPort);
    // A device of this boot hears its own port only; the last boot's ports
    // are unclaimed, and an unclaimed port floats high.
    const int before = device.accesses;
    CountingDevice next;
    cpu.MapIo(0x80, 0x80, &next, "this boot's device");
    for (uint16_t port : ports) {
      if (port != 0x80) EXPECT_EQ(cpu.IoRead(port, 8), 0xFFu) << std::hex << port;
    }
    EXPECT_EQ(device.accesses, before) << "a device of the last boot heard this one";
    EXPECT_EQ(next.accesses, 0) << "this boot's device heard another port";
    EXPECT_EQ(cpu.IoRead(0x80, 8), 0x12u);
    cpu.Reset();

    // The firmware: its tables whole and sealed, nothing open, nothing in pool.
    EXPECT_EQ(std::memcmp(fw.BootServices(), fresh.Fw().BootServices(), sizeof(EFI_BOOT_SERVICES)), 0);
    EXPECT_EQ(std::memcmp(fw.RuntimeServices(), fresh.Fw().RuntimeServices(), sizeof(EFI_RUNTIME_SERVICES)), 0);
    const EFI_SYSTEM_TABLE &system = *fw.SystemTable();
    EXPECT_EQ(system.BootServices, fw.BootServices());
    EXPECT_EQ(system.NumberOfTableEntries, 0u);
    EXPECT_EQ(system.ConfigurationTable, nullptr);
    EXPECT_EQ(system.Hdr.CRC32, TableCrc(system));
    EXPECT_EQ(fw.CurrentTpl(), TPL_APPLICATION);
    EXPECT_EQ(fw.OpenEvents(), 0u);
    EXPECT_EQ(fw.ProtocolCount(kTriggerProtocolGuid), 0u);
    EXPECT_EQ(fw.Pool().liveAllocations + fw.Pool().liveBytes + fw.Pool().allocations + fw.Pool().badFrees, 0u);
    EXPECT_TRUE(fw.Pool().liveBytesByType.empty());
    EXPECT_TRUE(fw.Calls().empty());
    EXPECT_FALSE(fw.resetSystemReturns);
    EXPECT_TRUE(fw.exhaustedPools.empty());
    // No fault rule and no exhausted pool is left; events count from 1 again.
    void *more = nullptr;
    EXPECT_EQ(Bs()->AllocatePool(EfiBootServicesData, 8, &more), EFI_SUCCESS);
    EXPECT_EQ(Bs()->FreePool(more), EFI_SUCCESS);
    EFI_EVENT again = nullptr;
    ASSERT_EQ(Bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NoNotify, nullptr, &again), EFI_SUCCESS);
    EXPECT_EQ(fw.EventId(again), 1u);
    EXPECT_EQ(fw.CallCount("AllocatePool"), 1u);
  }
}

}  // namespace
}  // namespace dxesim::test
