// Base types of the UEFI x86-64 binding, written for a freestanding build.
//
// The driver is compiled twice: for the PE32+ image (LLP64, `long` is 32 bits)
// and for the host (LP64). Every width is therefore spelled explicitly; `long`
// never appears in a layout.
#ifndef UEFI_BASE_TYPES_H_
#define UEFI_BASE_TYPES_H_

#include <stddef.h>
#include <stdint.h>

typedef unsigned char      UINT8;
typedef signed char        INT8;
typedef unsigned short     UINT16;
typedef signed short       INT16;
typedef unsigned int       UINT32;
typedef signed int         INT32;
typedef unsigned long long UINT64;
typedef signed long long   INT64;
typedef UINT64             UINTN;
typedef INT64              INTN;
typedef UINT8              BOOLEAN;
typedef char               CHAR8;
typedef char16_t           CHAR16;
typedef void               VOID;

static_assert(sizeof(void *) == 8, "the driver is built for x86-64 only");
static_assert(sizeof(UINT64) == 8 && sizeof(UINT32) == 4 && sizeof(UINT16) == 2, "fixed widths");

#define TRUE  ((BOOLEAN)1)
#define FALSE ((BOOLEAN)0)

// Every function that firmware or another module calls, and every service the
// driver calls, uses the Microsoft x64 convention in both builds.
#define EFIAPI __attribute__((ms_abi))

typedef UINTN EFI_STATUS;
typedef void *EFI_HANDLE;
typedef void *EFI_EVENT;
typedef UINTN EFI_TPL;
typedef UINT64 EFI_PHYSICAL_ADDRESS;

typedef struct {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8  Data4[8];
} EFI_GUID;
static_assert(sizeof(EFI_GUID) == 16, "EFI_GUID is 16 bytes");

#define EFI_ERROR_BIT 0x8000000000000000ULL
#define ENCODE_ERROR(Code) ((EFI_STATUS)(EFI_ERROR_BIT | (Code)))

#define EFI_SUCCESS              ((EFI_STATUS)0)
#define EFI_LOAD_ERROR           ENCODE_ERROR(1)
#define EFI_INVALID_PARAMETER    ENCODE_ERROR(2)
#define EFI_UNSUPPORTED          ENCODE_ERROR(3)
#define EFI_BAD_BUFFER_SIZE      ENCODE_ERROR(4)
#define EFI_BUFFER_TOO_SMALL     ENCODE_ERROR(5)
#define EFI_NOT_READY            ENCODE_ERROR(6)
#define EFI_DEVICE_ERROR         ENCODE_ERROR(7)
#define EFI_WRITE_PROTECTED      ENCODE_ERROR(8)
#define EFI_OUT_OF_RESOURCES     ENCODE_ERROR(9)
#define EFI_NOT_FOUND            ENCODE_ERROR(14)
#define EFI_ACCESS_DENIED        ENCODE_ERROR(15)
#define EFI_ALREADY_STARTED      ENCODE_ERROR(20)
#define EFI_SECURITY_VIOLATION   ENCODE_ERROR(26)

#define EFI_WARN_UNKNOWN_GLYPH    ((EFI_STATUS)1)
#define EFI_WARN_DELETE_FAILURE   ((EFI_STATUS)2)
#define EFI_WARN_WRITE_FAILURE    ((EFI_STATUS)3)
#define EFI_WARN_BUFFER_TOO_SMALL ((EFI_STATUS)4)
#define EFI_WARN_STALE_DATA       ((EFI_STATUS)5)

// An error has the top bit set; a non-zero value without it is a warning.
static inline constexpr bool EFI_ERROR(EFI_STATUS Status) { return (Status & EFI_ERROR_BIT) != 0; }

#endif  // UEFI_BASE_TYPES_H_
