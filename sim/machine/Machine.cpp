/*
 * Performs port, memory-mapped, MSR, register, TSC, PAUSE and CPUID operations on a software
 * machine. The constructor fills a function table whose entries lead back into the object; an
 * operation advances the deterministic clock, then consults a device or a stored value. ReadTsc
 * and Pause keep time themselves so that a spin can be recognised; the other operations go through
 * Access, which breaks a PAUSE run and counts towards the access limit. Devices are held as bare
 * pointers and have to be mapped again after Reset. For ports, MSRs and I/O ranges the count
 * members, not the vector sizes, say what is in use.
 */
#include "sim/machine/Machine.h"

#include <map>
#include <stdexcept>

#include "sim/machine/MappedMemory.h"
#include "sim/machine/devices/DebuggerInterface.h"
#include "sim/platform/Platform.h"
#include "sim/trace/Text.h"

namespace dxesim {

// Reads the clock without advancing it, so stamping a trace record costs the boot no ticks.
uint64_t MachineTscClock() {
  Platform *platform = Platform::Current();
  return platform == nullptr ? 0 : platform->Cpu().Tsc();
}

namespace {

Machine &Of(void *context) { return *static_cast<Machine *>(context); }

const char *RegisterName(HOST_CPU_REGISTER reg) {
  switch (reg) {
    case HostRegDr2:
      return "dr2";
    case HostRegDr3:
      return "dr3";
    case HostRegDr7:
      return "dr7";
    case HostRegCr4:
      return "cr4";
  }
  return "?";
}

// Shifting a 32-bit value by 32 is undefined, so full width is handled apart; width 8 gives 0xFF
// and 16 gives 0xFFFF.
uint32_t WidthMask(unsigned width) { return width >= 32 ? 0xFFFFFFFFu : (1u << width) - 1; }

}  // namespace

Machine::Machine(Platform &platform) : platform_(platform) {
  // The lambdas capture nothing, so they convert to plain function pointers and find their machine
  // through this pointer alone; the object must therefore stay at one address while the table is
  // in use.
  ops_.Context = this;
  ops_.IoRead = [](void *c, UINT16 port, UINT32 width) { return Of(c).IoRead(port, width); };
  ops_.IoWrite = [](void *c, UINT16 port, UINT32 width, UINT32 value) { Of(c).IoWrite(port, width, value); };
  ops_.MmioRead = [](void *c, UINT64 address, UINT32 width) { return Of(c).MmioRead(address, width); };
  ops_.MmioWrite = [](void *c, UINT64 address, UINT32 width, UINT32 value) { Of(c).MmioWrite(address, width, value); };
  ops_.ReadMsr = [](void *c, UINT32 index) -> UINT64 { return Of(c).ReadMsr(index); };
  ops_.WriteMsr = [](void *c, UINT32 index, UINT64 value) { Of(c).WriteMsr(index, value); };
  ops_.ReadRegister = [](void *c, HOST_CPU_REGISTER reg) -> UINT64 { return Of(c).ReadRegister(reg); };
  ops_.WriteRegister = [](void *c, HOST_CPU_REGISTER reg, UINT64 value) { Of(c).WriteRegister(reg, value); };
  ops_.ReadTsc = [](void *c) -> UINT64 { return Of(c).ReadTsc(); };
  ops_.Pause = [](void *c) { Of(c).Pause(); };
  // The host seam's two fixed sequences, performed as the instructions they
  // stand for: CPUID with SI = 0, answered in SI; one 32-bit OUT to the port
  // in DX with EAX = address, EBX = length and ECX = EDX = the print magic.
  ops_.DebuggerQuery = [](void *c, UINT32 eax, UINT32 ebx, UINT32 ecx) -> UINT16 {
    InstructionRegisters registers{eax, ebx, ecx, 0, 0, nullptr};
    Of(c).Cpuid(registers);
    // Cpuid clears only RAX to RDX, so SI keeps its starting 0 unless a watcher changes it:
    // without a watcher the query answers 0.
    return UINT16(registers.rsi);
  };
  ops_.DebuggerPrintSignal = [](void *c, UINT32 address, UINT32 length) {
    const InstructionRegisters registers{address, length, kDebuggerPrintMagic, kDebuggerPrintMagic, 0, nullptr};
    // IoWrite hands the watcher whatever instruction_ points to, so the registers are set before
    // the write and cleared after it, as they live only in this call.
    Of(c).SetInstruction(&registers);
    Of(c).IoWrite(uint16_t(kDebuggerPrintMagic), 32, address);
    Of(c).SetInstruction(nullptr);
  };
  // One slot for each of the 65536 port numbers, so a uint16_t port can index the table without a
  // range check.
  portSlot_.assign(size_t(UINT16_MAX) + 1, 0);
}

void Machine::Reset() {
  // Only ports in use have a nonzero slot, so undoing those restores the whole table without
  // sweeping 65536 entries. Their device lists are emptied here because MapIo appends to a reused
  // entry without clearing it.
  for (size_t i = 0; i < portCount_; i++) {
    portSlot_[ports_[i].port] = 0;
    ports_[i].devices.clear();
  }
  portCount_ = 0;
  windows_.clear();
  // MsrSlot resets the other members of a reused entry but not its name, so names must be cleared
  // before the count is dropped.
  for (size_t i = 0; i < msrCount_; i++) msrs_[i].name.clear();
  msrCount_ = 0;
  ioRangeCount_ = 0;
  for (uint64_t &value : registers_) value = 0;
  tsc_ = 0;
  pauseStreak_ = 0;
  accesses_ = 0;
  instruction_ = nullptr;
  watcher_ = nullptr;
  layout = DeviceLayout{};
  rates_ = TscRates{};
  hangPauses = kDefaultHangPauses;
  accessLimit = kDefaultAccessLimit;
  watchdogMs = kDefaultWatchdogMs;
  traceIo = true;
  onMapMmio = nullptr;
}

// Finds the entry for an MSR or appends an empty one, so merely asking creates it. Growing msrs_
// can move the entries: a returned reference must not be kept across a call that may add another
// MSR.
Machine::Msr &Machine::MsrSlot(uint32_t index) {
  for (size_t i = 0; i < msrCount_; i++) {
    if (msrs_[i].index == index) return msrs_[i];
  }
  if (msrCount_ == msrs_.size()) msrs_.emplace_back();
  Msr &msr = msrs_[msrCount_++];
  msr.index = index;
  msr.value = 0;
  msr.held = false;
  msr.device = nullptr;
  return msr;
}

const Machine::Msr *Machine::FindMsr(uint32_t index) const {
  for (size_t i = 0; i < msrCount_; i++) {
    if (msrs_[i].index == index) return &msrs_[i];
  }
  return nullptr;
}

void Machine::MapIo(uint16_t first, uint16_t last, IoDevice *device, std::string_view name) {
  if (last < first || device == nullptr) throw std::invalid_argument("MapIo: bad port range or no device");
  // The counter is wider than a port number so that a range ending at 0xFFFF terminates; a
  // uint16_t would wrap to 0 and loop for ever.
  for (uint32_t port = first; port <= last; port++) {
    uint16_t &slot = portSlot_[port];
    if (slot == 0) {
      if (portCount_ == ports_.size()) ports_.emplace_back();
      ports_[portCount_].port = uint16_t(port);
      // Slots hold the entry's position plus one, leaving 0 for an unmapped port: the first port
      // mapped gets slot 1 and lives in ports_[0]. A second device on that port finds the slot set
      // and joins the same list.
      slot = uint16_t(++portCount_);
    }
    ports_[slot - 1].devices.push_back(device);
  }
  if (ioRangeCount_ == ioRanges_.size()) ioRanges_.emplace_back();
  IoRange &range = ioRanges_[ioRangeCount_++];
  range.first = first;
  range.last = last;
  range.name.assign(name);  // into the room the range's name had last boot
}

void Machine::MapMmio(uint64_t base, uint64_t size, MmioDevice *device) {
  // The sum test rejects a window whose end wraps past the 64-bit range, which the overlap
  // comparison below relies on.
  if (size == 0 || device == nullptr || base + size < base) throw std::invalid_argument("MapMmio: bad window");
  for (const Window &w : windows_) {
    // Windows are half-open, so neighbours may touch: 0x1000 with size 0x20 ends at 0x1020, where
    // another may begin.
    if (base < w.base + w.size && w.base < base + size) {
      throw std::invalid_argument("MapMmio: window " + HexString(base) + " overlaps " + HexString(w.base));
    }
  }
  // Called before the window is recorded, so if the callback throws, the machine does not list a
  // window that was never reserved.
  if (onMapMmio) onMapMmio(base, size);
  windows_.push_back({base, size, device});
}

std::vector<std::pair<uint64_t, uint64_t>> Machine::MmioWindows() const {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (const Window &w : windows_) out.emplace_back(w.base, w.size);
  return out;
}

void Machine::MapMsr(uint32_t index, MsrDevice *device) { MsrSlot(index).device = device; }

// Assigned, not moved: the slot keeps its name's room from boot to boot.
void Machine::NameMsr(uint32_t index, std::string_view name) { MsrSlot(index).name.assign(name); }

std::vector<Machine::MsrEntry> Machine::MsrFile() const {
  // The map sorts the result by index, while msrs_ is in order of first use. An entry that has
  // only a device, with neither a held value nor a name, is left out.
  std::map<uint32_t, MsrEntry> entries;
  for (size_t i = 0; i < msrCount_; i++) {
    const Msr &msr = msrs_[i];
    if (msr.held && msr.name.empty()) entries[msr.index] = {msr.index, msr.value, ""};
    if (!msr.name.empty()) entries[msr.index] = {msr.index, PeekMsr(msr.index), msr.name};
  }
  std::vector<MsrEntry> file;
  for (auto &[index, entry] : entries) file.push_back(std::move(entry));
  return file;
}

std::vector<IoDevice *> *Machine::DevicesAt(uint16_t port) {
  const uint16_t slot = portSlot_[port];
  return slot == 0 ? nullptr : &ports_[slot - 1].devices;
}

void Machine::Access(uint64_t ticks) {
  tsc_ += ticks;
  pauseStreak_ = 0;
  // An access count equal to the limit is still allowed; with the default, access 1000001 ends the
  // boot. TSC reads, PAUSEs and NoteActivity do not count.
  if (++accesses_ > accessLimit) {
    platform_.EndBoot(EndReason::Hang, "", std::nullopt, "processor access limit");
  }
}

void Machine::NoteActivity(uint64_t ticks) {
  tsc_ += ticks;
  pauseStreak_ = 0;
}

uint32_t Machine::IoRead(uint16_t port, unsigned width) {
  Access(rates_.io);
  // An unclaimed port floats high, as on a real bus.
  uint32_t value = WidthMask(width);
  if (auto *devices = DevicesAt(port)) {
    for (IoDevice *device : *devices) {
      // A fresh answer for each device keeps anything written by one that then declines out of the
      // result.
      uint32_t answer = 0;
      if (device->IoRead(port, width, answer)) {
        value = answer & WidthMask(width);
        break;
      }
    }
  }
  if (traceIo) {
    platform_.Log().Add("io").Name("dir", "in").Hex("port", port).Uint("width", width).Hex("value", value);
  }
  return value;
}

void Machine::IoWrite(uint16_t port, unsigned width, uint32_t value) {
  Access(rates_.io);
  value &= WidthMask(width);
  // The watcher comes after Access and the mask, so an OUT it takes still costs time and counts,
  // but gets no io record here and reaches no bus device.
  if (watcher_ != nullptr && watcher_->WatchOut(port, width, value, instruction_)) return;
  if (traceIo) {
    platform_.Log().Add("io").Name("dir", "out").Hex("port", port).Uint("width", width).Hex("value", value);
  }
  if (auto *devices = DevicesAt(port)) {
    for (IoDevice *device : *devices) device->IoWrite(port, width, value);
  }
}

// The host image reaches plain memory through the seam; where nothing is
// mapped (a device the machine does not have), the access is the driver's
// fault and ends its boot, as in the shipped image, instead of faulting in
// the model.
bool Machine::PlainMemoryAt(uint64_t address, unsigned width, const char *what) {
  uint32_t probe = 0;
  // Probes by copying the bytes, which reports an unmapped address as a short count instead of
  // faulting. The probe holds 4 bytes, so width must not exceed 32. On false the callers skip the
  // real access.
  if (CopyMappedMemory(&probe, uintptr_t(address), width / 8) == width / 8) return true;
  platform_.EndByDriver("", uintptr_t(__builtin_return_address(0)), address, what);
  return false;
}

uint32_t Machine::MmioRead(uint64_t address, unsigned width) {
  Access(rates_.mmio);
  for (const Window &w : windows_) {
    // The first comparison keeps the subtraction from wrapping, and the second avoids computing
    // the window's end. Only the access's first byte is matched: with base 0x1000 and size 0x20,
    // 0x101F is inside and 0x1020 is not.
    if (address >= w.base && address - w.base < w.size) {
      uint32_t value = w.device->MmioRead(address, width) & WidthMask(width);
      platform_.Log().Add("mmio").Name("dir", "read").Hex("address", address).Uint("width", width).Hex("value", value);
      return value;
    }
  }
  // Plain memory: one access of the width, as the processor would make it.
  if (!PlainMemoryAt(address, width, "read a memory-mapped register where no device and no memory is")) return 0;
  switch (width) {
    case 8:
      return *reinterpret_cast<volatile uint8_t *>(address);
    case 16:
      return *reinterpret_cast<volatile uint16_t *>(address);
    default:
      return *reinterpret_cast<volatile uint32_t *>(address);
  }
}

void Machine::MmioWrite(uint64_t address, unsigned width, uint32_t value) {
  Access(rates_.mmio);
  value &= WidthMask(width);
  for (const Window &w : windows_) {
    if (address >= w.base && address - w.base < w.size) {
      // Recorded before the device runs, so whatever the device logs in response follows its cause
      // in the trace.
      platform_.Log().Add("mmio").Name("dir", "write").Hex("address", address).Uint("width", width).Hex("value", value);
      w.device->MmioWrite(address, width, value);
      return;
    }
  }
  if (!PlainMemoryAt(address, width, "wrote a memory-mapped register where no device and no memory is")) return;
  switch (width) {
    case 8:
      *reinterpret_cast<volatile uint8_t *>(address) = uint8_t(value);
      break;
    case 16:
      *reinterpret_cast<volatile uint16_t *>(address) = uint16_t(value);
      break;
    default:
      *reinterpret_cast<volatile uint32_t *>(address) = value;
      break;
  }
}

uint64_t Machine::PeekMsr(uint32_t index) const {
  const Msr *msr = FindMsr(index);
  return msr == nullptr ? 0 : msr->value;
}

uint64_t Machine::ReadMsr(uint32_t index) {
  Access(rates_.msr);
  // Uses FindMsr rather than MsrSlot so that reading an unknown MSR yields 0 without adding an
  // entry to the file.
  const Msr *msr = FindMsr(index);
  uint64_t value = msr == nullptr ? 0 : msr->value;
  if (msr != nullptr && msr->device != nullptr) value = msr->device->MsrRead(index, value);
  platform_.Log().Add("msr").Name("dir", "read").Hex("index", index).Hex("value", value);
  return value;
}

void Machine::WriteMsr(uint32_t index, uint64_t value) {
  Access(rates_.msr);
  // The trace shows the value the driver wrote; the device may replace it below, and the
  // replacement is what the file then holds.
  platform_.Log().Add("msr").Name("dir", "write").Hex("index", index).Hex("value", value);
  // A device may set other MSRs meanwhile: the slot is found again after it.
  if (MsrDevice *device = MsrSlot(index).device) value = device->MsrWrite(index, value);
  SetMsr(index, value);
}

uint64_t Machine::ReadRegister(HOST_CPU_REGISTER reg) {
  Access(rates_.registerAccess);
  // The enumerator indexes the four-element array directly, so its value must be below 4.
  return registers_[reg];
}

void Machine::WriteRegister(HOST_CPU_REGISTER reg, uint64_t value) {
  Access(rates_.registerAccess);
  platform_.Log().Add("register").Name("name", RegisterName(reg)).Hex("value", value);
  registers_[reg] = value;
}

uint64_t Machine::ReadTsc() {
  // A clock read is part of a spin, not activity: it leaves a PAUSE run unbroken.
  tsc_ += rates_.tscRead;
  return tsc_;
}

void Machine::Pause() {
  // With the default rates the first PAUSE adds 64 ticks and the second 128; from the 25th on each
  // adds 64 << 24 = 1073741824. The cap also keeps the shift count in range however long the run
  // gets.
  const unsigned shift = pauseStreak_ < rates_.pauseShiftCap ? unsigned(pauseStreak_) : rates_.pauseShiftCap;
  tsc_ += rates_.pause << shift;
  if (++pauseStreak_ >= hangPauses) {
    platform_.EndBoot(EndReason::Hang, "", std::nullopt, "endless PAUSE loop");
  }
}

void Machine::Cpuid(InstructionRegisters &registers) {
  Access(rates_.cpuid);
  // Copied before the results are cleared, because the watcher needs the leaf and the other inputs
  // as the instruction had them.
  const InstructionRegisters asked = registers;
  registers.rax = registers.rbx = registers.rcx = registers.rdx = 0;
  if (watcher_ != nullptr) watcher_->WatchCpuid(asked, registers);
}

}  // namespace dxesim
