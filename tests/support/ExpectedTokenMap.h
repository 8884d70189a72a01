// The configuration token map as the platform's documentation gives it, row
// for row: the record offset and width of each field, the setter that takes
// it, its token identifier, the guard byte of its block and its own
// condition. Typed out here on purpose, apart from the driver's table, so
// that a test that walks it knows the answer without asking the driver.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace expected {

// Works out, from a raw record alone, the list of setter calls that a push of that record should
// make. ExpectedSetterCalls walks the rows of TokenMap in order, asks RowWritten whether the block
// guard and the row's own condition let the row through, and turns each row that passes into a
// SetterCall with the value that ReadField takes from the record. The record and the table are
// just read, and no bounds are checked, so the caller must supply a record that covers every
// offset in the table.
enum class Setter { ByteA, ByteB, Word, Dword };

// The text ends up in SetterCall::Setter and is compared as a string, so its spelling counts. With
// no default label, a compiler that warns about unhandled enumerators points here when one is
// added.
inline const char *SetterName(Setter setter) {
  switch (setter) {
    case Setter::ByteA: return "SetTokenByteA";
    case Setter::ByteB: return "SetTokenByteB";
    case Setter::Word: return "SetTokenWord";
    case Setter::Dword: return "SetTokenDword";
  }
  return "?";
}

// Selects the meaning of RowCondition::Value: a field value under SkipValue, a record offset under
// OnlyIfOne, unused under Always. A new kind also needs a branch in RowWritten, where an unhandled
// one counts as not written.
enum class Condition {
  Always,     // written whenever its block (if any) is enabled
  SkipValue,  // written unless the field holds Value
  OnlyIfOne,  // written only when the record byte at Value holds 0x01
};

// One number serves two purposes, so it needs 16 bits: the skip values in the table fit in a byte,
// but a guard offset such as 0x188 does not. The three helpers below keep Kind and Value in
// agreement.
struct RowCondition {
  Condition Kind;
  uint16_t Value;  // the skip value, or the offset of the row guard byte
};

constexpr RowCondition Always() { return {Condition::Always, 0}; }
constexpr RowCondition SkipIf(uint16_t value) { return {Condition::SkipValue, value}; }
// The argument is a place in the record, not a value: OnlyIfOne(0x0E7) compares the byte at 0x0E7
// with 1.
constexpr RowCondition OnlyIfOne(uint16_t guard) { return {Condition::OnlyIfOne, guard}; }

// Cannot be a real guard offset, since the record ends at 1,668 (0x684) bytes. Zero would not do
// as a marker, because offset 0 is a valid byte of the record.
inline constexpr uint16_t kNoBlock = 0xFFFF;

// Width and Via have to agree: one-byte rows use either byte setter, two-byte rows the word setter
// and four-byte rows the dword setter. ReadField goes by Width and the expected name by Via, so a
// mismatch would give a wrong expectation without any error.
struct TokenRow {
  int Row;          // 1 to 146, the call order
  uint16_t Offset;  // into the 1,668-byte KivSetupSSP record
  int Width;        // 1, 2 or 4 bytes, little-endian
  Setter Via;
  uint32_t Token;
  uint16_t Block;  // guard byte of the row's block, or kNoBlock
  RowCondition When;
};

inline constexpr Setter kByteA = Setter::ByteA;
inline constexpr Setter kByteB = Setter::ByteB;
inline constexpr Setter kWord = Setter::Word;
inline constexpr Setter kDword = Setter::Dword;

