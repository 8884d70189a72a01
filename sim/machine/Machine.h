// The machine the driver's processor seam reaches: an I/O port bus with
// devices, memory-mapped device windows (other addresses are plain host
// memory), an MSR file, DR2/DR3/DR7/CR4, a deterministic TSC, PAUSE with hang
// detection, CPUID, and a place for a device that watches instructions on
// the processor itself, as a hardware debugger does. Where the devices sit
// is the machine's layout (DeviceLayout.h).
//
// Every processor access made through CpuOps() is traced (kinds io, mmio,
// msr, register; a watcher traces what it takes) and advances the TSC. The
// model-side accessors (SetMsr, PeekMsr, SetRegister, ...) are not traced.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <string>
#include <utility>
#include <unordered_map>
#include <vector>

#include "arch/host/HostCpu.h"
#include "sim/machine/DeviceLayout.h"

namespace dxesim {

class Platform;

// The general registers of the instruction the machine performs, as the trap
// engine found them: what a debugger's breakpoint sees. The host image's
// seam calls have no instruction behind them, but for the fixed sequences
// they stand for (Machine.cpp).
struct InstructionRegisters {
  uint64_t rax = 0, rbx = 0, rcx = 0, rdx = 0, rsi = 0;
  const void *stack = nullptr;  // RSP
};

// A device on the processor rather than on the bus, as a hardware debugger
// is: it sees every OUT and every CPUID with the registers of its instruction.
class InstructionWatcher {
 public:
  virtual ~InstructionWatcher() = default;
  // True when the OUT was the watcher's: no device on the bus sees it then.
  // registers: null when the access has no instruction behind it.
  virtual bool WatchOut(uint16_t port, unsigned width, uint32_t value, const InstructionRegisters *registers) = 0;
  // After the processor's own CPUID, whose results `registers` hold; the
  // watcher may change them. `asked`: the registers before the instruction.
  virtual void WatchCpuid(const InstructionRegisters &asked, InstructionRegisters &registers) = 0;
};

// A device on the I/O bus. Several devices may share a port: every one of
// them sees each write (in the order they were mapped); a read is answered by
// the first one whose IoRead returns true.
class IoDevice {
 public:
  virtual ~IoDevice() = default;
  // width is 8, 16 or 32. Return false to leave the read to the next device.
  virtual bool IoRead(uint16_t port, unsigned width, uint32_t &value) = 0;
  virtual void IoWrite(uint16_t port, unsigned width, uint32_t value) = 0;
};

// A device window in the physical address space.
class MmioDevice {
 public:
  virtual ~MmioDevice() = default;
  virtual uint32_t MmioRead(uint64_t address, unsigned width) = 0;
  virtual void MmioWrite(uint64_t address, unsigned width, uint32_t value) = 0;
};

// An MSR with behaviour; plain MSRs just hold values (unset ones read 0).
class MsrDevice {
 public:
  virtual ~MsrDevice() = default;
  virtual uint64_t MsrRead(uint32_t index, uint64_t stored) = 0;
  // Returns the value the MSR file then holds.
  virtual uint64_t MsrWrite(uint32_t index, uint64_t value) = 0;
};

// TSC ticks per unit of work. The k-th PAUSE of an unbroken run of PAUSEs
// (k from 0) advances pause << min(k, pauseShiftCap), so a spin on the TSC of
// billions of ticks finishes in a few dozen iterations.
struct TscRates {
  uint64_t io = 100;
  uint64_t mmio = 50;
  uint64_t msr = 100;
  uint64_t registerAccess = 20;
  uint64_t tscRead = 20;
  uint64_t service = 1000;
  uint64_t cpuid = 200;
  uint64_t pause = 64;
  unsigned pauseShiftCap = 24;
};

class Machine {
 public:
  // PAUSEs in a row, with nothing else in between but TSC reads, that count
  // as the endless loop after a reset that did not happen.
  static constexpr uint64_t kDefaultHangPauses = 100000;
  // Processor accesses of one boot after which the boot counts as hung (a
  // loop that keeps touching ports for ever).
  static constexpr uint64_t kDefaultAccessLimit = 1000000;
  // The processor time a boot may use, in milliseconds, before the watchdog
  // ends it as a hang (a spin that touches nothing the model sees).
  static constexpr uint64_t kDefaultWatchdogMs = 5000;

  explicit Machine(Platform &platform);
  Machine(const Machine &) = delete;
  Machine &operator=(const Machine &) = delete;
  // The machine as it was built, before the next boot: nothing mapped,
  // named or set, the TSC at 0, the default rates and limits. What it
  // allocated stays for the next boot's devices.
  void Reset();

  // The processor table to bind into the driver image (DriverImage::BindCpu).
  const HOST_CPU_OPS *CpuOps() const { return &ops_; }

  // `name` says what the ports are, for people (a debugger's view of the machine).
  void MapIo(uint16_t first, uint16_t last, IoDevice *device, std::string_view name = "");
  void MapMmio(uint64_t base, uint64_t size, MmioDevice *device);
  void MapMsr(uint32_t index, MsrDevice *device);
  // What an MSR is, for people; the MSR file lists it even while it holds 0.
  void NameMsr(uint32_t index, std::string_view name);

