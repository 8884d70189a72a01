// The fields of "KivSetupSSP" that copy fields of "Setup", in the order in
// which they are compared, and the special option that is kept apart from
// them. The routine gives the values no meaning: it compares and copies.
#ifndef MIRRORED_FIELD_LIST_H_
#define MIRRORED_FIELD_LIST_H_

#include "setup_mirror/RecordField.h"
#include "include/SetupRecords.h"

typedef struct {
  UINT16 SetupOffset;
  UINT16 MirrorOffset;
  FIELD_WIDTH Width;
} MIRRORED_FIELD;

// Entries 43 and 44 share one source byte, 0xFB8.
inline constexpr MIRRORED_FIELD mMirroredFieldList[] = {
    {0xF89, 0x023, FieldByte},   //  1
    {0xF8A, 0x024, FieldByte},   //  2
    {0xF8B, 0x02D, FieldByte},   //  3
    {0xF8C, 0x09A, FieldByte},   //  4
    {0xF8D, 0x09E, FieldByte},   //  5
    {0xF8E, 0x09F, FieldByte},   //  6
    {0xF8F, 0x0A8, FieldByte},   //  7
    {0xF90, 0x0A9, FieldByte},   //  8
    {0xF91, 0x18E, FieldByte},   //  9
    {0xF92, 0x18F, FieldDword},  // 10
    {0xF96, 0x199, FieldByte},   // 11
    {0xF97, 0x181, FieldByte},   // 12
    {0xF7F, 0x182, FieldByte},   // 13
    {0xF80, 0x183, FieldByte},   // 14
    {0xF81, 0x184, FieldDword},  // 15
    {0xF85, 0x154, FieldByte},   // 16
    {0xF86, 0x156, FieldByte},   // 17
    {0xF87, 0x198, FieldByte},   // 18
    {0xF88, 0x19A, FieldByte},   // 19
    {0xF98, 0x0BA, FieldByte},   // 20
    {0xF99, 0x0C0, FieldByte},   // 21
    {0xF9A, 0x0BB, FieldByte},   // 22
    {0xF9B, 0x0BC, FieldByte},   // 23
    {0xF9D, 0x126, FieldByte},   // 24
    {0xF9E, 0x127, FieldByte},   // 25
    {0xF9C, 0x1DB, FieldByte},   // 26
    {0xFA4, 0x0B5, FieldByte},   // 27
    {0xFA5, 0x124, FieldByte},   // 28
    {0xFA6, 0x157, FieldByte},   // 29
    {0xFA7, 0x158, FieldByte},   // 30
    {0xFA1, 0x15A, FieldByte},   // 31
    {0xFA8, 0x15F, FieldByte},   // 32
    {0xFA9, 0x160, FieldWord},   // 33
    {0xFAB, 0x162, FieldByte},   // 34
    {0xFAC, 0x026, FieldByte},   // 35
    {0xFAD, 0x027, FieldByte},   // 36 (enables the dword of entry 37 in the token map)
    {0xFAE, 0x028, FieldDword},  // 37
    {0xFB3, 0x193, FieldByte},   // 38
    {0xFB4, 0x194, FieldByte},   // 39
    {0xFB5, 0x195, FieldByte},   // 40
    {0xFB6, 0x196, FieldByte},   // 41
    {0xFB7, 0x197, FieldByte},   // 42
    {0xFB8, 0x0D1, FieldByte},   // 43
    {0xFB8, 0x0D2, FieldByte},   // 44
    {0xFB9, 0x105, FieldByte},   // 45
};

inline constexpr UINTN MIRRORED_FIELD_COUNT = sizeof(mMirroredFieldList) / sizeof(mMirroredFieldList[0]);

// The special option: compared and copied apart from the list, with a Setup
// value of 2 stored in the mirror as 3.
inline constexpr UINT16 SPECIAL_OPTION_SETUP_OFFSET = 0x18F;
inline constexpr UINT16 SPECIAL_OPTION_MIRROR_OFFSET = 0x23D;
inline constexpr UINT8 SPECIAL_OPTION_SETUP_VALUE = 2;
inline constexpr UINT8 SPECIAL_OPTION_MIRROR_VALUE = 3;

// Static checks of the list: a transcription slip fails the build.
namespace MirroredFieldChecks {

constexpr bool FieldsInsideRecords() {
  for (const MIRRORED_FIELD &Field : mMirroredFieldList) {
    if ((UINT32)Field.SetupOffset + Field.Width > PLATFORM_SETUP_RECORD_SIZE ||
        (UINT32)Field.MirrorOffset + Field.Width > SETUP_SSP_RECORD_SIZE) {
      return false;
    }
  }
  return true;
}

// No two entries write the same mirror byte; the special option is not among them.
constexpr bool MirrorBytesDisjoint() {
  bool Written[SETUP_SSP_RECORD_SIZE] = {};
  for (const MIRRORED_FIELD &Field : mMirroredFieldList) {
    for (UINT16 Byte = Field.MirrorOffset; Byte < Field.MirrorOffset + Field.Width; Byte++) {
      if (Written[Byte]) {
        return false;
      }
      Written[Byte] = true;
    }
  }
  return !Written[SPECIAL_OPTION_MIRROR_OFFSET];
}

constexpr UINTN MirrorBytesWritten() {
  UINTN Count = 0;
  for (const MIRRORED_FIELD &Field : mMirroredFieldList) {
    Count += Field.Width;
  }
  return Count;
}

// The list reads Setup bytes 0xF7F to 0xFB9 except 0xF9F, 0xFA0, 0xFA2, 0xFA3 and 0xFB2.
constexpr bool SetupBytesAsListed() {
  bool Read[PLATFORM_SETUP_RECORD_SIZE] = {};
  for (const MIRRORED_FIELD &Field : mMirroredFieldList) {
    for (UINT16 Byte = Field.SetupOffset; Byte < Field.SetupOffset + Field.Width; Byte++) {
      Read[Byte] = true;
    }
  }
  for (UINT16 Byte = 0; Byte < PLATFORM_SETUP_RECORD_SIZE; Byte++) {
    bool Unread = Byte == 0xF9F || Byte == 0xFA0 || Byte == 0xFA2 || Byte == 0xFA3 || Byte == 0xFB2;
    bool Expected = Byte >= 0xF7F && Byte <= 0xFB9 && !Unread;
    if (Read[Byte] != Expected) {
      return false;
    }
  }
  return true;
}

static_assert(MIRRORED_FIELD_COUNT == 45, "45 mirrored fields");
static_assert(FieldsInsideRecords(), "every mirrored field lies inside both records");
static_assert(MirrorBytesDisjoint(), "mirrored fields never overlap in the mirror");
static_assert(MirrorBytesWritten() == 55, "the list writes 55 mirror bytes");
static_assert(SetupBytesAsListed(), "the list reads the last 59 Setup bytes but five");

}  // namespace MirroredFieldChecks

#endif  // MIRRORED_FIELD_LIST_H_
