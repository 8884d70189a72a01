// The compiler may emit calls to these for structure copies and clears; the
// kit links no C library.
#include "include/UefiBaseTypes.h"

extern "C" {

void *memset(void *Destination, int Value, size_t Length) {
  volatile UINT8 *Bytes = (volatile UINT8 *)Destination;
  for (size_t Index = 0; Index < Length; Index++) {
    Bytes[Index] = (UINT8)Value;
  }
  return Destination;
}

void *memcpy(void *Destination, const void *Source, size_t Length) {
  volatile UINT8 *To = (volatile UINT8 *)Destination;
  const UINT8 *From = (const UINT8 *)Source;
  for (size_t Index = 0; Index < Length; Index++) {
    To[Index] = From[Index];
  }
  return Destination;
}

int memcmp(const void *Left, const void *Right, size_t Length) {
  const UINT8 *A = (const UINT8 *)Left;
  const UINT8 *B = (const UINT8 *)Right;
  for (size_t Index = 0; Index < Length; Index++) {
    if (A[Index] != B[Index]) {
      return A[Index] < B[Index] ? -1 : 1;
    }
  }
  return 0;
}
}
