// Unaligned little-endian field access and byte copies.
//
// The setup records and the shared layouts are byte-packed: a dword may start
// at any offset. Fields are assembled byte by byte, never read through a cast
// of a misaligned pointer.
#ifndef BYTE_ACCESS_H_
#define BYTE_ACCESS_H_

#include "include/UefiBaseTypes.h"

static inline UINT16 ReadUnaligned16(const void *Address) {
  const UINT8 *Bytes = (const UINT8 *)Address;
  return (UINT16)(Bytes[0] | (Bytes[1] << 8));
}

static inline UINT32 ReadUnaligned32(const void *Address) {
  const UINT8 *Bytes = (const UINT8 *)Address;
  return (UINT32)Bytes[0] | ((UINT32)Bytes[1] << 8) | ((UINT32)Bytes[2] << 16) | ((UINT32)Bytes[3] << 24);
}

static inline UINT64 ReadUnaligned64(const void *Address) {
  const UINT8 *Bytes = (const UINT8 *)Address;
  return (UINT64)ReadUnaligned32(Bytes) | ((UINT64)ReadUnaligned32(Bytes + 4) << 32);
}

static inline void WriteUnaligned16(void *Address, UINT16 Value) {
  UINT8 *Bytes = (UINT8 *)Address;
  Bytes[0] = (UINT8)Value;
  Bytes[1] = (UINT8)(Value >> 8);
}

static inline void WriteUnaligned32(void *Address, UINT32 Value) {
  UINT8 *Bytes = (UINT8 *)Address;
  for (int Index = 0; Index < 4; Index++) {
    Bytes[Index] = (UINT8)(Value >> (8 * Index));
  }
}

static inline void WriteUnaligned64(void *Address, UINT64 Value) {
  WriteUnaligned32(Address, (UINT32)Value);
  WriteUnaligned32((UINT8 *)Address + 4, (UINT32)(Value >> 32));
}

// Overlap-safe byte copy (copies backwards when the destination lies above the source).
static inline void CopyBytes(void *Destination, const void *Source, UINTN Length) {
  UINT8 *To = (UINT8 *)Destination;
  const UINT8 *From = (const UINT8 *)Source;
  if (To == From || Length == 0) {
    return;
  }
  if (To < From) {
    for (UINTN Index = 0; Index < Length; Index++) {
      To[Index] = From[Index];
    }
  } else {
    for (UINTN Index = Length; Index > 0; Index--) {
      To[Index - 1] = From[Index - 1];
    }
  }
}

static inline void SetBytes(void *Destination, UINT8 Value, UINTN Length) {
  UINT8 *To = (UINT8 *)Destination;
  for (UINTN Index = 0; Index < Length; Index++) {
    To[Index] = Value;
  }
}

static inline bool GuidEquals(const EFI_GUID *A, const EFI_GUID *B) {
  const UINT8 *Left = (const UINT8 *)A;
  const UINT8 *Right = (const UINT8 *)B;
  for (int Index = 0; Index < 16; Index++) {
    if (Left[Index] != Right[Index]) {
      return false;
    }
  }
  return true;
}

#endif  // BYTE_ACCESS_H_
