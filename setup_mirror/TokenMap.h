// The token map: which fields of the mirror record are handed to the
// configuration-token service, under which token, through which setter and
// on which condition. Rows are in call order; PushMirrorTokens walks them.
#ifndef TOKEN_MAP_H_
#define TOKEN_MAP_H_

#include "setup_mirror/RecordField.h"
#include "include/SetupRecords.h"

// Which setter entry of CONFIG_TOKEN_PROTOCOL receives a row.
typedef enum : UINT8 { TokenByteA, TokenByteB, TokenWord, TokenDword, TOKEN_SETTER_COUNT } TOKEN_SETTER;

// RowEnabled looks at the kind only after the block guard has passed, so a condition can narrow an
// enabled block but cannot bring back a row of a disabled one. A kind added here needs its own
// case there, because the default writes the row.
typedef enum : UINT8 {
  TokenAlways,       // written whenever its block (if any) is enabled
  TokenUnlessValue,  // written unless the (byte) field equals SkipValue
  TokenWhenGuardOn,  // written only when the byte at RowGuard equals TOKEN_GUARD_ON
} TOKEN_CONDITION_KIND;

// Kind says which of the other two members counts: SkipValue for TokenUnlessValue, RowGuard for
// TokenWhenGuardOn. The helpers below put 0 in a member that is not used. That 0 is no marker,
// since 0x00 is also a real skip value in the table, so Kind has to be tested before either member
// is trusted.
typedef struct {
  TOKEN_CONDITION_KIND Kind;
  UINT8 SkipValue;
  UINT16 RowGuard;
} TOKEN_CONDITION;

// Offset, BlockGuard and Condition.RowGuard are all byte offsets into the same mirror record.
// Width sets how many bytes are read and Setter where they go, and the two must agree. The rows of
// mTokenMap are filled in by position, so a change in member order here changes the meaning of the
// whole table.
typedef struct {
  UINT16 Offset;
  FIELD_WIDTH Width;
  TOKEN_SETTER Setter;
  // The key handed to the setter along with the value; no two rows may share one.
  UINT32 Token;
  UINT16 BlockGuard;  // NO_BLOCK, or the byte that enables the block the row belongs to
  TOKEN_CONDITION Condition;
} TOKEN_MAP_ROW;

// Block guards and row guards enable their rows with exactly this value; any
// other value, 0xFF included, leaves the rows out.
inline constexpr UINT8 TOKEN_GUARD_ON = 0x01;
// Record byte 0 lies outside the map, so it never guards a block.
inline constexpr UINT16 NO_BLOCK = 0x000;

// The three helpers are constexpr so that mTokenMap is a compile-time constant and the static
// checks below can walk it.
constexpr TOKEN_CONDITION Always() { return {TokenAlways, 0, 0}; }
// Row 2 uses Unless(0x03) on byte 0x026: a stored 0x03 makes no setter call at all, while a stored
// 0x01 is pushed as 0x01.
constexpr TOKEN_CONDITION Unless(UINT8 SkipValue) { return {TokenUnlessValue, SkipValue, 0}; }
// Row 3 uses WhenOn(0x027): the dword in bytes 0x028 to 0x02B is pushed only when byte 0x027 is
// 0x01. The dword's own value plays no part, so a zero is pushed too.
constexpr TOKEN_CONDITION WhenOn(UINT16 RowGuard) { return {TokenWhenGuardOn, 0, RowGuard}; }