// A local static of an inline function is one object for the whole program, so the returned
// reference stays valid and callers in different test files share the same rows.
inline const std::array<TokenRow, 146> &TokenMap() {
  // Extra rows fail to compile, but missing ones do not: std::array fills the rest with zeroed
  // rows, whose Block 0 is an offset and not kNoBlock. A block's guard byte is itself the field of
  // an earlier row: 0x039 is row 7 and guards rows 8 to 10, so a 0x00 there is written by row 7
  // while those three rows are held back. A row guard may have no row of its own, as with 0x027
  // for row 3.
  static const std::array<TokenRow, 146> map = {{
      {  1, 0x023, 1, kByteB, 0x9DA294C2, kNoBlock, SkipIf(0x01)},
      {  2, 0x026, 1, kByteB, 0x55876720, kNoBlock, SkipIf(0x03)},
      {  3, 0x028, 4, kDword, 0xA7C33753, kNoBlock, OnlyIfOne(0x027)},
      {  4, 0x032, 1, kByteB, 0xD1091CD0, kNoBlock, SkipIf(0x03)},
      {  5, 0x033, 1, kByteB, 0x2762E77B, kNoBlock, SkipIf(0xFF)},
      {  6, 0x034, 1, kByteA, 0x6A6700FD, kNoBlock, SkipIf(0xFF)},
      {  7, 0x039, 1, kByteB, 0x83CF6A10, kNoBlock, SkipIf(0x02)},
      {  8, 0x042, 1, kByteB, 0x6B492DDA, 0x039, Always()},
      {  9, 0x043, 1, kByteB, 0x09C5BCCC, 0x039, Always()},
      { 10, 0x044, 1, kByteB, 0x65370189, 0x039, Always()},
      { 11, 0x0AE, 1, kByteB, 0xFFFE0B07, kNoBlock, SkipIf(0xFF)},
      { 12, 0x0AF, 1, kByteB, 0x49639134, kNoBlock, SkipIf(0xFF)},
      { 13, 0x0B1, 1, kByteB, 0x7B3D1F75, kNoBlock, SkipIf(0x03)},
      { 14, 0x0B2, 1, kByteB, 0x6597C573, kNoBlock, SkipIf(0x03)},
      { 15, 0x0B3, 1, kByteB, 0x9D177E57, kNoBlock, SkipIf(0x03)},
      { 16, 0x0BA, 1, kByteB, 0x2CF3DAC9, kNoBlock, SkipIf(0x07)},
      { 17, 0x0BB, 1, kByteB, 0xCE0176EF, kNoBlock, SkipIf(0x07)},
      { 18, 0x0BC, 1, kByteB, 0x2606C42E, kNoBlock, SkipIf(0x07)},
      { 19, 0x0BD, 1, kByteB, 0x35EE96F3, kNoBlock, SkipIf(0xFF)},
      { 20, 0x0BE, 1, kByteB, 0x6574B2C0, kNoBlock, SkipIf(0x03)},
      { 21, 0x0BF, 1, kByteB, 0x249E08D5, kNoBlock, SkipIf(0xFF)},
      { 22, 0x0CA, 1, kByteB, 0x08A45920, kNoBlock, SkipIf(0x03)},
      { 23, 0x0CB, 1, kByteB, 0x6BD32F1C, kNoBlock, SkipIf(0x03)},
      { 24, 0x0CD, 4, kDword, 0x9258CF45, kNoBlock, OnlyIfOne(0x0CC)},
      { 25, 0x0D1, 1, kByteB, 0x3F307CB3, kNoBlock, SkipIf(0xFF)},
      { 26, 0x0D2, 1, kByteB, 0x53BA449B, kNoBlock, SkipIf(0xFF)},
      { 27, 0x0D3, 1, kByteB, 0xADE79549, kNoBlock, SkipIf(0x0F)},
      { 28, 0x0D6, 1, kByteB, 0x593292BE, kNoBlock, SkipIf(0xFF)},
      { 29, 0x0D7, 1, kByteB, 0xE0604CE9, 0x0D6, SkipIf(0xFF)},
      { 30, 0x0D8, 1, kByteB, 0xB2D12C4E, 0x0D6, SkipIf(0xFF)},
      { 31, 0x0D9, 1, kByteB, 0xB22E12F7, 0x0D6, SkipIf(0xFF)},
      { 32, 0x0DA, 1, kByteB, 0xB3840F07, 0x0D6, SkipIf(0xFF)},
      { 33, 0x0DB, 1, kByteB, 0xA2D655C8, 0x0D6, SkipIf(0xFF)},
      { 34, 0x0DC, 1, kByteB, 0x03E98A84, 0x0D6, SkipIf(0xFF)},
      { 35, 0x0DD, 1, kByteB, 0xBBC7849A, 0x0D6, SkipIf(0x00)},
      { 36, 0x0DE, 1, kByteB, 0x5B082A2B, 0x0D6, OnlyIfOne(0x0DD)},
      { 37, 0x0DF, 1, kByteB, 0x50B2D463, 0x0D6, SkipIf(0xFF)},
      { 38, 0x0E0, 1, kByteB, 0xFC23535E, 0x0D6, SkipIf(0xFF)},
      { 39, 0x0E1, 1, kByteB, 0xB36B7473, 0x0D6, SkipIf(0x00)},
      { 40, 0x0E2, 1, kByteB, 0xDE1D6178, 0x0D6, OnlyIfOne(0x0E1)},
      { 41, 0x0E3, 1, kByteB, 0xEB6A9FE9, 0x0D6, SkipIf(0xFF)},
      { 42, 0x0E4, 1, kByteB, 0x5782D479, 0x0D6, SkipIf(0xFF)},
      { 43, 0x0E5, 1, kByteB, 0x5C26F15B, 0x0D6, SkipIf(0x00)},
      { 44, 0x0E6, 1, kByteB, 0x4FC9F17E, 0x0D6, OnlyIfOne(0x0E5)},
      { 45, 0x0E7, 1, kByteB, 0x2BC2CA69, 0x0D6, SkipIf(0x00)},
      { 46, 0x0E8, 2, kWord, 0x1A82F1F6, 0x0D6, OnlyIfOne(0x0E7)},
      { 47, 0x0EA, 1, kByteB, 0xC71A49AA, 0x0D6, SkipIf(0x00)},
      { 48, 0x0EB, 1, kByteB, 0x6A594A63, 0x0D6, OnlyIfOne(0x0EA)},
      { 49, 0x0EC, 1, kByteB, 0x91371469, 0x0D6, SkipIf(0x00)},
      { 50, 0x0ED, 1, kByteB, 0xA148AB5F, 0x0D6, OnlyIfOne(0x0EC)},
      { 51, 0x0EE, 1, kByteB, 0x86ED48B5, 0x0D6, SkipIf(0x00)},
      { 52, 0x0EF, 2, kWord, 0x49714C55, 0x0D6, OnlyIfOne(0x0EE)},
      { 53, 0x0F1, 1, kByteB, 0x6D8E4884, 0x0D6, SkipIf(0x00)},
      { 54, 0x0F2, 2, kWord, 0xEF6CF7B3, 0x0D6, OnlyIfOne(0x0F1)},
      { 55, 0x0F4, 1, kByteB, 0xFBB240FD, 0x0D6, SkipIf(0x00)},
      { 56, 0x0F5, 2, kWord, 0x4A05C5E2, 0x0D6, OnlyIfOne(0x0F4)},
      { 57, 0x0F7, 1, kByteB, 0xBDBA463D, 0x0D6, SkipIf(0xFF)},
      { 58, 0x0F8, 1, kByteB, 0x88B9F33B, 0x0D6, SkipIf(0xFF)},
      { 59, 0x0F9, 1, kByteB, 0x5EF92FB0, 0x0D6, SkipIf(0xFF)},
      { 60, 0x0FA, 1, kByteB, 0x7636900E, 0x0D6, SkipIf(0xFF)},
      { 61, 0x0FB, 1, kByteB, 0x8FD5A3D2, 0x0D6, SkipIf(0xFF)},
      { 62, 0x0FC, 1, kByteB, 0x4DE9DD1F, 0x0D6, SkipIf(0xFF)},
      { 63, 0x0FD, 1, kByteB, 0xA95E4B3B, 0x0D6, SkipIf(0xFF)},
      { 64, 0x0FE, 1, kByteB, 0x9E720EC8, 0x0D6, SkipIf(0xFF)},
      { 65, 0x0FF, 1, kByteB, 0x2E199CAA, 0x0D6, SkipIf(0xFF)},
      { 66, 0x100, 1, kByteB, 0x6AD7647F, 0x0D6, SkipIf(0xFF)},
      { 67, 0x101, 1, kByteB, 0xA1E46AFC, 0x0D6, SkipIf(0xFF)},
      { 68, 0x102, 1, kByteB, 0xE74CFD9B, 0x0D6, SkipIf(0xFF)},
      { 69, 0x103, 1, kByteB, 0x0677966C, kNoBlock, SkipIf(0xFF)},
      { 70, 0x104, 1, kByteB, 0x68444D72, kNoBlock, SkipIf(0xFF)},
      { 71, 0x105, 1, kByteB, 0x2D3BB9D8, kNoBlock, SkipIf(0xFF)},
      { 72, 0x106, 1, kByteB, 0xE7562AB6, kNoBlock, Always()},
      { 73, 0x107, 1, kByteB, 0x133332DF, kNoBlock, Always()},
      { 74, 0x108, 1, kByteB, 0x0853CDAA, kNoBlock, SkipIf(0xFF)},
      { 75, 0x109, 1, kByteB, 0x44D40026, kNoBlock, Always()},
      { 76, 0x10A, 1, kByteB, 0xBC52E5F7, kNoBlock, Always()},
      { 77, 0x10B, 1, kByteB, 0x264B7625, kNoBlock, SkipIf(0xFF)},
      { 78, 0x10C, 1, kByteB, 0x1E974F51, 0x10B, Always()},
      { 79, 0x10D, 1, kByteB, 0x3B1B99E9, 0x10B, Always()},
      { 80, 0x10E, 1, kByteB, 0x37D13B99, 0x10B, Always()},
      { 81, 0x10F, 1, kByteB, 0xDB047BEB, kNoBlock, SkipIf(0xFF)},
      { 82, 0x110, 1, kByteB, 0xD8ADC426, 0x10F, SkipIf(0xFF)},
      { 83, 0x111, 1, kByteB, 0xF91E8072, 0x10F, SkipIf(0xFF)},
      { 84, 0x112, 1, kByteB, 0x7BBE9AF1, 0x10F, SkipIf(0xFF)},
      { 85, 0x113, 1, kByteB, 0x1014364F, 0x10F, SkipIf(0xFF)},
      { 86, 0x114, 1, kByteB, 0x9CC11046, kNoBlock, SkipIf(0xFF)},
      { 87, 0x115, 1, kByteB, 0xBFFF404B, 0x114, SkipIf(0xFF)},
      { 88, 0x116, 1, kByteB, 0xA80353D7, 0x114, SkipIf(0xFF)},
      { 89, 0x117, 1, kByteB, 0x58BF5D3E, 0x114, SkipIf(0xFF)},
      { 90, 0x118, 1, kByteB, 0x598E8661, kNoBlock, SkipIf(0xFF)},
      { 91, 0x119, 1, kByteA, 0xCDC03E4E, kNoBlock, Always()},
      { 92, 0x11A, 1, kByteB, 0x7E23FE78, kNoBlock, SkipIf(0xFF)},
      { 93, 0x11B, 1, kByteB, 0xBE8BEBCE, kNoBlock, SkipIf(0xFF)},
      { 94, 0x11C, 1, kByteB, 0x04E6A482, kNoBlock, Always()},
      { 95, 0x11D, 1, kByteB, 0x94451A4B, kNoBlock, SkipIf(0xFF)},
      { 96, 0x11E, 1, kByteB, 0x25FB6EA6, kNoBlock, SkipIf(0xFF)},
      { 97, 0x11F, 1, kByteB, 0x74A08BEC, kNoBlock, Always()},
      { 98, 0x120, 1, kByteB, 0xFF756025, kNoBlock, Always()},
      { 99, 0x121, 1, kByteB, 0x325AEF95, kNoBlock, SkipIf(0xFF)},
      {100, 0x122, 1, kByteB, 0x9C6D6993, kNoBlock, SkipIf(0xFF)},
      {101, 0x123, 1, kByteB, 0x42216E4B, kNoBlock, SkipIf(0xFF)},
      {102, 0x124, 1, kByteB, 0xD1FA6660, kNoBlock, SkipIf(0xFF)},
      {103, 0x125, 1, kByteB, 0x6301BD18, kNoBlock, SkipIf(0xFF)},
      {104, 0x126, 1, kByteB, 0x77A2B63A, kNoBlock, SkipIf(0xFF)},
      {105, 0x127, 1, kByteB, 0x229EDFE4, kNoBlock, SkipIf(0xFF)},
      {106, 0x128, 1, kByteB, 0xAE6507DA, kNoBlock, SkipIf(0xFF)},
      {107, 0x129, 1, kByteB, 0x0EF08D04, kNoBlock, SkipIf(0xFF)},
      {108, 0x12A, 1, kByteB, 0xA01AB8A0, kNoBlock, SkipIf(0xFF)},
      {109, 0x12B, 1, kByteB, 0x50A6D6CA, kNoBlock, SkipIf(0xFF)},
      {110, 0x12C, 1, kByteA, 0x6816F949, kNoBlock, SkipIf(0xFF)},
      {111, 0x12D, 1, kByteB, 0xB424AFF0, kNoBlock, Always()},
      {112, 0x12E, 1, kByteB, 0x0D0AE86F, kNoBlock, Always()},
      {113, 0x12F, 1, kByteB, 0x567A1FC0, kNoBlock, SkipIf(0xFF)},
      {114, 0x130, 1, kByteB, 0xD98B8639, kNoBlock, SkipIf(0xFF)},
      {115, 0x131, 1, kByteB, 0xF4943BAD, kNoBlock, SkipIf(0xFF)},
      {116, 0x132, 1, kByteB, 0xFBA23A28, kNoBlock, Always()},
      {117, 0x133, 1, kByteB, 0x59082CF2, kNoBlock, Always()},
      {118, 0x134, 1, kByteB, 0x54181A61, kNoBlock, Always()},
      {119, 0x135, 1, kByteB, 0xF527EBF8, kNoBlock, Always()},
      {120, 0x136, 1, kByteB, 0xAE7BAEDD, kNoBlock, Always()},
      {121, 0x137, 1, kByteB, 0xDCD1444A, kNoBlock, Always()},
      {122, 0x138, 1, kByteA, 0x77E6F2C9, kNoBlock, Always()},
      {123, 0x139, 4, kDword, 0xFAC9F48F, kNoBlock, Always()},
      {124, 0x13D, 4, kDword, 0x745218AD, kNoBlock, Always()},
      {125, 0x141, 1, kByteB, 0x57122E99, kNoBlock, Always()},
      {126, 0x142, 1, kByteB, 0x4474D416, kNoBlock, Always()},
      {127, 0x143, 1, kByteA, 0xE1CC135E, kNoBlock, Always()},
      {128, 0x144, 4, kDword, 0xAF669F33, kNoBlock, Always()},
      {129, 0x148, 4, kDword, 0x81880D15, kNoBlock, Always()},
      {130, 0x14C, 1, kByteB, 0xA6E92CEE, kNoBlock, Always()},
      {131, 0x14D, 1, kByteB, 0x4D7E0206, kNoBlock, Always()},
      {132, 0x14E, 1, kByteB, 0x4E2EDC1B, kNoBlock, Always()},
      {133, 0x14F, 1, kByteB, 0x23B0B6A1, kNoBlock, Always()},
      {134, 0x150, 1, kByteB, 0x35D6A4F8, kNoBlock, Always()},
      {135, 0x151, 1, kByteB, 0x58CCD28A, kNoBlock, Always()},
      {136, 0x152, 1, kByteB, 0xCDA61022, kNoBlock, Always()},
      {137, 0x153, 1, kByteB, 0xD9025142, kNoBlock, Always()},
      {138, 0x15C, 1, kByteB, 0x9C790F4B, kNoBlock, SkipIf(0x00)},
      {139, 0x16B, 1, kByteB, 0xF1823F38, kNoBlock, SkipIf(0xFF)},
      {140, 0x16C, 1, kByteB, 0xA31DB44A, kNoBlock, SkipIf(0xFF)},
      {141, 0x16D, 1, kByteB, 0x4CAD640C, kNoBlock, Always()},
      {142, 0x16E, 1, kByteB, 0xF0947E37, kNoBlock, SkipIf(0xFF)},
      {143, 0x189, 4, kDword, 0xAB4BABF4, kNoBlock, OnlyIfOne(0x188)},
      {144, 0x281, 1, kByteB, 0xDDB759DA, kNoBlock, SkipIf(0x02)},
      {145, 0x282, 1, kByteB, 0xA0903F98, kNoBlock, SkipIf(0xFF)},
      {146, 0x283, 1, kByteB, 0xAF6D3A6F, kNoBlock, SkipIf(0xFF)},
  }};
  return map;
}

