#include "sim/modules/SmmCommunicationHandler.h"

#include <cstring>

#include "sim/firmware/Firmware.h"
#include "sim/modules/PcdDatabase.h"
#include "sim/modules/S3TableBuilder.h"
#include "sim/platform/PassedPointers.h"
#include "sim/platform/Platform.h"
#include "sim/platform/ScenarioReader.h"
#include "sim/trace/PlatformGuids.h"
#include "sim/trace/Text.h"

namespace dxesim {
namespace {

// The GUID at the start of a message, which may sit at any alignment.
std::string GuidText(const uint8_t *bytes) {
  EFI_GUID guid;
  std::memcpy(&guid, bytes, sizeof(guid));
  return GuidString(guid);
}

template <typename T>
T Read(const uint8_t *at) {
  // Going through a local copy permits unaligned addresses, such as a table plus an arbitrary end
  // offset.
  T value;
  std::memcpy(&value, at, sizeof(T));
  return value;
}

// Memory the handler may read: a live pool block from its start, a block of
// the PCD database, or the inside of the table while it lives.
bool Readable(Platform &platform, const void *address, size_t size) {
  if (address == nullptr) return false;
  if (platform.Fw().IsPool(address)) return true;
  PcdDatabase *pcd = PcdDatabase::In(platform);
  if (pcd != nullptr && pcd->Owns(address, size)) return true;
  S3TableBuilder *builder = S3TableBuilder::In(platform);
  return builder != nullptr && builder->Owns(platform, address, size);
}

EFI_STATUS EFIAPI Communicate(const EFI_SMM_COMMUNICATION_PROTOCOL *self, void *buffer, UINTN *size) {
  const auto site = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  Platform &platform = *Platform::Current();
  RecordBuilder record = platform.Log().Add("smm_communicate");
  record.Hex("this", reinterpret_cast<uint64_t>(self)).Hex("buffer", reinterpret_cast<uint64_t>(buffer));
  if (size == nullptr) {
    record.Str("error", "no size");
    return EFI_INVALID_PARAMETER;
  }
  if (!PassedReadable(platform, "Communicate", site, "a size pointer", size, sizeof *size)) {
    return EFI_INVALID_PARAMETER;
  }
  record.Uint("size", *size);
  if (buffer == nullptr || *size < sizeof(S3_TABLE_HANDOVER_BUFFER)) {
    record.Str("error", "buffer too small for the handover message");
    return EFI_INVALID_PARAMETER;
  }
  if (!PassedReadable(platform, "Communicate", site, "a buffer pointer", buffer, sizeof(S3_TABLE_HANDOVER_BUFFER))) {
    return EFI_INVALID_PARAMETER;
  }
  const auto *bytes = static_cast<const uint8_t *>(buffer);
  const uint8_t *message = bytes + offsetof(S3_TABLE_HANDOVER_BUFFER, Message);
  uint64_t privateData = Read<uint64_t>(message + offsetof(S3_TABLE_HANDOVER, PrivateData));
  record.Str("header_guid", GuidText(bytes))
      .Uint("message_length", Read<uint64_t>(bytes + offsetof(S3_TABLE_HANDOVER_BUFFER, MessageLength)))
      .Uint("request", Read<uint32_t>(message + offsetof(S3_TABLE_HANDOVER, Request)))
      .Hex("reserved", Read<uint32_t>(message + offsetof(S3_TABLE_HANDOVER, Reserved)))
      .Hex("private_data", privateData);

  // What the handler takes from the table during the call.
  auto *data = reinterpret_cast<const KIV_S3_LIB_PRIVATE_DATA *>(privateData);
  if (!Readable(platform, data, sizeof(*data))) {
    record.Str("error", "private data not readable");
    return EFI_SUCCESS;
  }
  const uint8_t *table = data->Table;
  record.Hex("table", reinterpret_cast<uint64_t>(table)).Uint("locked", data->Locked).Uint("closed", data->Closed);
  if (!Readable(platform, table, S3_TABLE_END_OFFSET_OFFSET + 8)) {
    record.Str("error", "table not readable");
    return EFI_SUCCESS;
  }
  uint64_t endOffset = Read<uint64_t>(table + S3_TABLE_END_OFFSET_OFFSET);
  record.Hex("table_signature", Read<uint32_t>(table + S3_TABLE_SIGNATURE_OFFSET)).Hex("end_offset", endOffset);
  if (Readable(platform, table + endOffset, 2)) record.Hex("end_marker", Read<uint16_t>(table + endOffset));
  return EFI_SUCCESS;
}

}  // namespace

void SmmCommunicationModule::BeforeEntry(Platform &platform) {
  // The module is registered either way; without the protocol, the driver's lookup finds nothing
  // from here.
  if (!installed_) return;
  protocol_.Communicate = Communicate;
  EFI_HANDLE handle = nullptr;
  platform.Fw().InstallProtocolInterface(&handle, &dxesim::kSmmCommunicationProtocolGuid, EFI_NATIVE_INTERFACE,
                                         &protocol_);
}

Installer ParseSmmCommunication(const nlohmann::json *section, const std::string &path) {
  bool installed = true;
  if (section != nullptr) {
    SectionReader reader(*section, path);
    installed = reader.Bool("installed", true);
    reader.Finish();
  }
  return [installed](Platform &platform) {
    platform.AddModule(std::make_unique<SmmCommunicationModule>(installed));
  };
}

}  // namespace dxesim