// Blocks: 0x039 rows 8-10, 0x0D6 rows 29-68, 0x10B rows 78-80, 0x10F rows
// 82-85, 0x114 rows 87-89; each follows the row that writes its guard byte.
// Inside the 0x0D6 block an enable byte is written unless 0x00 and enables
// the value right after it.
inline constexpr TOKEN_MAP_ROW mTokenMap[] = {
    {0x023, FieldByte,  TokenByteB, 0x9DA294C2, NO_BLOCK, Unless(0x01) },  //   1
    {0x026, FieldByte,  TokenByteB, 0x55876720, NO_BLOCK, Unless(0x03) },  //   2
    {0x028, FieldDword, TokenDword, 0xA7C33753, NO_BLOCK, WhenOn(0x027)},  //   3
    {0x032, FieldByte,  TokenByteB, 0xD1091CD0, NO_BLOCK, Unless(0x03) },  //   4
    {0x033, FieldByte,  TokenByteB, 0x2762E77B, NO_BLOCK, Unless(0xFF) },  //   5
    {0x034, FieldByte,  TokenByteA, 0x6A6700FD, NO_BLOCK, Unless(0xFF) },  //   6
    {0x039, FieldByte,  TokenByteB, 0x83CF6A10, NO_BLOCK, Unless(0x02) },  //   7
    {0x042, FieldByte,  TokenByteB, 0x6B492DDA, 0x039,    Always()     },  //   8
    {0x043, FieldByte,  TokenByteB, 0x09C5BCCC, 0x039,    Always()     },  //   9
    {0x044, FieldByte,  TokenByteB, 0x65370189, 0x039,    Always()     },  //  10
    {0x0AE, FieldByte,  TokenByteB, 0xFFFE0B07, NO_BLOCK, Unless(0xFF) },  //  11
    {0x0AF, FieldByte,  TokenByteB, 0x49639134, NO_BLOCK, Unless(0xFF) },  //  12
    {0x0B1, FieldByte,  TokenByteB, 0x7B3D1F75, NO_BLOCK, Unless(0x03) },  //  13
    {0x0B2, FieldByte,  TokenByteB, 0x6597C573, NO_BLOCK, Unless(0x03) },  //  14
    {0x0B3, FieldByte,  TokenByteB, 0x9D177E57, NO_BLOCK, Unless(0x03) },  //  15
    {0x0BA, FieldByte,  TokenByteB, 0x2CF3DAC9, NO_BLOCK, Unless(0x07) },  //  16
    {0x0BB, FieldByte,  TokenByteB, 0xCE0176EF, NO_BLOCK, Unless(0x07) },  //  17
    {0x0BC, FieldByte,  TokenByteB, 0x2606C42E, NO_BLOCK, Unless(0x07) },  //  18
    {0x0BD, FieldByte,  TokenByteB, 0x35EE96F3, NO_BLOCK, Unless(0xFF) },  //  19
    {0x0BE, FieldByte,  TokenByteB, 0x6574B2C0, NO_BLOCK, Unless(0x03) },  //  20
    {0x0BF, FieldByte,  TokenByteB, 0x249E08D5, NO_BLOCK, Unless(0xFF) },  //  21
    {0x0CA, FieldByte,  TokenByteB, 0x08A45920, NO_BLOCK, Unless(0x03) },  //  22
    {0x0CB, FieldByte,  TokenByteB, 0x6BD32F1C, NO_BLOCK, Unless(0x03) },  //  23
    {0x0CD, FieldDword, TokenDword, 0x9258CF45, NO_BLOCK, WhenOn(0x0CC)},  //  24
    {0x0D1, FieldByte,  TokenByteB, 0x3F307CB3, NO_BLOCK, Unless(0xFF) },  //  25
    {0x0D2, FieldByte,  TokenByteB, 0x53BA449B, NO_BLOCK, Unless(0xFF) },  //  26
    {0x0D3, FieldByte,  TokenByteB, 0xADE79549, NO_BLOCK, Unless(0x0F) },  //  27
    {0x0D6, FieldByte,  TokenByteB, 0x593292BE, NO_BLOCK, Unless(0xFF) },  //  28
    {0x0D7, FieldByte,  TokenByteB, 0xE0604CE9, 0x0D6,    Unless(0xFF) },  //  29
    {0x0D8, FieldByte,  TokenByteB, 0xB2D12C4E, 0x0D6,    Unless(0xFF) },  //  30
    {0x0D9, FieldByte,  TokenByteB, 0xB22E12F7, 0x0D6,    Unless(0xFF) },  //  31
    {0x0DA, FieldByte,  TokenByteB, 0xB3840F07, 0x0D6,    Unless(0xFF) },  //  32
    {0x0DB, FieldByte,  TokenByteB, 0xA2D655C8, 0x0D6,    Unless(0xFF) },  //  33
    {0x0DC, FieldByte,  TokenByteB, 0x03E98A84, 0x0D6,    Unless(0xFF) },  //  34
    {0x0DD, FieldByte,  TokenByteB, 0xBBC7849A, 0x0D6,    Unless(0x00) },  //  35
    {0x0DE, FieldByte,  TokenByteB, 0x5B082A2B, 0x0D6,    WhenOn(0x0DD)},  //  36
    {0x0DF, FieldByte,  TokenByteB, 0x50B2D463, 0x0D6,    Unless(0xFF) },  //  37
    {0x0E0, FieldByte,  TokenByteB, 0xFC23535E, 0x0D6,    Unless(0xFF) },  //  38
    {0x0E1, FieldByte,  TokenByteB, 0xB36B7473, 0x0D6,    Unless(0x00) },  //  39
    {0x0E2, FieldByte,  TokenByteB, 0xDE1D6178, 0x0D6,    WhenOn(0x0E1)},  //  40
    {0x0E3, FieldByte,  TokenByteB, 0xEB6A9FE9, 0x0D6,    Unless(0xFF) },  //  41
    {0x0E4, FieldByte,  TokenByteB, 0x5782D479, 0x0D6,    Unless(0xFF) },  //  42
    {0x0E5, FieldByte,  TokenByteB, 0x5C26F15B, 0x0D6,    Unless(0x00) },  //  43
    {0x0E6, FieldByte,  TokenByteB, 0x4FC9F17E, 0x0D6,    WhenOn(0x0E5)},  //  44
    {0x0E7, FieldByte,  TokenByteB, 0x2BC2CA69, 0x0D6,    Unless(0x00) },  //  45
    {0x0E8, FieldWord,  TokenWord,  0x1A82F1F6, 0x0D6,    WhenOn(0x0E7)},  //  46
    {0x0EA, FieldByte,  TokenByteB, 0xC71A49AA, 0x0D6,    Unless(0x00) },  //  47
    {0x0EB, FieldByte,  TokenByteB, 0x6A594A63, 0x0D6,    WhenOn(0x0EA)},  //  48
    {0x0EC, FieldByte,  TokenByteB, 0x91371469, 0x0D6,    Unless(0x00) },  //  49
    {0x0ED, FieldByte,  TokenByteB, 0xA148AB5F, 0x0D6,    WhenOn(0x0EC)},  //  50
    {0x0EE, FieldByte,  TokenByteB, 0x86ED48B5, 0x0D6,    Unless(0x00) },  //  51
    {0x0EF, FieldWord,  TokenWord,  0x49714C55, 0x0D6,    WhenOn(0x0EE)},  //  52
    {0x0F1, FieldByte,  TokenByteB, 0x6D8E4884, 0x0D6,    Unless(0x00) },  //  53
    {0x0F2, FieldWord,  TokenWord,  0xEF6CF7B3, 0x0D6,    WhenOn(0x0F1)},  //  54
    {0x0F4, FieldByte,  TokenByteB, 0xFBB240FD, 0x0D6,    Unless(0x00) },  //  55
    {0x0F5, FieldWord,  TokenWord,  0x4A05C5E2, 0x0D6,    WhenOn(0x0F4)},  //  56
    {0x0F7, FieldByte,  TokenByteB, 0xBDBA463D, 0x0D6,    Unless(0xFF) },  //  57
    {0x0F8, FieldByte,  TokenByteB, 0x88B9F33B, 0x0D6,    Unless(0xFF) },  //  58
    {0x0F9, FieldByte,  TokenByteB, 0x5EF92FB0, 0x0D6,    Unless(0xFF) },  //  59
    {0x0FA, FieldByte,  TokenByteB, 0x7636900E, 0x0D6,    Unless(0xFF) },  //  60
    {0x0FB, FieldByte,  TokenByteB, 0x8FD5A3D2, 0x0D6,    Unless(0xFF) },  //  61
    {0x0FC, FieldByte,  TokenByteB, 0x4DE9DD1F, 0x0D6,    Unless(0xFF) },  //  62
    {0x0FD, FieldByte,  TokenByteB, 0xA95E4B3B, 0x0D6,    Unless(0xFF) },  //  63
    {0x0FE, FieldByte,  TokenByteB, 0x9E720EC8, 0x0D6,    Unless(0xFF) },  //  64
    {0x0FF, FieldByte,  TokenByteB, 0x2E199CAA, 0x0D6,    Unless(0xFF) },  //  65
    {0x100, FieldByte,  TokenByteB, 0x6AD7647F, 0x0D6,    Unless(0xFF) },  //  66
    {0x101, FieldByte,  TokenByteB, 0xA1E46AFC, 0x0D6,    Unless(0xFF) },  //  67
    {0x102, FieldByte,  TokenByteB, 0xE74CFD9B, 0x0D6,    Unless(0xFF) },  //  68
    {0x103, FieldByte,  TokenByteB, 0x0677966C, NO_BLOCK, Unless(0xFF) },  //  69
    {0x104, FieldByte,  TokenByteB, 0x68444D72, NO_BLOCK, Unless(0xFF) },  //  70
    {0x105, FieldByte,  TokenByteB, 0x2D3BB9D8, NO_BLOCK, Unless(0xFF) },  //  71
    {0x106, FieldByte,  TokenByteB, 0xE7562AB6, NO_BLOCK, Always()     },  //  72
    {0x107, FieldByte,  TokenByteB, 0x133332DF, NO_BLOCK, Always()     },  //  73
    {0x108, FieldByte,  TokenByteB, 0x0853CDAA, NO_BLOCK, Unless(0xFF) },  //  74
    {0x109, FieldByte,  TokenByteB, 0x44D40026, NO_BLOCK, Always()     },  //  75
    {0x10A, FieldByte,  TokenByteB, 0xBC52E5F7, NO_BLOCK, Always()     },  //  76
    {0x10B, FieldByte,  TokenByteB, 0x264B7625, NO_BLOCK, Unless(0xFF) },  //  77
    {0x10C, FieldByte,  TokenByteB, 0x1E974F51, 0x10B,    Always()     },  //  78
    {0x10D, FieldByte,  TokenByteB, 0x3B1B99E9, 0x10B,    Always()     },  //  79
    {0x10E, FieldByte,  TokenByteB, 0x37D13B99, 0x10B,    Always()     },  //  80
    {0x10F, FieldByte,  TokenByteB, 0xDB047BEB, NO_BLOCK, Unless(0xFF) },  //  81
    {0x110, FieldByte,  TokenByteB, 0xD8ADC426, 0x10F,    Unless(0xFF) },  //  82
    {0x111, FieldByte,  TokenByteB, 0xF91E8072, 0x10F,    Unless(0xFF) },  //  83
    {0x112, FieldByte,  TokenByteB, 0x7BBE9AF1, 0x10F,    Unless(0xFF) },  //  84
    {0x113, FieldByte,  TokenByteB, 0x1014364F, 0x10F,    Unless(0xFF) },  //  85
    {0x114, FieldByte,  TokenByteB, 0x9CC11046, NO_BLOCK, Unless(0xFF) },  //  86
    {0x115, FieldByte,  TokenByteB, 0xBFFF404B, 0x114,    Unless(0xFF) },  //  87
    {0x116, FieldByte,  TokenByteB, 0xA80353D7, 0x114,    Unless(0xFF) },  //  88
    {0x117, FieldByte,  TokenByteB, 0x58BF5D3E, 0x114,    Unless(0xFF) },  //  89
    {0x118, FieldByte,  TokenByteB, 0x598E8661, NO_BLOCK, Unless(0xFF) },  //  90
    {0x119, FieldByte,  TokenByteA, 0xCDC03E4E, NO_BLOCK, Always()     },  //  91
    {0x11A, FieldByte,  TokenByteB, 0x7E23FE78, NO_BLOCK, Unless(0xFF) },  //  92
    {0x11B, FieldByte,  TokenByteB, 0xBE8BEBCE, NO_BLOCK, Unless(0xFF) },  //  93
    {0x11C, FieldByte,  TokenByteB, 0x04E6A482, NO_BLOCK, Always()     },  //  94
    {0x11D, FieldByte,  TokenByteB, 0x94451A4B, NO_BLOCK, Unless(0xFF) },  //  95
    {0x11E, FieldByte,  TokenByteB, 0x25FB6EA6, NO_BLOCK, Unless(0xFF) },  //  96
    {0x11F, FieldByte,  TokenByteB, 0x74A08BEC, NO_BLOCK, Always()     },  //  97
    {0x120, FieldByte,  TokenByteB, 0xFF756025, NO_BLOCK, Always()     },  //  98
    {0x121, FieldByte,  TokenByteB, 0x325AEF95, NO_BLOCK, Unless(0xFF) },  //  99
    {0x122, FieldByte,  TokenByteB, 0x9C6D6993, NO_BLOCK, Unless(0xFF) },  // 100
    {0x123, FieldByte,  TokenByteB, 0x42216E4B, NO_BLOCK, Unless(0xFF) },  // 101
    {0x124, FieldByte,  TokenByteB, 0xD1FA6660, NO_BLOCK, Unless(0xFF) },  // 102
    {0x125, FieldByte,  TokenByteB, 0x6301BD18, NO_BLOCK, Unless(0xFF) },  // 103
    {0x126, FieldByte,  TokenByteB, 0x77A2B63A, NO_BLOCK, Unless(0xFF) },  // 104
    {0x127, FieldByte,  TokenByteB, 0x229EDFE4, NO_BLOCK, Unless(0xFF) },  // 105
    {0x128, FieldByte,  TokenByteB, 0xAE6507DA, NO_BLOCK, Unless(0xFF) },  // 106
    {0x129, FieldByte,  TokenByteB, 0x0EF08D04, NO_BLOCK, Unless(0xFF) },  // 107
    {0x12A, FieldByte,  TokenByteB, 0xA01AB8A0, NO_BLOCK, Unless(0xFF) },  // 108
    {0x12B, FieldByte,  TokenByteB, 0x50A6D6CA, NO_BLOCK, Unless(0xFF) },  // 109
    {0x12C, FieldByte,  TokenByteA, 0x6816F949, NO_BLOCK, Unless(0xFF) },  // 110
    {0x12D, FieldByte,  TokenByteB, 0xB424AFF0, NO_BLOCK, Always()     },  // 111
    {0x12E, FieldByte,  TokenByteB, 0x0D0AE86F, NO_BLOCK, Always()     },  // 112
    {0x12F, FieldByte,  TokenByteB, 0x567A1FC0, NO_BLOCK, Unless(0xFF) },  // 113
    {0x130, FieldByte,  TokenByteB, 0xD98B8639, NO_BLOCK, Unless(0xFF) },  // 114
    {0x131, FieldByte,  TokenByteB, 0xF4943BAD, NO_BLOCK, Unless(0xFF) },  // 115
    {0x132, FieldByte,  TokenByteB, 0xFBA23A28, NO_BLOCK, Always()     },  // 116
    {0x133, FieldByte,  TokenByteB, 0x59082CF2, NO_BLOCK, Always()     },  // 117
    {0x134, FieldByte,  TokenByteB, 0x54181A61, NO_BLOCK, Always()     },  // 118
    {0x135, FieldByte,  TokenByteB, 0xF527EBF8, NO_BLOCK, Always()     },  // 119
    {0x136, FieldByte,  TokenByteB, 0xAE7BAEDD, NO_BLOCK, Always()     },  // 120
    {0x137, FieldByte,  TokenByteB, 0xDCD1444A, NO_BLOCK, Always()     },  // 121
    {0x138, FieldByte,  TokenByteA, 0x77E6F2C9, NO_BLOCK, Always()     },  // 122
    {0x139, FieldDword, TokenDword, 0xFAC9F48F, NO_BLOCK, Always()     },  // 123
    {0x13D, FieldDword, TokenDword, 0x745218AD, NO_BLOCK, Always()     },  // 124
    {0x141, FieldByte,  TokenByteB, 0x57122E99, NO_BLOCK, Always()     },  // 125
    {0x142, FieldByte,  TokenByteB, 0x4474D416, NO_BLOCK, Always()     },  // 126
    {0x143, FieldByte,  TokenByteA, 0xE1CC135E, NO_BLOCK, Always()     },  // 127
    {0x144, FieldDword, TokenDword, 0xAF669F33, NO_BLOCK, Always()     },  // 128
    {0x148, FieldDword, TokenDword, 0x81880D15, NO_BLOCK, Always()     },  // 129
    {0x14C, FieldByte,  TokenByteB, 0xA6E92CEE, NO_BLOCK, Always()     },  // 130
    {0x14D, FieldByte,  TokenByteB, 0x4D7E0206, NO_BLOCK, Always()     },  // 131
    {0x14E, FieldByte,  TokenByteB, 0x4E2EDC1B, NO_BLOCK, Always()     },  // 132
    {0x14F, FieldByte,  TokenByteB, 0x23B0B6A1, NO_BLOCK, Always()     },  // 133
    {0x150, FieldByte,  TokenByteB, 0x35D6A4F8, NO_BLOCK, Always()     },  // 134
    {0x151, FieldByte,  TokenByteB, 0x58CCD28A, NO_BLOCK, Always()     },  // 135
    {0x152, FieldByte,  TokenByteB, 0xCDA61022, NO_BLOCK, Always()     },  // 136
    {0x153, FieldByte,  TokenByteB, 0xD9025142, NO_BLOCK, Always()     },  // 137
    {0x15C, FieldByte,  TokenByteB, 0x9C790F4B, NO_BLOCK, Unless(0x00) },  // 138
    {0x16B, FieldByte,  TokenByteB, 0xF1823F38, NO_BLOCK, Unless(0xFF) },  // 139
    {0x16C, FieldByte,  TokenByteB, 0xA31DB44A, NO_BLOCK, Unless(0xFF) },  // 140
    {0x16D, FieldByte,  TokenByteB, 0x4CAD640C, NO_BLOCK, Always()     },  // 141
    {0x16E, FieldByte,  TokenByteB, 0xF0947E37, NO_BLOCK, Unless(0xFF) },  // 142
    {0x189, FieldDword, TokenDword, 0xAB4BABF4, NO_BLOCK, WhenOn(0x188)},  // 143
    {0x281, FieldByte,  TokenByteB, 0xDDB759DA, NO_BLOCK, Unless(0x02) },  // 144
    {0x282, FieldByte,  TokenByteB, 0xA0903F98, NO_BLOCK, Unless(0xFF) },  // 145
    {0x283, FieldByte,  TokenByteB, 0xAF6D3A6F, NO_BLOCK, Unless(0xFF) },  // 146
};

