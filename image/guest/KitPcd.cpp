// The PCD layer. The firmware's PCD database does not define tokens 575 and
// 576, so the kit answers them itself and forwards every other token. The
// driver finds the PCD protocol with LocateProtocol, which returns the first
// interface installed; the firmware's came first, so the kit replaces that
// interface on the firmware's own handle with ReinstallProtocolInterface
// instead of installing a second one that would never be found.
#include "sim/trace/PlatformGuids.h"
#include "KitContext.h"
#include "KitLog.h"
#include "s3lib/PcdProtocol.h"

namespace {

// Room for the 40-byte handover message and more.
constexpr UINTN kCommBufferSize = 4096;

PCD_PROTOCOL mFirmwarePcd;
PCD_PROTOCOL mKitPcd;
UINT64 mPrivateDataValue;
UINT64 mCommBufferAddress;

void LogCall(const char *Operation, UINTN Token, UINT64 Value) {
  KitLogBegin("pcd");
  KitLogText(" op=");
  KitLogText(Operation);
  KitLogHex("token", Token);
  KitLogHex("value", Value);
  KitLogEnd();
}

UINT64 EFIAPI KitGet64(UINTN Token) {
  if (Token == PCD_TOKEN_S3_LIB_PRIVATE_DATA) {
    LogCall("get64", Token, mPrivateDataValue);
    return mPrivateDataValue;
  }
  if (Token == PCD_TOKEN_SMM_COMM_BUFFER) {
    LogCall("get64", Token, mCommBufferAddress);
    return mCommBufferAddress;
  }
  return mFirmwarePcd.Get64 != nullptr ? mFirmwarePcd.Get64(Token) : 0;
}

EFI_STATUS EFIAPI KitSet64(UINTN Token, UINT64 Value) {
  if (Token == PCD_TOKEN_S3_LIB_PRIVATE_DATA) {
    LogCall("set64", Token, Value);
    mPrivateDataValue = Value;
    return EFI_SUCCESS;
  }
  if (Token == PCD_TOKEN_SMM_COMM_BUFFER) {
    // Prepared by the platform; the library only reads it.
    LogCall("set64-refused", Token, Value);
    return EFI_WRITE_PROTECTED;
  }
  return mFirmwarePcd.Set64 != nullptr ? mFirmwarePcd.Set64(Token, Value) : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI KitPcdUnsupported(void) { return EFI_UNSUPPORTED; }

}  // namespace

extern "C" {

UINT64 KitPcdPrivateData(void) { return mPrivateDataValue; }

EFI_STATUS KitInstallPcdLayer(void) {
  void *Buffer = nullptr;
  EFI_STATUS Status = mKitBootServices->AllocatePool(EfiRuntimeServicesData, kCommBufferSize, &Buffer);
  if (EFI_ERROR(Status)) {
    KitSayHex("pcd comm-buffer-failed", "status", Status);
    return Status;
  }
  mCommBufferAddress = (UINT64)(UINTN)Buffer;

  EFI_HANDLE Handle = nullptr;
  UINTN HandleSize = sizeof(Handle);
  Status = ((KIT_LOCATE_HANDLE)mKitBootServices->LocateHandle)(ByProtocol, dxesim::MutableGuid(dxesim::kPcdProtocolGuid), nullptr,
                                                                &HandleSize, &Handle);
  PCD_PROTOCOL *Firmware = nullptr;
  if (!EFI_ERROR(Status)) {
    Status = ((KIT_HANDLE_PROTOCOL)mKitBootServices->HandleProtocol)(Handle, dxesim::MutableGuid(dxesim::kPcdProtocolGuid),
                                                                      (void **)&Firmware);
  }
  if (Firmware != nullptr) {
    mFirmwarePcd = *Firmware;
    mKitPcd = *Firmware;
  } else {
    // Without a firmware PCD database only the two tokens are answered.
    void **Slots = (void **)&mKitPcd;
    for (UINTN Slot = 0; Slot < sizeof(PCD_PROTOCOL) / sizeof(void *); Slot++) {
      Slots[Slot] = (void *)&KitPcdUnsupported;
    }
  }
  mKitPcd.Get64 = KitGet64;
  mKitPcd.Set64 = KitSet64;

  if (Firmware != nullptr) {
    Status = ((KIT_REINSTALL_PROTOCOL_INTERFACE)mKitBootServices->ReinstallProtocolInterface)(
        Handle, dxesim::MutableGuid(dxesim::kPcdProtocolGuid), Firmware, &mKitPcd);
  } else {
    Handle = nullptr;
    Status = mKitBootServices->InstallProtocolInterface(&Handle, dxesim::MutableGuid(dxesim::kPcdProtocolGuid), EFI_NATIVE_INTERFACE,
                                                        &mKitPcd);
  }
  KitLogBegin("pcd layer");
  KitLogHex("forwarding", Firmware != nullptr);
  KitLogHex("status", Status);
  KitLogHex("comm-buffer", mCommBufferAddress);
  KitLogEnd();
  return Status;
}
}
