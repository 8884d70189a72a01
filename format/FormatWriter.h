// The bounded writer: every character goes through here and is stored only
// while the position is before the end (which is reserved for the NUL).
#ifndef FORMAT_WRITER_H_
#define FORMAT_WRITER_H_

#include "format/Format.h"

typedef struct {
  CHAR8 *Position;
  CHAR8 *End;
} FORMAT_OUTPUT;

static inline void PutCharacter(FORMAT_OUTPUT *Output, CHAR8 Character) {
  if (Output->Position < Output->End) {
    *Output->Position++ = Character;
  }
}

static inline CHAR8 *FillRun(CHAR8 *Position, CHAR8 *End, UINT64 Count, CHAR8 Character) {
  while (Count > 0 && Position < End) {
    *Position++ = Character;
    Count--;
  }
  return Position;
}

static inline void PutRepeated(FORMAT_OUTPUT *Output, UINT64 Count, CHAR8 Character) {
  Output->Position = FillRun(Output->Position, Output->End, Count, Character);
}

// Width - Minimum when the width is larger, else 0: the layout's counts are
// unsigned 64-bit, so a difference that would come out at 0 or below is 0.
static inline UINT64 CountBeyond(UINT64 Width, UINT64 Minimum) {
  return Width > Minimum ? Width - Minimum : 0;
}

// A + B, at most 2^64 - 1. Only a count that fills any buffer saturates, so
// the output is the same as with exact arithmetic.
static inline UINT64 SaturatingAdd(UINT64 A, UINT64 B) {
  UINT64 Sum = A + B;
  return Sum < A ? 0xFFFFFFFFFFFFFFFFULL : Sum;
}

static inline void PutCharacters(FORMAT_OUTPUT *Output, const CHAR8 *Text, INTN Length) {
  INTN Room = Output->End - Output->Position;
  if (Length > Room) {
    Length = Room;
  }
  CHAR8 *Position = Output->Position;
  for (INTN Index = 0; Index < Length; Index++) {
    Position[Index] = Text[Index];
  }
  Output->Position = Position + (Length > 0 ? Length : 0);
}

#endif  // FORMAT_WRITER_H_