  struct IoRange {
    uint16_t first;
    uint16_t last;
    std::string name;
  };
  // The mapped ports, in the order they were mapped.
  std::span<const IoRange> IoRanges() const { return {ioRanges_.data(), ioRangeCount_}; }
  struct MsrEntry {
    uint32_t index;
    uint64_t value;    // as the MSR file holds it (a device may answer a read otherwise)
    std::string name;  // "" when none was given
  };
  // Every MSR the file holds or that has a name, by index.
  std::vector<MsrEntry> MsrFile() const;

  // Processor side: what the driver's accesses come to (traced).
  uint32_t IoRead(uint16_t port, unsigned width);
  void IoWrite(uint16_t port, unsigned width, uint32_t value);
  uint32_t MmioRead(uint64_t address, unsigned width);
  void MmioWrite(uint64_t address, unsigned width, uint32_t value);
  uint64_t ReadMsr(uint32_t index);
  void WriteMsr(uint32_t index, uint64_t value);
  uint64_t ReadRegister(HOST_CPU_REGISTER reg);
  void WriteRegister(HOST_CPU_REGISTER reg, uint64_t value);
  uint64_t ReadTsc();
  void Pause();
  // The model's processor knows no CPUID leaf: EAX to EDX read 0, unless the
  // watcher says otherwise.
  void Cpuid(InstructionRegisters &registers);

  // Model side (not traced, no time passes).
  void SetMsr(uint32_t index, uint64_t value) {
    Msr &msr = MsrSlot(index);
    msr.value = value;
    msr.held = true;
  }
  uint64_t PeekMsr(uint32_t index) const;
  void SetRegister(HOST_CPU_REGISTER reg, uint64_t value) { registers_[reg] = value; }
  uint64_t PeekRegister(HOST_CPU_REGISTER reg) const { return registers_[reg]; }
  uint64_t Tsc() const { return tsc_; }
  void SetTsc(uint64_t value) { tsc_ = value; }
  TscRates &Rates() { return rates_; }
  // Work outside the processor seam (a firmware service call): time passes
  // and a PAUSE run is broken.
  void NoteActivity(uint64_t ticks);

  // Where the devices sit; the scenario's "machine.devices" sets it before
  // any device is placed.
  DeviceLayout layout;
  // The device that watches instructions (null: none).
  void Watch(InstructionWatcher *watcher) { watcher_ = watcher; }
  InstructionWatcher *Watcher() const { return watcher_; }

  uint64_t hangPauses = kDefaultHangPauses;
  uint64_t accessLimit = kDefaultAccessLimit;
  uint64_t watchdogMs = kDefaultWatchdogMs;
  // Set false to keep io records out of the trace (sweeps that need speed).
  bool traceIo = true;
  uint64_t PauseStreak() const { return pauseStreak_; }
  // The device windows as (base, size), in the order they were mapped.
  std::vector<std::pair<uint64_t, uint64_t>> MmioWindows() const;
  // The registers of the instruction being performed, when the access came
  // from a trapped instruction (the signal handler runs on a stack of its
  // own, a trap gate below the image's frame); null otherwise.
  const InstructionRegisters *Instruction() const { return instruction_; }
  void SetInstruction(const InstructionRegisters *registers) { instruction_ = registers; }
  // The driver's stack pointer at that instruction, or null.
  const void *ProcessorStack() const { return instruction_ != nullptr ? instruction_->stack : nullptr; }
  // Told of every window mapped from now on (the trap engine reserves it).
  std::function<void(uint64_t base, uint64_t size)> onMapMmio;
  uint64_t Accesses() const { return accesses_; }

 private:
  void Access(uint64_t ticks);
  bool PlainMemoryAt(uint64_t address, unsigned width, const char *what);
  std::vector<IoDevice *> *DevicesAt(uint16_t port);
  // An MSR the file holds or has a device or a name for: a boot touches a
  // few dozen, so a short list beats a hash table and keeps its room.
  struct Msr {
    uint32_t index;
    uint64_t value;
    bool held;  // the file holds a value (set, or written)
    MsrDevice *device;
    std::string name;
  };
  Msr &MsrSlot(uint32_t index);
  const Msr *FindMsr(uint32_t index) const;

  Platform &platform_;
  HOST_CPU_OPS ops_{};
  // The devices on a port: ports_[portSlot_[port] - 1] (0: none). The slots
  // and the index stay allocated from boot to boot.
  struct PortDevices {
    uint16_t port;
    std::vector<IoDevice *> devices;
  };
  std::vector<PortDevices> ports_;
  size_t portCount_ = 0;
  std::vector<uint16_t> portSlot_;
  struct Window {
    uint64_t base;
    uint64_t size;
    MmioDevice *device;
  };
  std::vector<Window> windows_;
  std::vector<Msr> msrs_;
  size_t msrCount_ = 0;
  std::vector<IoRange> ioRanges_;
  size_t ioRangeCount_ = 0;
  uint64_t registers_[4] = {0, 0, 0, 0};
  uint64_t tsc_ = 0;
  uint64_t pauseStreak_ = 0;
  uint64_t accesses_ = 0;
  const InstructionRegisters *instruction_ = nullptr;
  InstructionWatcher *watcher_ = nullptr;
  TscRates rates_;
};

// The TSC of the machine of the boot running now (0 between boots): the
// trace's clock while the boots run.
uint64_t MachineTscClock();

}  // namespace dxesim
