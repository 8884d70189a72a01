// One field of a byte-packed setup record: an offset and a width. Both setup
// records and the token map read fields this way, byte by byte, so a dword at
// an odd offset reads the same on every build.
#ifndef RECORD_FIELD_H_
#define RECORD_FIELD_H_

#include "include/ByteAccess.h"
#include "include/UefiBaseTypes.h"

// Widths are byte counts, so a row's width also says how many bytes it covers.
typedef enum : UINT8 { FieldByte = 1, FieldWord = 2, FieldDword = 4 } FIELD_WIDTH;

static inline UINT32 ReadRecordField(const UINT8 *Record, UINT16 Offset, FIELD_WIDTH Width) {
  switch (Width) {
    case FieldWord:
      return ReadUnaligned16(Record + Offset);
    case FieldDword:
      return ReadUnaligned32(Record + Offset);
    case FieldByte:
    default:
      return Record[Offset];
  }
}

static inline void WriteRecordField(UINT8 *Record, UINT16 Offset, FIELD_WIDTH Width, UINT32 Value) {
  switch (Width) {
    case FieldWord:
      WriteUnaligned16(Record + Offset, (UINT16)Value);
      break;
    case FieldDword:
      WriteUnaligned32(Record + Offset, Value);
      break;
    case FieldByte:
    default:
      Record[Offset] = (UINT8)Value;
      break;
  }
}

#endif  // RECORD_FIELD_H_
