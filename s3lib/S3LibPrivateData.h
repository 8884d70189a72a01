// Layouts shared with the other modules that carry the resume-script library
// and with the SMM handler: binding, byte for byte.
#ifndef S3_LIB_PRIVATE_DATA_H_
#define S3_LIB_PRIVATE_DATA_H_

#include "include/UefiServices.h"

// KivS3LibPrivateData: 16 bytes of runtime pool, created by the first module
// and published through PCD token 575.
typedef struct {
  UINT8 Locked;       // 1 once the DXE SMM Ready To Lock protocol is installed
  UINT8 Closed;       // 1 once the table has been handed to SMM
  UINT8 Reserved[6];  // never touched by the library
  UINT8 *Table;       // the resume-script table, set by the modules that build it
} KIV_S3_LIB_PRIVATE_DATA;

static_assert(offsetof(KIV_S3_LIB_PRIVATE_DATA, Locked) == 0, "Locked");
static_assert(offsetof(KIV_S3_LIB_PRIVATE_DATA, Closed) == 1, "Closed");
static_assert(offsetof(KIV_S3_LIB_PRIVATE_DATA, Table) == 8, "Table");
static_assert(sizeof(KIV_S3_LIB_PRIVATE_DATA) == 16, "KivS3LibPrivateData is 16 bytes");

// The few fields of the resume-script table that the library reads and
// writes; the rest belongs to the modules that build it. Offsets from the
// table's start.
#define S3_TABLE_SIGNATURE_OFFSET       0
#define S3_TABLE_BOUNDARY_OFFSET_OFFSET 32
#define S3_TABLE_END_OFFSET_OFFSET      40

#define S3_TABLE_SIGNATURE       0x5433534BU  // "KS3T" in memory order
#define S3_TABLE_BOUNDARY_MARKER 0x01558844U
#define S3_TABLE_END_MARKER      0xFFFFU

// CheckS3Table results.
#define S3_TABLE_VALID   0U
#define S3_TABLE_INVALID 7U

#endif  // S3_LIB_PRIVATE_DATA_H_
