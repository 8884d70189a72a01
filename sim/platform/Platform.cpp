/*
 * Keeps the state of one boot: the parties it owns, the thread's current platform and how the boot
 * ended. EndBoot and EndByDriver each build a BootEnd, store it through RecordEnd and then jump to
 * endJump, or return when that is null. WriteEndRecord later turns the stored end into a trace
 * record. BeginBoot drops the parties and the end, so that the same object can serve another boot.
 */
#include "sim/platform/Platform.h"

#include <cstdio>

namespace dxesim {

namespace {
thread_local Platform *gCurrent = nullptr;
}

Platform *Platform::Current() { return gCurrent; }
void Platform::SetCurrent(Platform *platform) { gCurrent = platform; }

Platform::Platform(uint32_t boot, VariableStore &store, Trace &trace) : boot_(boot), store_(store), trace_(trace) {}

Platform::~Platform() { ReleaseParties(); }

void Platform::ReleaseParties() {
  // Modules go while the adopted objects still exist. A second call finds both lists empty, so a
  // derived destructor may call this before ~Platform does.
  modules_.clear();
  owned_.clear();
  if (gCurrent == this) gCurrent = nullptr;
}

void Platform::BeginBoot(uint32_t boot) {
  ReleaseParties();
  boot_ = boot;
  image_ = nullptr;
  guard_ = nullptr;
  // RecordEnd ignores an end when one is already kept, so a leftover would block the new boot's
  // own.
  end_.reset();
  endJump = nullptr;
}

void Platform::AddModule(std::unique_ptr<Module> module) { modules_.push_back(std::move(module)); }

Module *Platform::FindModule(const std::string &name) const {
  for (const auto &module : modules_) {
    if (name == module->Name()) return module.get();
  }
  return nullptr;
}

void Platform::RecordEnd(const BootEnd &end) {
  if (end_) return;
  end_ = end;
  // Read now, so that the record carries the time of the end and not of its later writing.
  endTsc_ = Tsc();
}

void Platform::WriteEndRecord() {
  if (!end_) return;
  const BootEnd &end = *end_;
  RecordBuilder record = trace_.Add("boot_end");
  record.Str("reason", std::string(EndReasonName(end.reason)));
  if (!end.resetType.empty()) record.Str("reset_type", end.resetType);
  if (end.code) record.Hex("code", *end.code);
  if (!end.detail.empty()) record.Str("detail", end.detail);
  if (end.crash) {
    if (!end.crash->signal.empty()) record.Str("signal", end.crash->signal);
    if (!end.crash->service.empty()) record.Str("service", end.crash->service);
    if (end.crash->imageOffset) record.Hex("image_offset", *end.crash->imageOffset);
    if (!end.crash->instruction.empty()) record.Str("instruction", end.crash->instruction);
    if (end.crash->address) record.Hex("address", *end.crash->address);
    if (!end.crash->function.empty()) record.Str("function", end.crash->function);
  }
  record.Hex("tsc", endTsc_);
}

void Platform::EndBoot(EndReason reason, const char *resetType, std::optional<uint64_t> code, const char *detail) {
  if (end_) return;
  {
    // The block destroys the strings of end before siglongjmp, which runs no destructors.
    BootEnd end;
    end.reason = reason;
    end.resetType = resetType;
    end.code = code;
    end.detail = detail;
    RecordEnd(end);
  }
  if (endJump != nullptr) siglongjmp(*endJump, 1);
}

void Platform::EndByDriver(const char *service, uintptr_t callSite, uint64_t address, const char *what) {
  if (end_) return;
  {
    BootEnd end;
    end.reason = EndReason::Exception;
    DriverCrash crash;
    crash.service = service;
    crash.address = address;
    std::string where;
    if (image_ != nullptr) {
      crash.imageOffset = image_->CodeOffsetOf(callSite);
      crash.function = image_->SymbolAt(callSite);
    }
    // Just large enough: the 15 characters of "image offset 0x", up to 16 digits and the NUL make
    // 32.
    char number[32];
    if (!crash.function.empty()) {
      where = crash.function;
    } else if (crash.imageOffset) {
      std::snprintf(number, sizeof number, "image offset 0x%llx", static_cast<unsigned long long>(*crash.imageOffset));
      where = number;
    } else {
      std::snprintf(number, sizeof number, "0x%llx", static_cast<unsigned long long>(callSite));
      where = number;
    }
    end.detail = std::string("the driver ") + what + " (called from " + where + ")";
    end.crash = std::move(crash);
    RecordEnd(end);
  }
  if (endJump != nullptr) siglongjmp(*endJump, 1);
}

}  // namespace dxesim
