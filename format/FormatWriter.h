// The bounded writer: every character of the output is stored through it.
// Every conversion takes the output position and the end (reserved for the
// NUL) and returns the new position, so the walk keeps both in registers;
// nothing is stored at or past the end. Runs are stored a word at a time.
#ifndef FORMAT_WRITER_H_
#define FORMAT_WRITER_H_

#include "include/ByteAccess.h"
#include "format/Format.h"

static inline UINT64 RoomLeft(const CHAR8 *Position, const CHAR8 *End) { return (UINT64)(End - Position); }

// Stores into a field that the caller has measured to end at or before the
// end: the digits of a number are written there in place, from the back.
static inline void StoreCharacter(CHAR8 *At, CHAR8 Character) { *At = Character; }
// The text between a format's directives, and most texts of a directive,
// are a few characters: runs of under four bytes are tested for first.
static inline void StoreCharacters(CHAR8 *At, const CHAR8 *Text, UINTN Length) {
  if (Length < 4) {
    if (Length >= 2) {
      UINT16 First = LoadBytes16(Text);
      StoreBytes16(At + Length - 2, LoadBytes16(Text + Length - 2));
      StoreBytes16(At, First);
    } else if (Length == 1) {
      *At = *Text;
    }
    return;
  }
  CopyWords(At, Text, Length);
}
static inline void StoreRepeated(CHAR8 *At, CHAR8 Character, UINTN Count) { FillWords(At, (UINT8)Character, Count); }

// Count, or the room left when that is less: what of a run fits.
static inline UINTN FittingCount(const CHAR8 *Position, const CHAR8 *End, UINT64 Count) {
  UINT64 Room = RoomLeft(Position, End);
  return (UINTN)(Count < Room ? Count : Room);
}

// Count copies of Character, cut at the end.
static inline CHAR8 *PutRepeated(CHAR8 *Position, CHAR8 *End, UINT64 Count, CHAR8 Character) {
  UINTN Stored = FittingCount(Position, End, Count);
  StoreRepeated(Position, Character, Stored);
  return Position + Stored;
}

// Length characters of Text, cut at the end.
static inline CHAR8 *PutCharacters(CHAR8 *Position, CHAR8 *End, const CHAR8 *Text, UINT64 Length) {
  UINTN Stored = FittingCount(Position, End, Length);
  StoreCharacters(Position, Text, Stored);
  return Position + Stored;
}

// Length 16-bit characters of Wide (two bytes each, at any alignment), each
// stored as its low byte, cut at the end.
static inline CHAR8 *PutNarrowed(CHAR8 *Position, CHAR8 *End, const UINT8 *Wide, UINT64 Length) {
  UINTN Stored = FittingCount(Position, End, Length);
  for (UINTN Index = 0; Index < Stored; Index++) {
    StoreCharacter(Position + Index, (CHAR8)Wide[2 * Index]);
  }
  return Position + Stored;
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
