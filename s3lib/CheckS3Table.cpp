// The two checks a resume-script table must pass before it is closed.
#include "include/ByteAccess.h"
#include "debug_print/DebugPrint.h"
#include "halt/HaltCode.h"
#include "s3lib/S3Lib.h"
#include "s3lib/S3LibHaltSites.h"
#include "s3lib/S3LibMessages.h"
#include "s3lib/S3LibState.h"

namespace {

// Read afresh on every call: a debugger may correct the table while a halt waits.
UINT32 TableSignature(const UINT8 *Table) { return ReadUnaligned32(Table + S3_TABLE_SIGNATURE_OFFSET); }

UINT32 TableBoundaryMarker(const UINT8 *Table) {
  UINT64 BoundaryOffset = ReadUnaligned64(Table + S3_TABLE_BOUNDARY_OFFSET_OFFSET);
  return ReadUnaligned32(Table + BoundaryOffset);
}

}  // namespace

UINT32 CheckS3Table(void) {
  const UINT8 *Table = mKivS3LibPrivateData->Table;

  if (TableSignature(Table) != S3_TABLE_SIGNATURE) {
    HaltWithCode(HALT_S3_TABLE_SIGNATURE);
    if (TableSignature(Table) != S3_TABLE_SIGNATURE) {
      DebugPrint(DEBUG_LEVEL_S3LIB, MSG_S3_SIGNATURE_FAIL);
      return S3_TABLE_INVALID;
    }
  }
  if (TableBoundaryMarker(Table) != S3_TABLE_BOUNDARY_MARKER) {
    HaltWithCode(HALT_S3_TABLE_BOUNDARY);
    if (TableBoundaryMarker(Table) != S3_TABLE_BOUNDARY_MARKER) {
      DebugPrint(DEBUG_LEVEL_S3LIB, MSG_S3_BOUNDARY_FAIL);
      return S3_TABLE_INVALID;
    }
  }
  return S3_TABLE_VALID;
}
