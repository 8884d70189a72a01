// Another firmware module of the platform: it acts at named points of a boot.
// Hooks are called in the order the modules were added (the order of
// sim/runner/ModuleRegistry.cpp). A hook that calls into the firmware may not return:
// the boot can end inside it (a reset in a notify function), so keep no
// owning locals (strings, vectors) alive across such a call.
#pragma once

namespace dxesim {

class Platform;

class Module {
 public:
  virtual ~Module() = default;
  virtual const char *Name() const = 0;
  // Before the driver's image is entered: install earlier modules' protocols,
  // set image variables (platform.Image()), preset machine state.
  virtual void BeforeEntry(Platform &) {}
  // After the entry point has returned to the firmware.
  virtual void AfterEntry(Platform &) {}
  // Late in the boot, after every module's AfterEntry (Ready To Boot and the like).
  virtual void EndOfBoot(Platform &) {}
  // After the boot ended, whatever the reason (not called back into the
  // driver): summaries for the trace, which come before its boot_end. The
  // image is still loaded.
  virtual void AfterBoot(Platform &) {}
};

}  // namespace dxesim
