// %g, %t and %r: firmware values whose text is built by a nested
// PrintToBuffer into the scratch buffer and then laid out as a text.
#include "include/ByteAccess.h"
#include "format/FormatConversions.h"

static CHAR8 *ConvertNested(CHAR8 *Position, CHAR8 *End, const FORMAT_DIRECTIVE *Directive, const CHAR8 *Scratch,
                            UINTN Length) {
  return ConvertText(Position, End, Directive, Scratch, Length, 1);
}

CHAR8 *ConvertGuid(CHAR8 *Position, CHAR8 *End, const FORMAT_DIRECTIVE *Directive, const UINT8 *Guid) {
  static const CHAR8 NullGuid[] = "<null guid>";
  if (Guid == nullptr) {
    return ConvertText(Position, End, Directive, NullGuid, sizeof(NullGuid) - 1, 1);
  }
  CHAR8 Scratch[FORMAT_SCRATCH_SIZE];
  UINTN Length = PrintToBuffer(Scratch, FORMAT_SCRATCH_SIZE, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                               (UINT64)ReadUnaligned32(Guid), (UINT64)ReadUnaligned16(Guid + 4),
                               (UINT64)ReadUnaligned16(Guid + 6), (UINT64)Guid[8], (UINT64)Guid[9],
                               (UINT64)Guid[10], (UINT64)Guid[11], (UINT64)Guid[12], (UINT64)Guid[13],
                               (UINT64)Guid[14], (UINT64)Guid[15]);
  return ConvertNested(Position, End, Directive, Scratch, Length);
}

// The EFI_TIME fields the text shows; seconds are not printed.
#define TIME_YEAR_OFFSET   0
#define TIME_MONTH_OFFSET  2
#define TIME_DAY_OFFSET    3
#define TIME_HOUR_OFFSET   4
#define TIME_MINUTE_OFFSET 5

CHAR8 *ConvertTime(CHAR8 *Position, CHAR8 *End, const FORMAT_DIRECTIVE *Directive, const UINT8 *Time) {
  static const CHAR8 NullTime[] = "<null time>";
  if (Time == nullptr) {
    return ConvertText(Position, End, Directive, NullTime, sizeof(NullTime) - 1, 1);
  }
  CHAR8 Scratch[FORMAT_SCRATCH_SIZE];
  UINTN Length = PrintToBuffer(Scratch, FORMAT_SCRATCH_SIZE, "%02d/%02d/%04d  %02d:%02d",
                               (UINT64)Time[TIME_MONTH_OFFSET], (UINT64)Time[TIME_DAY_OFFSET],
                               (UINT64)ReadUnaligned16(Time + TIME_YEAR_OFFSET), (UINT64)Time[TIME_HOUR_OFFSET],
                               (UINT64)Time[TIME_MINUTE_OFFSET]);
  return ConvertNested(Position, End, Directive, Scratch, Length);
}

CHAR8 *ConvertStatus(CHAR8 *Position, CHAR8 *End, const FORMAT_DIRECTIVE *Directive, EFI_STATUS Status) {
  const CHAR8 *Name = StatusName(Status);
  if (Name != nullptr) {
    return ConvertText(Position, End, Directive, Name, BoundedStringLength(Name), 1);
  }
  CHAR8 Scratch[FORMAT_SCRATCH_SIZE];
  UINTN Length = PrintToBuffer(Scratch, FORMAT_SCRATCH_SIZE, "%08X", (UINT64)Status);
  return ConvertNested(Position, End, Directive, Scratch, Length);
}
