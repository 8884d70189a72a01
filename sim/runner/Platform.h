// One boot's world: the firmware, the machine, the other modules, the trace
// and the store they act on. The BootRunner makes a fresh Platform for every
// boot; nothing in it outlives the boot except the store.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/firmware/Firmware.h"
#include "sim/machine/Machine.h"
#include "sim/modules/Module.h"
#include "sim/trace/Trace.h"
#include "sim/firmware/VariableStore.h"

namespace dxesim {

class DriverImage;
class FaultGuard;

// A fault of the driver's code that ended its boot.
struct DriverCrash {
  std::string signal;       // "SIGSEGV", "SIGBUS", "SIGILL", "SIGFPE"
  uint64_t imageOffset = 0; // of the faulting instruction (of the call, for a jump to nowhere)
  std::string instruction;  // its bytes in hex, as far as they could be read
  std::optional<uint64_t> address;  // the data address of SIGSEGV and SIGBUS, the target of a bad jump
  std::string function;     // "Symbol+0x1c" when the image has symbols
};

// How a boot ended: reason "reset", "halt", "completed", "hang" or
// "exception"; with the reset type ("cold", "warm", "shutdown",
// "platform_specific") for a reset, the halt code for a halt and the crash
// for an exception.
struct BootEnd {
  std::string reason;
  std::string resetType;
  std::optional<uint64_t> code;
  std::string detail;  // what ended it ("ResetSystem", "port 0xcf9", "read of address 0x8", ...)
  std::optional<DriverCrash> crash;
};

class Platform {
 public:
  Platform(uint32_t boot, VariableStore &store, Trace &trace);
  ~Platform();
  Platform(const Platform &) = delete;
  Platform &operator=(const Platform &) = delete;

  uint32_t Boot() const { return boot_; }
  Firmware &Fw() { return *firmware_; }
  Machine &Cpu() { return *machine_; }
  Trace &Log() { return trace_; }
  VariableStore &Store() { return store_; }
  // The loaded driver image (null in tests that run without one).
  DriverImage *Image() const { return image_; }
  void SetImage(DriverImage *image) { image_ = image; }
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
    owned_.push_back(std::shared_ptr<void>(std::move(object)));
    return ref;
  }

  // Ends the boot now: writes the boot_end record and jumps back to the
  // runner, never returning into the caller (nor into the driver). Without a
  // runner waiting (a unit test), the end is only recorded and EndBoot returns.
  // Plain text arguments, so that no caller holds an owning temporary across
  // the jump. reason: "reset", "halt", "hang" (or "completed").
  void EndBoot(const char *reason, const char *resetType = "", std::optional<uint64_t> code = std::nullopt,
               const char *detail = "");
  bool Ended() const { return end_.has_value(); }
  const std::optional<BootEnd> &End() const { return end_; }
  // Where EndBoot jumps; set by the runner around the phases of a boot.
  sigjmp_buf *endJump = nullptr;
  // Records the boot_end record and the end without jumping (the runner's own ends).
  void RecordEnd(const BootEnd &end);

  // The platform whose firmware and machine the driver is using now.
  static Platform *Current();
  static void SetCurrent(Platform *platform);

 private:
  uint32_t boot_;
  VariableStore &store_;
  Trace &trace_;
  DriverImage *image_ = nullptr;
  FaultGuard *guard_ = nullptr;
  std::unique_ptr<Machine> machine_;
  std::unique_ptr<Firmware> firmware_;
  std::vector<std::unique_ptr<Module>> modules_;
  std::vector<std::shared_ptr<void>> owned_;
  std::optional<BootEnd> end_;
};

}  // namespace dxesim