// One setter call of the push, as a recording service sees it.
struct SetterCall {
  std::string Setter;
  uint8_t Scope;
  uint32_t Token;
  uint32_t Value;
  // Compares all four members, so two call lists are equal only when length, order and each member
  // match.
  bool operator==(const SetterCall &) const = default;
};

// Goes from the highest byte down, so the byte at offset ends up lowest: 78 56 34 12 with width 4
// builds 0x12, 0x1234, 0x123456 and then 0x12345678. Reading by bytes also suits fields at odd
// offsets, such as 0x139, and does not depend on the host's byte order. Width must not exceed 4,
// or the top bytes are shifted out.
inline uint32_t ReadField(const uint8_t *record, uint16_t offset, int width) {
  uint32_t value = 0;
  for (int i = width - 1; i >= 0; i--) value = (value << 8) | record[offset + i];
  return value;
}

// Whether a row is written for this record.
inline bool RowWritten(const TokenRow &row, const uint8_t *record) {
  // The guard must be exactly 0x01; 0x00, 0x02 and 0xFF all disable the block. The kNoBlock test
  // has to come first, since 0xFFFF as an index would read beyond the record.
  if (row.Block != kNoBlock && record[row.Block] != 0x01) return false;
  switch (row.When.Kind) {
    case Condition::Always: return true;
    // Looks at one byte, which is enough because every SkipValue row in the table is one byte
    // wide.
    case Condition::SkipValue: return record[row.Offset] != row.When.Value;
    // With block 0x0D6 enabled, a 0x00 at 0x0DD stops rows 35 and 36, 0x01 lets both through, and
    // 0x02 writes row 35 but not row 36.
    case Condition::OnlyIfOne: return record[row.When.Value] == 0x01;
  }
  // Covers a Kind outside the three enumerators, which would otherwise run off the end of a
  // function that returns bool.
  return false;
}

// The setter calls a push of this record makes, in order, all in scope 3.
inline std::vector<SetterCall> ExpectedSetterCalls(const uint8_t *record) {
  std::vector<SetterCall> calls;
  // Rows that are held back leave no placeholder in the list, so the index of a call is not its
  // row number.
  for (const TokenRow &row : TokenMap()) {
    if (RowWritten(row, record)) {
      // Row 46, for example, passes when 0x0D6 and 0x0E7 both hold 0x01; with 0x34 at 0x0E8 and
      // 0x12 at 0x0E9 it adds SetTokenWord, scope 3, token 0x1A82F1F6, value 0x1234.
      calls.push_back({SetterName(row.Via), 3, row.Token, ReadField(record, row.Offset, row.Width)});
    }
  }
  return calls;
}

}  // namespace expected
