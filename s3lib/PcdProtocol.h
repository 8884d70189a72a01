// The platform's PCD protocol, as the platform lays it out: a table of entry
// points that take no interface pointer. The library calls only Get64 and
// Set64; every other member is an untyped slot that keeps the offsets exact.
#ifndef PCD_PROTOCOL_H_
#define PCD_PROTOCOL_H_

#include "include/UefiServices.h"

typedef UINT64(EFIAPI *PCD_PROTOCOL_GET64)(UINTN TokenNumber);
typedef EFI_STATUS(EFIAPI *PCD_PROTOCOL_SET64)(UINTN TokenNumber, UINT64 Value);

typedef struct {
  EFI_UNUSED_SERVICE SetSku;
  EFI_UNUSED_SERVICE Get8;
  EFI_UNUSED_SERVICE Get16;
  EFI_UNUSED_SERVICE Get32;
  PCD_PROTOCOL_GET64 Get64;
  EFI_UNUSED_SERVICE GetPtr;
  EFI_UNUSED_SERVICE GetBool;
  EFI_UNUSED_SERVICE GetSize;
  EFI_UNUSED_SERVICE Get8Ex;
  EFI_UNUSED_SERVICE Get16Ex;
  EFI_UNUSED_SERVICE Get32Ex;
  EFI_UNUSED_SERVICE Get64Ex;
  EFI_UNUSED_SERVICE GetPtrEx;
  EFI_UNUSED_SERVICE GetBoolEx;
  EFI_UNUSED_SERVICE GetSizeEx;
  EFI_UNUSED_SERVICE Set8;
  EFI_UNUSED_SERVICE Set16;
  EFI_UNUSED_SERVICE Set32;
  PCD_PROTOCOL_SET64 Set64;
  EFI_UNUSED_SERVICE SetPtr;
  EFI_UNUSED_SERVICE SetBool;
  EFI_UNUSED_SERVICE Set8Ex;
  EFI_UNUSED_SERVICE Set16Ex;
  EFI_UNUSED_SERVICE Set32Ex;
  EFI_UNUSED_SERVICE Set64Ex;
  EFI_UNUSED_SERVICE SetPtrEx;
  EFI_UNUSED_SERVICE SetBoolEx;
  EFI_UNUSED_SERVICE CallbackOnSet;
  EFI_UNUSED_SERVICE CancelCallback;
  EFI_UNUSED_SERVICE GetNextToken;
  EFI_UNUSED_SERVICE GetNextTokenSpace;
} PCD_PROTOCOL;

static_assert(offsetof(PCD_PROTOCOL, Get64) == 0x20, "Get64");
static_assert(offsetof(PCD_PROTOCOL, Set64) == 0x90, "Set64");

// Tokens of the platform's PCD database that the library uses.
#define PCD_TOKEN_S3_LIB_PRIVATE_DATA 575  // address of KivS3LibPrivateData, 0 until created
#define PCD_TOKEN_SMM_COMM_BUFFER     576  // address of the SMM communication buffer

#endif  // PCD_PROTOCOL_H_
