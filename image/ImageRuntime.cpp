// The few C library routines that the compiler may call on its own for
// structure copies and clears. They are written as string instructions so
// that the compiler cannot turn them back into calls to themselves.
#include <stddef.h>

extern "C" {

void *memcpy(void *Destination, const void *Source, size_t Length) {
  void *To = Destination;
  __asm__ __volatile__("rep movsb" : "+D"(To), "+S"(Source), "+c"(Length) : : "memory");
  return Destination;
}

void *memset(void *Destination, int Value, size_t Length) {
  void *To = Destination;
  __asm__ __volatile__("rep stosb" : "+D"(To), "+c"(Length) : "a"(Value) : "memory");
  return Destination;
}

// Copies backwards when the destination lies above the source, so that
// overlapping ranges come out right.
void *memmove(void *Destination, const void *Source, size_t Length) {
  if (Length == 0 || Destination == Source) {
    return Destination;
  }
  if ((const unsigned char *)Destination < (const unsigned char *)Source) {
    return memcpy(Destination, Source, Length);
  }
  void *ToLast = (unsigned char *)Destination + Length - 1;
  const void *FromLast = (const unsigned char *)Source + Length - 1;
  __asm__ __volatile__("std\n\trep movsb\n\tcld" : "+D"(ToLast), "+S"(FromLast), "+c"(Length) : : "memory");
  return Destination;
}

int memcmp(const void *Left, const void *Right, size_t Length) {
  const unsigned char *A = (const unsigned char *)Left;
  const unsigned char *B = (const unsigned char *)Right;
  for (size_t Index = 0; Index < Length; Index++) {
    if (A[Index] != B[Index]) {
      return A[Index] < B[Index] ? -1 : 1;
    }
  }
  return 0;
}
}
