// The bodies of the two setup variables. Both are byte-packed little-endian
// records whose multi-byte fields may start at any offset; fields are read and
// written with the accessors of ByteAccess.h.
#ifndef SETUP_RECORDS_H_
#define SETUP_RECORDS_H_

#include "include/UefiBaseTypes.h"

#define PLATFORM_SETUP_RECORD_SIZE 4026U
#define SETUP_SSP_RECORD_SIZE      1668U

// Body of the platform variable "Setup".
typedef struct {
  UINT8 Bytes[PLATFORM_SETUP_RECORD_SIZE];
} PLATFORM_SETUP_RECORD;

// Body of the vendor mirror variable "KivSetupSSP".
typedef struct {
  UINT8 Bytes[SETUP_SSP_RECORD_SIZE];
} SETUP_SSP_RECORD;

static_assert(sizeof(PLATFORM_SETUP_RECORD) == 4026, "Setup is 4,026 bytes");
static_assert(sizeof(SETUP_SSP_RECORD) == 1668, "KivSetupSSP is 1,668 bytes");
static_assert(alignof(PLATFORM_SETUP_RECORD) == 1 && alignof(SETUP_SSP_RECORD) == 1, "byte-packed");

// Attributes with which the mirror is always written back.
#define SETUP_SSP_ATTRIBUTES 7U

#endif  // SETUP_RECORDS_H_
