// %g, %t and %r: firmware values whose text is built by a nested format into
// the scratch buffer and then laid out as a text; and the dispatch of the
// conversions that the walk keeps out of line.
#include "include/ByteAccess.h"
#include "format/FormatConversions.h"

// A little-endian field of a record: its offset and size in bytes.
typedef struct {
  UINT8 Offset;
  UINT8 Size;
} FORMAT_RECORD_FIELD;

// A record's text: the nested format, the fields it prints in order, and the
// text of a null pointer.
typedef struct {
  const CHAR8 *Format;
  const FORMAT_RECORD_FIELD *Fields;
  UINT8 FieldCount;
  const CHAR8 *NullText;
  UINT8 NullLength;
} FORMAT_RECORD_TEXT;

// EFI_GUID: Data1 (32 bits), Data2 and Data3 (16 bits), Data4 (8 bytes).
static const FORMAT_RECORD_FIELD mGuidFields[] = {{0, 4},  {4, 2},  {6, 2},  {8, 1},  {9, 1}, {10, 1},
                                                  {11, 1}, {12, 1}, {13, 1}, {14, 1}, {15, 1}};
static const CHAR8 mNullGuid[] = "<null guid>";
static const FORMAT_RECORD_TEXT mGuidText = {"%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", mGuidFields,
                                             sizeof(mGuidFields) / sizeof(mGuidFields[0]), mNullGuid,
                                             sizeof(mNullGuid) - 1};

// EFI_TIME: month, day, year, hour and minute; seconds are not printed.
#define TIME_YEAR_OFFSET   0
#define TIME_MONTH_OFFSET  2
#define TIME_DAY_OFFSET    3
#define TIME_HOUR_OFFSET   4
#define TIME_MINUTE_OFFSET 5
static const FORMAT_RECORD_FIELD mTimeFields[] = {
    {TIME_MONTH_OFFSET, 1}, {TIME_DAY_OFFSET, 1}, {TIME_YEAR_OFFSET, 2}, {TIME_HOUR_OFFSET, 1}, {TIME_MINUTE_OFFSET, 1}};
static const CHAR8 mNullTime[] = "<null time>";
static const FORMAT_RECORD_TEXT mTimeText = {"%02d/%02d/%04d  %02d:%02d", mTimeFields,
                                             sizeof(mTimeFields) / sizeof(mTimeFields[0]), mNullTime,
                                             sizeof(mNullTime) - 1};

// The slots of the record with the most fields.
#define FORMAT_RECORD_MAX_FIELDS (sizeof(mGuidFields) / sizeof(mGuidFields[0]))
static_assert(sizeof(mTimeFields) / sizeof(mTimeFields[0]) <= FORMAT_RECORD_MAX_FIELDS, "slots of a time");

static UINT64 ReadRecordField(const UINT8 *Record, FORMAT_RECORD_FIELD Field) {
  const UINT8 *At = Record + Field.Offset;
  return Field.Size == 4 ? ReadUnaligned32(At) : Field.Size == 2 ? ReadUnaligned16(At) : At[0];
}

static CHAR8 *ConvertRecord(CHAR8 *Position, CHAR8 *End, const FORMAT_DIRECTIVE *Directive, const UINT8 *Record,
                            const FORMAT_RECORD_TEXT *Text) {
  if (Record == nullptr) {
    return ConvertText(Position, End, Directive, Text->NullText, Text->NullLength, 1);
  }
  UINT64 Slots[FORMAT_RECORD_MAX_FIELDS];
  for (UINT8 Index = 0; Index < Text->FieldCount; Index++) {
    Slots[Index] = ReadRecordField(Record, Text->Fields[Index]);
  }
  CHAR8 Scratch[FORMAT_SCRATCH_SIZE];
  UINTN Length = FormatToBuffer(Scratch, FORMAT_SCRATCH_SIZE, Text->Format, Slots);
  return ConvertText(Position, End, Directive, Scratch, Length, 1);
}

// A status with a name prints it; any other prints as 8 hexadecimal digits.
static CHAR8 *ConvertStatus(CHAR8 *Position, CHAR8 *End, const FORMAT_DIRECTIVE *Directive, EFI_STATUS Status) {
  const CHAR8 *Name = StatusName(Status);
  if (Name != nullptr) {
    return ConvertText(Position, End, Directive, Name, BoundedStringLength(Name), 1);
  }
  CHAR8 Scratch[FORMAT_SCRATCH_SIZE];
  UINT64 Slot = Status;
  UINTN Length = FormatToBuffer(Scratch, FORMAT_SCRATCH_SIZE, "%08X", &Slot);
  return ConvertText(Position, End, Directive, Scratch, Length, 1);
}

CHAR8 *ConvertFirmwareValue(CHAR8 *Position, CHAR8 *End, const FORMAT_DIRECTIVE *Directive, UINT64 Argument) {
  const UINT8 *Record = (const UINT8 *)(UINTN)Argument;
  switch (Directive->Conversion) {
    case 'g':
      return ConvertRecord(Position, End, Directive, Record, &mGuidText);
    case 't':
      return ConvertRecord(Position, End, Directive, Record, &mTimeText);
    case 'r':
      return ConvertStatus(Position, End, Directive, Argument);
    default:
      return ConvertWideString(Position, End, Directive, Record);
  }
}
