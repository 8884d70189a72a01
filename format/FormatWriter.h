// The bounded writer. Every conversion takes the output position and the end
// (reserved for the NUL) and returns the new position, so the walk keeps both
// in registers; nothing is stored at or past the end. Runs are stored a word
// at a time.
#ifndef FORMAT_WRITER_H_
#define FORMAT_WRITER_H_

#include "include/ByteAccess.h"
#include "format/Format.h"

static inline UINT64 RoomLeft(const CHAR8 *Position, const CHAR8 *End) { return (UINT64)(End - Position); }

// Count copies of Character, cut at the end.
static inline CHAR8 *PutRepeated(CHAR8 *Position, CHAR8 *End, UINT64 Count, CHAR8 Character) {
  UINT64 Room = RoomLeft(Position, End);
  if (Count > Room) {
    Count = Room;
  }
  FillWords(Position, (UINT8)Character, (UINTN)Count);
  return Position + Count;
}

// Length characters of Text, cut at the end.
static inline CHAR8 *PutCharacters(CHAR8 *Position, CHAR8 *End, const CHAR8 *Text, UINT64 Length) {
  UINT64 Room = RoomLeft(Position, End);
  if (Length > Room) {
    Length = Room;
  }
  CopyWords(Position, Text, (UINTN)Length);
  return Position + Length;
}

// The NUL after the text, which always has its place at or before the end;
// the number of characters stored before it.
static inline UINTN TerminateText(CHAR8 *Buffer, CHAR8 *Position) {
  *Position = '\0';
  return (UINTN)(Position - Buffer);
}

// Width - Minimum when the width is larger, else 0: the layout's counts are
// unsigned 64-bit, so a difference that would come out at 0 or below is 0.
static inline UINT64 CountBeyond(UINT64 Width, UINT64 Minimum) { return Width > Minimum ? Width - Minimum : 0; }

// A + B, at most 2^64 - 1. Only a count that fills any buffer saturates, so
// the output is the same as with exact arithmetic.
static inline UINT64 SaturatingAdd(UINT64 A, UINT64 B) {
  UINT64 Sum = A + B;
  return Sum < A ? 0xFFFFFFFFFFFFFFFFULL : Sum;
}

#endif  // FORMAT_WRITER_H_
