// The mirrored field list of KivSetupSSP as the platform's documentation
// gives it: for each of the 45 entries, in the order of comparison, the Setup
// field, the mirror field that copies it and their common width. Typed out
// here, apart from the driver's list, and the special option beside it.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace expected {

struct MirroredField {
  int Entry;  // 1 to 45
  uint16_t SetupOffset;
  uint16_t MirrorOffset;
  int Width;  // 1, 2 or 4 bytes
};

inline const std::array<MirroredField, 45> &MirroredFields() {
  static const std::array<MirroredField, 45> fields = {{
      { 1, 0xF89, 0x023, 1},
      { 2, 0xF8A, 0x024, 1},
      { 3, 0xF8B, 0x02D, 1},
      { 4, 0xF8C, 0x09A, 1},
      { 5, 0xF8D, 0x09E, 1},
      { 6, 0xF8E, 0x09F, 1},
      { 7, 0xF8F, 0x0A8, 1},
      { 8, 0xF90, 0x0A9, 1},
      { 9, 0xF91, 0x18E, 1},
      {10, 0xF92, 0x18F, 4},
      {11, 0xF96, 0x199, 1},
      {12, 0xF97, 0x181, 1},
      {13, 0xF7F, 0x182, 1},
      {14, 0xF80, 0x183, 1},
      {15, 0xF81, 0x184, 4},
      {16, 0xF85, 0x154, 1},
      {17, 0xF86, 0x156, 1},
      {18, 0xF87, 0x198, 1},
      {19, 0xF88, 0x19A, 1},
      {20, 0xF98, 0x0BA, 1},
      {21, 0xF99, 0x0C0, 1},
      {22, 0xF9A, 0x0BB, 1},
      {23, 0xF9B, 0x0BC, 1},
      {24, 0xF9D, 0x126, 1},
      {25, 0xF9E, 0x127, 1},
      {26, 0xF9C, 0x1DB, 1},
      {27, 0xFA4, 0x0B5, 1},
      {28, 0xFA5, 0x124, 1},
      {29, 0xFA6, 0x157, 1},
      {30, 0xFA7, 0x158, 1},
      {31, 0xFA1, 0x15A, 1},
      {32, 0xFA8, 0x15F, 1},
      {33, 0xFA9, 0x160, 2},
      {34, 0xFAB, 0x162, 1},
      {35, 0xFAC, 0x026, 1},
      {36, 0xFAD, 0x027, 1},
      {37, 0xFAE, 0x028, 4},
      {38, 0xFB3, 0x193, 1},
      {39, 0xFB4, 0x194, 1},
      {40, 0xFB5, 0x195, 1},
      {41, 0xFB6, 0x196, 1},
      {42, 0xFB7, 0x197, 1},
      {43, 0xFB8, 0x0D1, 1},
      {44, 0xFB8, 0x0D2, 1},
      {45, 0xFB9, 0x105, 1},
  }};
  return fields;
}

// The special option: mirror byte 0x23D copies Setup byte 0x18F, a Setup 2
// stored as 3.
inline constexpr uint16_t kSpecialOptionSetup = 0x18F;
inline constexpr uint16_t kSpecialOptionMirror = 0x23D;

inline constexpr size_t kSetupSize = 4026;
inline constexpr size_t kMirrorSize = 1668;

// The mirror after a copy of every listed field from Setup.
inline std::vector<uint8_t> CopyListedFields(const std::vector<uint8_t> &setup, std::vector<uint8_t> mirror) {
  for (const MirroredField &field : MirroredFields()) {
    for (int i = 0; i < field.Width; i++) mirror[field.MirrorOffset + i] = setup[field.SetupOffset + i];
  }
  return mirror;
}

// Whether the special option counts as equal: M == S, or M == 3 and S == 2.
inline bool SpecialOptionInStep(uint8_t mirror, uint8_t setup) { return mirror == setup || (mirror == 3 && setup == 2); }
inline uint8_t SpecialOptionStored(uint8_t setup) { return setup == 2 ? 3 : setup; }

}  // namespace expected
