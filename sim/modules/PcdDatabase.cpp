#include "sim/modules/PcdDatabase.h"

#include <cstring>

#include "sim/firmware/Firmware.h"
#include "sim/platform/ModelEntry.h"
#include "sim/platform/Platform.h"
#include "sim/platform/ScenarioReader.h"
#include "sim/trace/PlatformGuids.h"

namespace dxesim {
namespace {

// Both pointers are dereferenced unchecked: a platform must be current and must hold this module.
PcdDatabase &Current() { return *PcdDatabase::In(*Platform::Current()); }

UINT64 MODEL_ENTRY PcdGet64(UINTN token) {
  uint64_t value = Current().Get(token);
  Platform::Current()->Log().Add("pcd").Name("op", "Get64").Uint("token", token).Hex("value", value);
  return value;
}

EFI_STATUS MODEL_ENTRY PcdSet64(UINTN token, UINT64 value) {
  Current().Set(token, value);
  Platform::Current()->Log().Add("pcd").Name("op", "Set64").Uint("token", token).Hex("value", value);
  return EFI_SUCCESS;
}

}  // namespace

PcdDatabase::PcdDatabase(const PcdDatabaseConfig &config) : config_(config) {
  protocol_.Get64 = PcdGet64;
  protocol_.Set64 = PcdSet64;
  commBuffer_.fill(kCommBufferFill);
  // Either token may hold the address of a member, so the object must stay where it was
  // constructed; a copy would publish the first object's addresses.
  tokens_[kPcdS3LibPrivateDataToken] =
      config.otherModuleCreated ? reinterpret_cast<uint64_t>(&otherData_) : config.token575;
  tokens_[kPcdSmmCommBufferToken] =
      config.preparedBuffer ? reinterpret_cast<uint64_t>(commBuffer_.data()) : config.token576;
}

void PcdDatabase::BeforeEntry(Platform &platform) {
  // Without the protocol the module is still registered, so In, Get and Owns keep working for the
  // other modules.
  if (!config_.installed) return;
  EFI_HANDLE handle = nullptr;
  platform.Fw().InstallProtocolInterface(&handle, &dxesim::kPcdProtocolGuid, EFI_NATIVE_INTERFACE, &protocol_);
}

uint64_t PcdDatabase::Get(uint64_t token) const {
  auto found = tokens_.find(token);
  // An unknown token reads as 0, just like one that was set to 0.
  return found == tokens_.end() ? 0 : found->second;
}

bool PcdDatabase::Owns(const void *address, size_t size) const {
  auto within = [&](const void *base, size_t length) {
    auto *p = static_cast<const uint8_t *>(address);
    auto *b = static_cast<const uint8_t *>(base);
    // Size is compared before the subtraction so that length - size cannot wrap. For the 64-byte
    // buffer and size 40, offsets 0 to 24 pass and 25 fails.
    return p >= b && size <= length && p - b <= static_cast<ptrdiff_t>(length - size);
  };
  return within(commBuffer_.data(), commBuffer_.size()) ||
         (config_.otherModuleCreated && within(&otherData_, sizeof(otherData_)));
}

PcdDatabase *PcdDatabase::In(Platform &platform) { return dynamic_cast<PcdDatabase *>(platform.FindModule(kName)); }

Installer ParsePcdDatabase(const nlohmann::json *section, const std::string &path) {
  PcdDatabaseConfig config;
  if (section != nullptr) {
    SectionReader reader(*section, path);
    config.installed = reader.Bool("installed", true);
    if (const nlohmann::json *token = reader.Get("token_575")) {
      if (token->is_string() && token->get<std::string>() == "other_module") {
        config.otherModuleCreated = true;
      } else {
        config.token575 = ReadNumber(*token, reader.PathOf("token_575"));
      }
    }
    if (const nlohmann::json *token = reader.Get("token_576")) {
      if (!(token->is_string() && token->get<std::string>() == "prepared")) {
        config.preparedBuffer = false;
        config.token576 = ReadNumber(*token, reader.PathOf("token_576"));
      }
    }
    reader.Finish();
  }
  return [config](Platform &platform) { platform.AddModule(std::make_unique<PcdDatabase>(config)); };
}

}  // namespace dxesim
