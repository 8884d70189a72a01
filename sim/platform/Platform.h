// One boot's world as its parties see it: the firmware, the machine, the
// other modules, the loaded image, the trace and the store they act on, and
// the way to end the boot. The parties (machine, devices, firmware, modules)
// are handed a Platform &; they know the world only through this interface
// and never through what builds it. The runner's BootPlatform makes a fresh
// one for every boot; nothing in it outlives the boot except the store.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/platform/BootEnd.h"
#include "sim/platform/ImageSymbols.h"
#include "sim/platform/Module.h"
#include "sim/trace/Trace.h"

namespace dxesim {

class FaultGuard;
class Firmware;
class Machine;
class VariableStore;

class Platform {
 public:
  virtual ~Platform();
  Platform(const Platform &) = delete;
  Platform &operator=(const Platform &) = delete;

  uint32_t Boot() const { return boot_; }
  Firmware &Fw() { return *firmware_; }
  Machine &Cpu() { return *machine_; }
  Trace &Log() { return trace_; }
  VariableStore &Store() { return store_; }
  // The loaded driver image (null in tests that run without one).
  ImageSymbols *Image() const { return image_; }
  void SetImage(ImageSymbols *image) { image_ = image; }
  // The boot's fault guard (null in tests that run without a runner): an
  // image loader watches its code ranges and may claim faults through it.
  FaultGuard *Guard() const { return guard_; }
  void SetGuard(FaultGuard *guard) { guard_ = guard; }

  void AddModule(std::unique_ptr<Module> module);
  const std::vector<std::unique_ptr<Module>> &Modules() const { return modules_; }
  Module *FindModule(const std::string &name) const;
  // Keeps a device or any other object alive for the boot.
  template <typename T>
  T &Adopt(std::unique_ptr<T> object) {
    T &ref = *object;
    // Owned with its own deleter, without a shared count to allocate.
    owned_.emplace_back(object.release(), [](void *owned) { delete static_cast<T *>(owned); });
    return ref;
  }

  // Ends the boot now: keeps the end and jumps back to the runner, never
  // returning into the caller (nor into the driver). Without a runner
  // waiting (a unit test), the end is only kept and EndBoot returns.
  // Plain text arguments, so that no caller holds an owning temporary across
  // the jump.
  void EndBoot(EndReason reason, const char *resetType = "", std::optional<uint64_t> code = std::nullopt,
               const char *detail = "");
  // Ends the boot as the exception real firmware would take from what the
  // driver handed a service: "the driver <what> (called from <where>)", the
  // place counted from the driver's return address `callSite`; `address` is
  // the bad pointer. Jumps as EndBoot does; without a runner it returns, and
  // the service must then return without following the pointer.
  void EndByDriver(const char *service, uintptr_t callSite, uint64_t address, const char *what);
  bool Ended() const { return end_.has_value(); }
  const std::optional<BootEnd> &End() const { return end_; }
  // Where EndBoot jumps; set by the runner around the phases of a boot.
  sigjmp_buf *endJump = nullptr;
  // Keeps the end, and the TSC at it, without jumping (the runner's own
  // ends). The first end of a boot is the one that holds.
  void RecordEnd(const BootEnd &end);
  // Writes the boot_end record of the end kept: the boot's last record, after
  // what the parties found after the boot (the runner calls it after the
  // AfterBoot hooks).
  void WriteEndRecord();

  // The platform whose firmware and machine the driver is using now.
  static Platform *Current();
  static void SetCurrent(Platform *platform);

 protected:
  Platform(uint32_t boot, VariableStore &store, Trace &trace);
  // Given by the world that builds the machine and then the firmware (each
  // handed this Platform as it is built).
  void SetMachine(Machine &machine) { machine_ = &machine; }
  void SetFirmware(Firmware &firmware) { firmware_ = &firmware; }
  // Modules and devices may hold pool or protocol pointers: they go before
  // the firmware and the machine, and the platform stops being current.
  void ReleaseParties();
  // The world of a new boot, numbered `boot`: no image, guard, modules or
  // end yet (the machine and the firmware are the builder's to renew).
  void BeginBoot(uint32_t boot);
  // The machine's time stamp counter, for the boot_end record.
  virtual uint64_t Tsc() const = 0;

 private:
  uint32_t boot_;
  VariableStore &store_;
  Trace &trace_;
  ImageSymbols *image_ = nullptr;
  FaultGuard *guard_ = nullptr;
  Machine *machine_ = nullptr;
  Firmware *firmware_ = nullptr;
  std::vector<std::unique_ptr<Module>> modules_;
  std::vector<std::unique_ptr<void, void (*)(void *)>> owned_;
  std::optional<BootEnd> end_;
  uint64_t endTsc_ = 0;
};

}  // namespace dxesim
