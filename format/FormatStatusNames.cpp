// The names of status values: warnings 0 to 5, errors by their low 63 bits 1 to 33.
#include "format/FormatConversions.h"

// Maps a status value to its name by computing the row instead of searching. This works only while
// the table holds the six warnings and then the errors without a gap, which the compile-time
// checks enforce. StatusName returns null for a value outside both runs, and ConvertStatus then
// prints it in hexadecimal.
#define STATUS_NAME_SIZE 25

struct STATUS_NAME_ROW {
  EFI_STATUS Code;
  // Room for the longest name, "Warning Buffer Too Small", with 24 characters and the NUL; a
  // longer one does not compile.
  CHAR8 Name[STATUS_NAME_SIZE];
};

// The warnings first, then the errors, each run in the order of its codes.
static constexpr STATUS_NAME_ROW mStatusNames[] = {
    {EFI_SUCCESS, "Success"},
    {EFI_WARN_UNKNOWN_GLYPH, "Warning Unknown Glyph"},
    {EFI_WARN_DELETE_FAILURE, "Warning Delete Failure"},
    {EFI_WARN_WRITE_FAILURE, "Warning Write Failure"},
    {EFI_WARN_BUFFER_TOO_SMALL, "Warning Buffer Too Small"},
    {EFI_WARN_STALE_DATA, "Warning Stale Data"},
    {ENCODE_ERROR(1), "Load Error"},
    {ENCODE_ERROR(2), "Invalid Parameter"},
    {ENCODE_ERROR(3), "Unsupported"},
    {ENCODE_ERROR(4), "Bad Buffer Size"},
    {ENCODE_ERROR(5), "Buffer Too Small"},
    {ENCODE_ERROR(6), "Not Ready"},
    {ENCODE_ERROR(7), "Device Error"},
    {ENCODE_ERROR(8), "Write Protected"},
    {ENCODE_ERROR(9), "Out of Resources"},
    {ENCODE_ERROR(10), "Volume Corrupt"},
    {ENCODE_ERROR(11), "Volume Full"},
    {ENCODE_ERROR(12), "No Media"},
    {ENCODE_ERROR(13), "Media changed"},
    {ENCODE_ERROR(14), "Not Found"},
    {ENCODE_ERROR(15), "Access Denied"},
    {ENCODE_ERROR(16), "No Response"},
    {ENCODE_ERROR(17), "No mapping"},
    {ENCODE_ERROR(18), "Time out"},
    {ENCODE_ERROR(19), "Not started"},
    {ENCODE_ERROR(20), "Already started"},
    {ENCODE_ERROR(21), "Aborted"},
    {ENCODE_ERROR(22), "ICMP Error"},
    {ENCODE_ERROR(23), "TFTP Error"},
    {ENCODE_ERROR(24), "Protocol Error"},
    {ENCODE_ERROR(25), "Incompatible Version"},
    {ENCODE_ERROR(26), "Security Violation"},
    {ENCODE_ERROR(27), "CRC Error"},
    {ENCODE_ERROR(28), "End of Media"},
    {ENCODE_ERROR(29), "Reserved (29)"},
    {ENCODE_ERROR(30), "Reserved (30)"},
    {ENCODE_ERROR(31), "End of File"},
    {ENCODE_ERROR(32), "Invalid Language"},
    {ENCODE_ERROR(33), "Compromised Data"},
};

#define STATUS_NAME_COUNT (sizeof(mStatusNames) / sizeof(mStatusNames[0]))
#define WARNING_NAME_COUNT 6U
#define ERROR_NAME_COUNT   (STATUS_NAME_COUNT - WARNING_NAME_COUNT)
// The order check covers only the rows present, so a row dropped from the end is caught here.
static_assert(STATUS_NAME_COUNT == 39, "39 status names");

// A status's row is found by its code: the rows must run without gaps.
static constexpr bool RowsRunInOrder() {
  for (UINTN Index = 0; Index < STATUS_NAME_COUNT; Index++) {
    // Row 5 expects warning 5, row 6 error 1 and row 38 error 33.
    const EFI_STATUS Expected =
        Index < WARNING_NAME_COUNT ? (EFI_STATUS)Index : ENCODE_ERROR(Index - WARNING_NAME_COUNT + 1);
    if (mStatusNames[Index].Code != Expected) {
      return false;
    }
  }
  return true;
}
static_assert(RowsRunInOrder(), "status name rows: warnings 0 to 5, then errors 1 to 33");

const CHAR8 *StatusName(EFI_STATUS Status) {
  if (!EFI_ERROR(Status)) {
    // Warnings are their own row index; 6 and above have no name.
    return Status < WARNING_NAME_COUNT ? mStatusNames[Status].Name : nullptr;
  }
  UINT64 Code = Status & ~EFI_ERROR_BIT;
  // Error 14 is row 6 + 14 - 1 = 19, "Not Found". Code 0 with the error bit set must be refused,
  // since it would land on row 5, the last warning.
  return Code >= 1 && Code <= ERROR_NAME_COUNT ? mStatusNames[WARNING_NAME_COUNT + Code - 1].Name : nullptr;
}
