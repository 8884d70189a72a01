#include "sim/platform/Platform.h"

namespace dxesim {

namespace {
thread_local Platform *gCurrent = nullptr;
}

Platform *Platform::Current() { return gCurrent; }
void Platform::SetCurrent(Platform *platform) { gCurrent = platform; }

Platform::Platform(uint32_t boot, VariableStore &store, Trace &trace) : boot_(boot), store_(store), trace_(trace) {}

Platform::~Platform() { ReleaseParties(); }

void Platform::ReleaseParties() {
  modules_.clear();
  owned_.clear();
  if (gCurrent == this) gCurrent = nullptr;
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
  RecordBuilder record = trace_.Add("boot_end");
  record.Str("reason", std::string(EndReasonName(end.reason)));
  if (!end.resetType.empty()) record.Str("reset_type", end.resetType);
  if (end.code) record.Hex("code", *end.code);
  if (!end.detail.empty()) record.Str("detail", end.detail);
  if (end.crash) {
    record.Str("signal", end.crash->signal).Hex("image_offset", end.crash->imageOffset);
    if (!end.crash->instruction.empty()) record.Str("instruction", end.crash->instruction);
    if (end.crash->address) record.Hex("address", *end.crash->address);
    if (!end.crash->function.empty()) record.Str("function", end.crash->function);
  }
  record.Hex("tsc", Tsc());
}

void Platform::EndBoot(EndReason reason, const char *resetType, std::optional<uint64_t> code, const char *detail) {
  if (end_) return;
  {
    BootEnd end;
    end.reason = reason;
    end.resetType = resetType;
    end.code = code;
    end.detail = detail;
    RecordEnd(end);
  }
  if (endJump != nullptr) siglongjmp(*endJump, 1);
}

}  // namespace dxesim
