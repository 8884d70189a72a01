// %g, %t and %r: firmware values whose text is built in the scratch buffer,
// field by field, and then laid out as a text; and the dispatch of the
// conversions that the walk keeps out of line.
#include "include/ByteAccess.h"
#include "format/FormatConversions.h"
#include "format/FormatDigits.h"

// A little-endian field of a record as its text prints it: the characters in
// front of it (at most two), its offset and size in bytes, and the fewest
// digits it prints, with zeros in front.
typedef struct {
  const CHAR8 *Separator;
  UINT8 Offset;
  UINT8 Size;
  UINT8 MinimumDigits;
} FORMAT_RECORD_FIELD;

// A record's text: its fields in the order printed, in decimal or in
// hexadecimal, and the text of a null pointer.
typedef struct {
  const FORMAT_RECORD_FIELD *Fields;
  UINT8 FieldCount;
  BOOLEAN Decimal;
  const CHAR8 *NullText;
  UINT8 NullLength;
} FORMAT_RECORD_TEXT;

// EFI_GUID: Data1 (32 bits), Data2 and Data3 (16 bits), Data4 (8 bytes), as
// 8-4-4-4-12 hexadecimal digits.
static constexpr FORMAT_RECORD_FIELD mGuidFields[] = {
    {"", 0, 4, 8},  {"-", 4, 2, 4},  {"-", 6, 2, 4}, {"-", 8, 1, 2}, {"", 9, 1, 2},  {"-", 10, 1, 2},
    {"", 11, 1, 2}, {"", 12, 1, 2}, {"", 13, 1, 2}, {"", 14, 1, 2}, {"", 15, 1, 2}};
static constexpr CHAR8 mNullGuid[] = "<null guid>";
static constexpr FORMAT_RECORD_TEXT mGuidText = {mGuidFields, sizeof(mGuidFields) / sizeof(mGuidFields[0]), FALSE,
                                                 mNullGuid, sizeof(mNullGuid) - 1};

// EFI_TIME: month/day/year, two blanks, hour:minute; seconds are not printed.
#define TIME_YEAR_OFFSET   0
#define TIME_MONTH_OFFSET  2
#define TIME_DAY_OFFSET    3
#define TIME_HOUR_OFFSET   4
#define TIME_MINUTE_OFFSET 5
static constexpr FORMAT_RECORD_FIELD mTimeFields[] = {{"", TIME_MONTH_OFFSET, 1, 2},
                                                      {"/", TIME_DAY_OFFSET, 1, 2},
                                                      {"/", TIME_YEAR_OFFSET, 2, 4},
                                                      {"  ", TIME_HOUR_OFFSET, 1, 2},
                                                      {":", TIME_MINUTE_OFFSET, 1, 2}};
static constexpr CHAR8 mNullTime[] = "<null time>";
static constexpr FORMAT_RECORD_TEXT mTimeText = {mTimeFields, sizeof(mTimeFields) / sizeof(mTimeFields[0]), TRUE,
                                                 mNullTime, sizeof(mNullTime) - 1};

// The most digits a field of Size bytes prints: its largest value's.
static constexpr UINTN LongestDigits(UINT8 Size, BOOLEAN Decimal) {
  return Decimal ? (Size == 1 ? 3 : Size == 2 ? 5 : 10) : 2 * Size;
}
static constexpr UINTN LongestText(const FORMAT_RECORD_TEXT &Text) {
  UINTN Length = 0;
  for (UINT8 Index = 0; Index < Text.FieldCount; Index++) {
    const FORMAT_RECORD_FIELD &Field = Text.Fields[Index];
    UINTN Digits = LongestDigits(Field.Size, Text.Decimal);
    Length += __builtin_strlen(Field.Separator) + (Digits > Field.MinimumDigits ? Digits : Field.MinimumDigits);
  }
  return Length;
}
static_assert(LongestText(mGuidText) <= FORMAT_SCRATCH_SIZE, "a GUID's text fits the scratch buffer");
static_assert(LongestText(mTimeText) <= FORMAT_SCRATCH_SIZE, "a time's text fits the scratch buffer");

// A status without a name prints its low 32 bits as this many hexadecimal digits.
#define FORMAT_STATUS_DIGITS 8

static UINT64 ReadRecordField(const UINT8 *Record, const FORMAT_RECORD_FIELD *Field) {
  const UINT8 *At = Record + Field->Offset;
  return Field->Size == 4 ? ReadUnaligned32(At) : Field->Size == 2 ? ReadUnaligned16(At) : At[0];
}

// The field's separator and digits from At on; returns where they end.
static CHAR8 *StoreRecordField(CHAR8 *At, const FORMAT_RECORD_FIELD *Field, UINT64 Value, BOOLEAN Decimal) {
  for (const CHAR8 *Separator = Field->Separator; *Separator != '\0'; Separator++) {
    StoreCharacter(At++, *Separator);
  }
  UINTN Count = Decimal ? DecimalDigitCount(Value) : HexDigitCount(Value);
  if (Count < Field->MinimumDigits) {
    Count = Field->MinimumDigits;
  }
  if (Decimal) {
    StoreRepeated(At, '0', Count);
    StoreDecimalDigits(At + Count, Value);
  } else {
    StoreHexDigits(At + Count, Value, Count);
  }
  return At + Count;
}

static CHAR8 *ConvertRecord(CHAR8 *Position, CHAR8 *End, const FORMAT_DIRECTIVE *Directive, const UINT8 *Record,
                            const FORMAT_RECORD_TEXT *Text) {
  if (Record == nullptr) {
    return ConvertText(Position, End, Directive, Text->NullText, Text->NullLength, 1);
  }
  CHAR8 Scratch[FORMAT_SCRATCH_SIZE];
  CHAR8 *At = Scratch;
  for (UINT8 Index = 0; Index < Text->FieldCount; Index++) {
    const FORMAT_RECORD_FIELD *Field = &Text->Fields[Index];
    At = StoreRecordField(At, Field, ReadRecordField(Record, Field), Text->Decimal);
  }
  return ConvertText(Position, End, Directive, Scratch, (UINT64)(At - Scratch), 1);
}

// A status with a name prints it; any other prints as 8 hexadecimal digits.
static CHAR8 *ConvertStatus(CHAR8 *Position, CHAR8 *End, const FORMAT_DIRECTIVE *Directive, EFI_STATUS Status) {
  const CHAR8 *Name = StatusName(Status);
  if (Name != nullptr) {
    return ConvertText(Position, End, Directive, Name, BoundedStringLength(Name), 1);
  }
  CHAR8 Digits[FORMAT_STATUS_DIGITS];
  StoreHexDigits(Digits + FORMAT_STATUS_DIGITS, (UINT32)Status, FORMAT_STATUS_DIGITS);
  return ConvertText(Position, End, Directive, Digits, FORMAT_STATUS_DIGITS, 1);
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
