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

// Native-order loads and stores of 2, 4 and 8 bytes at any address, for the
// word-wide copies below. The compiler turns each into one move.
static inline UINT16 LoadBytes16(const void *Address) {
  UINT16 Value;
  __builtin_memcpy(&Value, Address, sizeof(Value));
  return Value;
}
static inline UINT32 LoadBytes32(const void *Address) {
  UINT32 Value;
  __builtin_memcpy(&Value, Address, sizeof(Value));
  return Value;
}
static inline UINT64 LoadBytes64(const void *Address) {
  UINT64 Value;
  __builtin_memcpy(&Value, Address, sizeof(Value));
  return Value;
}
static inline void StoreBytes16(void *Address, UINT16 Value) { __builtin_memcpy(Address, &Value, sizeof(Value)); }
static inline void StoreBytes32(void *Address, UINT32 Value) { __builtin_memcpy(Address, &Value, sizeof(Value)); }
static inline void StoreBytes64(void *Address, UINT64 Value) { __builtin_memcpy(Address, &Value, sizeof(Value)); }

// Copies Length bytes between buffers that do not overlap, eight at a time.
// A run of 8 to 32 bytes is two or four words, the later ones overlapping
// the earlier; a longer run goes four words a step (a variable's 4 KB) and
// ends with the four words that end it. A run shorter than eight is two
// overlapping halves. Nothing outside the Length bytes is read or written.
static inline void CopyWords(void *Destination, const void *Source, UINTN Length) {
  UINT8 *To = (UINT8 *)Destination;
  const UINT8 *From = (const UINT8 *)Source;
  if (Length > 16) {
    // The first two words, and the last two; a run above 32 bytes goes four
    // words a step from there, and the last four words end it.
    UINTN Head = 0;
    UINTN Tail = Length - 16;
    if (Length > 32) {
      for (; Head + 32 < Length; Head += 32) {
        UINT64 A = LoadBytes64(From + Head), B = LoadBytes64(From + Head + 8);
        UINT64 C = LoadBytes64(From + Head + 16), D = LoadBytes64(From + Head + 24);
        StoreBytes64(To + Head, A);
        StoreBytes64(To + Head + 8, B);
        StoreBytes64(To + Head + 16, C);
        StoreBytes64(To + Head + 24, D);
      }
      Head = Length - 32;
    }
    UINT64 A = LoadBytes64(From + Head), B = LoadBytes64(From + Head + 8);
    UINT64 C = LoadBytes64(From + Tail), D = LoadBytes64(From + Tail + 8);
    StoreBytes64(To + Head, A);
    StoreBytes64(To + Head + 8, B);
    StoreBytes64(To + Tail, C);
    StoreBytes64(To + Tail + 8, D);
  } else if (Length >= 8) {
    UINT64 First = LoadBytes64(From);
    StoreBytes64(To + Length - 8, LoadBytes64(From + Length - 8));
    StoreBytes64(To, First);
  } else if (Length >= 4) {
    UINT32 First = LoadBytes32(From);
    StoreBytes32(To + Length - 4, LoadBytes32(From + Length - 4));
    StoreBytes32(To, First);
  } else if (Length >= 2) {
    UINT16 First = LoadBytes16(From);
    StoreBytes16(To + Length - 2, LoadBytes16(From + Length - 2));
    StoreBytes16(To, First);
  } else if (Length == 1) {
    To[0] = From[0];
  }
}

// Stores Value Length times, eight at a time, like CopyWords.
static inline void FillWords(void *Destination, UINT8 Value, UINTN Length) {
  UINT8 *To = (UINT8 *)Destination;
  UINT64 Pattern = 0x0101010101010101ULL * Value;
  if (Length >= 8) {
    UINTN Index = 0;
    for (; Index + 32 < Length; Index += 32) {
      StoreBytes64(To + Index, Pattern);
      StoreBytes64(To + Index + 8, Pattern);
      StoreBytes64(To + Index + 16, Pattern);
      StoreBytes64(To + Index + 24, Pattern);
    }
    for (; Index + 8 < Length; Index += 8) {
      StoreBytes64(To + Index, Pattern);
    }
    StoreBytes64(To + Length - 8, Pattern);
  } else if (Length >= 4) {
    StoreBytes32(To, (UINT32)Pattern);
    StoreBytes32(To + Length - 4, (UINT32)Pattern);
  } else if (Length >= 2) {
    StoreBytes16(To, (UINT16)Pattern);
    StoreBytes16(To + Length - 2, (UINT16)Pattern);
  } else if (Length == 1) {
    To[0] = Value;
  }
}

// Overlap-safe byte copy (copies backwards when the destination lies above the
// source); buffers that do not overlap are copied a word at a time.
static inline void CopyBytes(void *Destination, const void *Source, UINTN Length) {
  UINT8 *To = (UINT8 *)Destination;
  const UINT8 *From = (const UINT8 *)Source;
  if (To == From || Length == 0) {
    return;
  }
  if ((UINTN)To + Length <= (UINTN)From || (UINTN)From + Length <= (UINTN)To) {
    CopyWords(To, From, Length);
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

static inline void SetBytes(void *Destination, UINT8 Value, UINTN Length) { FillWords(Destination, Value, Length); }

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
