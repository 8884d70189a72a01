// %g, %t and %r: firmware values whose text is built by a nested
// PrintToBuffer into the scratch buffer and then laid out as a text.
#include "include/ByteAccess.h"
#include "format/FormatConversions.h"

static void ConvertNested(FORMAT_OUTPUT *Output, const FORMAT_DIRECTIVE *Directive, const CHAR8 *Scratch,
                          UINTN Length) {
  ConvertText(Output, Directive, Scratch, (INTN)Length, 1);
}

void ConvertGuid(FORMAT_OUTPUT *Output, const FORMAT_DIRECTIVE *Directive, const UINT8 *Guid) {
  static const CHAR8 NullGuid[] = "<null guid>";
  if (Guid == nullptr) {
    ConvertText(Output, Directive, NullGuid, sizeof(NullGuid) - 1, 1);
    return;
  }
  CHAR8 Scratch[FORMAT_SCRATCH_SIZE];
  UINTN Length = PrintToBuffer(Scratch, FORMAT_SCRATCH_SIZE, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                               (UINT64)ReadUnaligned32(Guid), (UINT64)ReadUnaligned16(Guid + 4),
                               (UINT64)ReadUnaligned16(Guid + 6), (UINT64)Guid[8], (UINT64)Guid[9],
                               (UINT64)Guid[10], (UINT64)Guid[11], (UINT64)Guid[12], (UINT64)Guid[13],
                               (UINT64)Guid[14], (UINT64)Guid[15]);
  ConvertNested(Output, Directive, Scratch, Length);
}

// The EFI_TIME fields the text shows; seconds are not printed.
#define TIME_YEAR_OFFSET   0
#define TIME_MONTH_OFFSET  2
#define TIME_DAY_OFFSET    3
#define TIME_HOUR_OFFSET   4
#define TIME_MINUTE_OFFSET 5

void ConvertTime(FORMAT_OUTPUT *Output, const FORMAT_DIRECTIVE *Directive, const UINT8 *Time) {
  static const CHAR8 NullTime[] = "<null time>";
  if (Time == nullptr) {
    ConvertText(Output, Directive, NullTime, sizeof(NullTime) - 1, 1);
    return;
  }
  CHAR8 Scratch[FORMAT_SCRATCH_SIZE];
  UINTN Length = PrintToBuffer(Scratch, FORMAT_SCRATCH_SIZE, "%02d/%02d/%04d  %02d:%02d",
                               (UINT64)Time[TIME_MONTH_OFFSET], (UINT64)Time[TIME_DAY_OFFSET],
                               (UINT64)ReadUnaligned16(Time + TIME_YEAR_OFFSET), (UINT64)Time[TIME_HOUR_OFFSET],
                               (UINT64)Time[TIME_MINUTE_OFFSET]);
  ConvertNested(Output, Directive, Scratch, Length);
}

void ConvertStatus(FORMAT_OUTPUT *Output, const FORMAT_DIRECTIVE *Directive, EFI_STATUS Status) {
  const CHAR8 *Name = StatusName(Status);
  if (Name != nullptr) {
    ConvertText(Output, Directive, Name, (INTN)BoundedStringLength(Name), 1);
    return;
  }
  CHAR8 Scratch[FORMAT_SCRATCH_SIZE];
  UINTN Length = PrintToBuffer(Scratch, FORMAT_SCRATCH_SIZE, "%08X", (UINT64)Status);
  ConvertNested(Output, Directive, Scratch, Length);
}