// Follows the table by itself when rows are added or removed; the first static_assert then fails
// until its number is brought up to date.
inline constexpr UINTN TOKEN_MAP_ROW_COUNT = sizeof(mTokenMap) / sizeof(mTokenMap[0]);
// The map reads no record byte beyond this one.
inline constexpr UINT16 TOKEN_MAP_LAST_BYTE = 0x283;

// Static checks of the map: a transcription slip fails the build.
namespace TokenMapChecks {

// Serves the rows-per-setter check. The four expected counts, 130 + 7 + 5 + 4, add up to all 146
// rows, so no row can carry TOKEN_SETTER_COUNT or another value outside the four setters.
constexpr UINTN CountSetter(TOKEN_SETTER Setter) {
  UINTN Count = 0;
  for (const TOKEN_MAP_ROW &Row : mTokenMap) {
    Count += Row.Setter == Setter ? 1 : 0;
  }
  return Count;
}

// The three expected counts, 39 + 95 + 12, again add up to 146, so a row whose condition is
// changed by mistake upsets two of them at once.
constexpr UINTN CountCondition(TOKEN_CONDITION_KIND Kind) {
  UINTN Count = 0;
  for (const TOKEN_MAP_ROW &Row : mTokenMap) {
    Count += Row.Condition.Kind == Kind ? 1 : 0;
  }
  return Count;
}

// The expected counts for the seven skip values add up to 95, the number of TokenUnlessValue rows.
// A row with an eighth skip value would therefore leave one of the sums short.
constexpr UINTN CountSkipValue(UINT8 SkipValue) {
  UINTN Count = 0;
  for (const TOKEN_MAP_ROW &Row : mTokenMap) {
    // The kind has to be tested as well, because Always and WhenOn rows also store 0 in SkipValue.
    // Without that test the count for 0x00 would be 10 + 39 + 12 = 61 instead of 10.
    Count += (Row.Condition.Kind == TokenUnlessValue && Row.Condition.SkipValue == SkipValue) ? 1 : 0;
  }
  return Count;
}

// Both byte setters fall through to FieldByte. A setter added to the enum needs a branch here and
// a case in WriteToken, since the fallbacks differ: byte here, dword there.
constexpr FIELD_WIDTH SetterWidth(TOKEN_SETTER Setter) {
  return Setter == TokenWord ? FieldWord : Setter == TokenDword ? FieldDword : FieldByte;
}

// Each setter takes fields of its own width; skip values are only tested on bytes.
constexpr bool WidthsFitSetters() {
  for (const TOKEN_MAP_ROW &Row : mTokenMap) {
    // A mismatch would alter values without any error at run time: a dword field sent through a
    // byte setter would lose its upper 24 bits in WriteToken's cast, and a byte-wide row sent to
    // the dword setter would carry just one byte of the field.
    if (Row.Width != SetterWidth(Row.Setter)) {
      return false;
    }
    // RowEnabled compares the single byte at Offset with SkipValue. On a word or dword the test
    // would see one byte of the value and could skip a field whose other bytes matter.
    if (Row.Condition.Kind == TokenUnlessValue && Row.Width != FieldByte) {
      return false;
    }
  }
  return true;
}

// Compares each pair of rows once and stops at the first match. A repeated token would let two
// record fields be written to the same token in one walk, with the later row's call coming after
// the earlier one's.
constexpr bool TokensUnique() {
  for (UINTN First = 0; First < TOKEN_MAP_ROW_COUNT; First++) {
    // Starting at First + 1 keeps a row from being compared with itself. For 146 rows that makes
    // 146 * 145 / 2 = 10,585 comparisons, all done by the compiler.
    for (UINTN Second = First + 1; Second < TOKEN_MAP_ROW_COUNT; Second++) {
      if (mTokenMap[First].Token == mTokenMap[Second].Token) {
        return false;
      }
    }
  }
  return true;
}

// Fields lie in bytes 0x023 to 0x283, in rising order, and never overlap.
constexpr bool FieldsAscendAndDisjoint() {
  // The lowest offset the next row may use. It starts at the first field of the map, so no row can
  // reach below 0x023.
  UINT32 NextFree = 0x023;
  for (const TOKEN_MAP_ROW &Row : mTokenMap) {
    // The end test works on the last byte a field covers, not the one after it. The last row gives
    // 0x283 + 1 - 1 = 0x283 and passes; a word at the same offset would end at 0x284 and fail the
    // build.
    if (Row.Offset < NextFree || Row.Offset + Row.Width - 1U > TOKEN_MAP_LAST_BYTE) {
      return false;
    }
    // Gaps are allowed, overlaps are not. Row 1 leaves NextFree at 0x024 and row 2 starts later,
    // at 0x026; the dword of row 123 covers 0x139 to 0x13C and leaves 0x13D, exactly where row 124
    // starts.
    NextFree = Row.Offset + Row.Width;
  }
  return true;
}

// Matches the first byte of a field only. 0x0DD is found as row 35, but 0x029, which lies inside
// the dword of row 3, is not. RowGuardsAsPaired uses the answer to tell its two kinds of guard
// apart.
constexpr bool IsFieldOfMap(UINT16 Offset) {
  for (const TOKEN_MAP_ROW &Row : mTokenMap) {
    if (Row.Offset == Offset) {
      return true;
    }
  }
  return false;
}

// A block directly follows the row that writes its guard byte, and its rows are contiguous.
constexpr bool BlocksFollowTheirGuardRow() {
  // Starts at 1 because the body looks at the row before. The guard of the very first row is thus
  // not examined here; a block needs a guard row ahead of it, so the first row must stay outside
  // any block.
  for (UINTN Index = 1; Index < TOKEN_MAP_ROW_COUNT; Index++) {
    UINT16 Block = mTokenMap[Index].BlockGuard;
    if (Block == NO_BLOCK) {
      continue;
    }
    // True for the first row of a run that shares one guard. Later rows of the run need no further
    // test, as their predecessor already carries the same guard.
    bool StartsBlock = mTokenMap[Index - 1].BlockGuard != Block;
    // For row 8 the row before is row 7, with Offset 0x039 and NO_BLOCK, so the block may start. A
    // further 0x039 row placed after row 11 would count as a new start, and 0x0AE before it is not
    // 0x039, so the build fails; this is what keeps a block in one piece. The NO_BLOCK test keeps
    // a guard row from being part of another block, so blocks do not nest.
    if (StartsBlock && (mTokenMap[Index - 1].Offset != Block || mTokenMap[Index - 1].BlockGuard != NO_BLOCK)) {
      return false;
    }
  }
  return true;
}

// The guard row itself is not counted, since it carries NO_BLOCK: row 28 writes byte 0x0D6, and
// the 40 rows counted for 0x0D6 are rows 29 to 68.
constexpr UINTN CountBlockRows(UINT16 Block) {
  UINTN Count = 0;
  for (const TOKEN_MAP_ROW &Row : mTokenMap) {
    Count += Row.BlockGuard == Block ? 1 : 0;
  }
  return Count;
}

// A row guard is either a byte outside the map right before a dword, or the
// enable byte of the row just before inside the 0x0D6 block (written unless 0x00).
constexpr bool RowGuardsAsPaired() {
  for (UINTN Index = 0; Index < TOKEN_MAP_ROW_COUNT; Index++) {
    const TOKEN_MAP_ROW &Row = mTokenMap[Index];
    if (Row.Condition.Kind != TokenWhenGuardOn) {
      continue;
    }
    // The guard must be the byte directly before the field, as 0x0DD is for row 36 at 0x0DE. This
    // catches a mistyped offset in either place.
    if (Row.Condition.RowGuard + 1U != Row.Offset) {
      return false;
    }
    // Splits the two kinds of guard. 0x0DD is the field of row 35, so row 36 takes this branch;
    // 0x027 belongs to no row, so row 3 takes the other one.
    if (IsFieldOfMap(Row.Condition.RowGuard)) {
      // There is a row before this one: a guard found in the map starts a field below Row.Offset,
      // and since fields ascend, that field belongs to an earlier row.
      const TOKEN_MAP_ROW &Enable = mTokenMap[Index - 1];
      // Enable byte and value work as a pair. With 0x00 in 0x0DD neither row 35 nor row 36 is
      // written; with 0x01 both are; with any other value, such as 0x02, the enable byte is pushed
      // but the value after it is not. All of this holds only while byte 0x0D6 is 0x01.
      if (Enable.Offset != Row.Condition.RowGuard || Enable.Condition.Kind != TokenUnlessValue ||
          Enable.Condition.SkipValue != 0x00 || Row.BlockGuard != 0x0D6) {
        return false;
      }
    } else if (Row.Width != FieldDword || Row.BlockGuard != NO_BLOCK) {
      // Reached by a row whose guard is not pushed itself but is not followed by a dword outside
      // all blocks. Rows 3, 24 and 143, guarded by 0x027, 0x0CC and 0x188, have the required form.
      return false;
    }
  }
  return true;
}

// Adding or removing a row means updating this number and the matching counts in the asserts that
// follow.
static_assert(TOKEN_MAP_ROW_COUNT == 146, "146 rows");
// The totals catch a row that was given the wrong setter of the same width, such as TokenByteA for
// TokenByteB, which the width check cannot see.
static_assert(CountSetter(TokenByteB) == 130 && CountSetter(TokenDword) == 7 && CountSetter(TokenByteA) == 5 &&
                  CountSetter(TokenWord) == 4,
              "rows per setter");
// Totals do not notice two rows that swap their conditions, so the order of a change to the table
// still has to be checked by eye.
static_assert(CountCondition(TokenAlways) == 39 && CountCondition(TokenUnlessValue) == 95 &&
                  CountCondition(TokenWhenGuardOn) == 12,
              "rows per condition");
// Compares totals over the whole map; it does not tie a skip value to a particular row.
static_assert(CountSkipValue(0xFF) == 70 && CountSkipValue(0x00) == 10 && CountSkipValue(0x03) == 8 &&
                  CountSkipValue(0x07) == 3 && CountSkipValue(0x02) == 2 && CountSkipValue(0x01) == 1 &&
                  CountSkipValue(0x0F) == 1,
              "rows per skip value");
// A block with a new guard byte needs its own count here, as rows under a guard that is not listed
// go unnoticed by this assert.
static_assert(CountBlockRows(0x039) == 3 && CountBlockRows(0x0D6) == 40 && CountBlockRows(0x10B) == 3 &&
                  CountBlockRows(0x10F) == 4 && CountBlockRows(0x114) == 3,
              "rows per block");
// WriteToken and the skip test in RowEnabled both rely on this one.
static_assert(WidthsFitSetters(), "setters receive fields of their width");
static_assert(TokensUnique(), "each token occurs once");
// Rows are in call order, so this also means that the service receives the fields in rising record
// order.
static_assert(FieldsAscendAndDisjoint(), "fields ascend without overlap inside 0x023..0x283");
// The guard byte is the field of the row just before its block, so the service is offered the
// enabling value ahead of the values that depend on it.
static_assert(BlocksFollowTheirGuardRow(), "blocks follow their guard rows");
static_assert(RowGuardsAsPaired(), "row guards precede their fields");
// TOKEN_MAP_LAST_BYTE is an index and the record size a count, hence the strict comparison. Guard
// bytes need no check of their own: block guards and row guards both lie below the fields they
// enable.
static_assert(TOKEN_MAP_LAST_BYTE < SETUP_SSP_RECORD_SIZE, "the map lies inside the record");

}  // namespace TokenMapChecks

#endif  // TOKEN_MAP_H_
