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

// How a boot ended: reason "reset", "halt", "completed" or "hang"; with the
// reset type ("cold", "warm", "shutdown", "platform_specific") for a reset and
// the halt code for a halt.
struct BootEnd {
  std::string reason;
  std::string resetType;
  std::optional<uint64_t> code;
  std::string detail;  // what ended it ("ResetSystem", "port 0xcf9", ...)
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
  std::jmp_buf *endJump = nullptr;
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
  std::unique_ptr<Machine> machine_;
  std::unique_ptr<Firmware> firmware_;
  std::vector<std::unique_ptr<Module>> modules_;
  std::vector<std::shared_ptr<void>> owned_;
  std::optional<BootEnd> end_;
};

}  // namespace dxesim
