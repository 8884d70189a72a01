// The names of status values: warnings 0 to 5, errors by their low 63 bits 1 to 33.
#include "format/FormatConversions.h"

#define STATUS_NAME_SIZE 25

static const CHAR8 mWarningNames[][STATUS_NAME_SIZE] = {
    "Success",
    "Warning Unknown Glyph",
    "Warning Delete Failure",
    "Warning Write Failure",
    "Warning Buffer Too Small",
    "Warning Stale Data",
};

// Row n names the error whose low bits are n + 1.
static const CHAR8 mErrorNames[][STATUS_NAME_SIZE] = {
    "Load Error",
    "Invalid Parameter",
    "Unsupported",
    "Bad Buffer Size",
    "Buffer Too Small",
    "Not Ready",
    "Device Error",
    "Write Protected",
    "Out of Resources",
    "Volume Corrupt",
    "Volume Full",
    "No Media",
    "Media changed",
    "Not Found",
    "Access Denied",
    "No Response",
    "No mapping",
    "Time out",
    "Not started",
    "Already started",
    "Aborted",
    "ICMP Error",
    "TFTP Error",
    "Protocol Error",
    "Incompatible Version",
    "Security Violation",
    "CRC Error",
    "End of Media",
    "Reserved (29)",
    "Reserved (30)",
    "End of File",
    "Invalid Language",
    "Compromised Data",
};

#define WARNING_NAME_COUNT (sizeof(mWarningNames) / sizeof(mWarningNames[0]))
#define ERROR_NAME_COUNT   (sizeof(mErrorNames) / sizeof(mErrorNames[0]))
static_assert(WARNING_NAME_COUNT + ERROR_NAME_COUNT == 39, "39 status names");

const CHAR8 *StatusName(EFI_STATUS Status) {
  if (!EFI_ERROR(Status)) {
    return Status < WARNING_NAME_COUNT ? mWarningNames[Status] : nullptr;
  }
  UINT64 Code = Status & ~EFI_ERROR_BIT;
  return Code >= 1 && Code <= ERROR_NAME_COUNT ? mErrorNames[Code - 1] : nullptr;
}
