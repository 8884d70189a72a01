// The layout of the mirror variable "KivSetupSSP" as the platform documents
// it: which of its bytes copy which bytes of "Setup" (entries numbered from 1
// in that order), and the special option kept apart from them. The model's
// own copy, written out from the platform's documentation and never taken
// from the driver: the readable log explains a mirror write with it, so a
// driver that copies the wrong byte shows up as an unexplained change.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dxesim {

struct MirrorField {
  uint16_t setupOffset;
  uint16_t mirrorOffset;
  uint8_t bytes;  // 1, 2 or 4, little-endian
};

// Entries 43 and 44 copy one Setup byte, 0xFB8.
inline constexpr MirrorField kMirrorFields[] = {
    {0xF89, 0x023, 1}, {0xF8A, 0x024, 1}, {0xF8B, 0x02D, 1},  // 1-3
    {0xF8C, 0x09A, 1}, {0xF8D, 0x09E, 1}, {0xF8E, 0x09F, 1},  // 4-6
    {0xF8F, 0x0A8, 1}, {0xF90, 0x0A9, 1}, {0xF91, 0x18E, 1},  // 7-9
    {0xF92, 0x18F, 4}, {0xF96, 0x199, 1}, {0xF97, 0x181, 1},  // 10-12
    {0xF7F, 0x182, 1}, {0xF80, 0x183, 1}, {0xF81, 0x184, 4},  // 13-15
    {0xF85, 0x154, 1}, {0xF86, 0x156, 1}, {0xF87, 0x198, 1},  // 16-18
    {0xF88, 0x19A, 1}, {0xF98, 0x0BA, 1}, {0xF99, 0x0C0, 1},  // 19-21
    {0xF9A, 0x0BB, 1}, {0xF9B, 0x0BC, 1}, {0xF9D, 0x126, 1},  // 22-24
    {0xF9E, 0x127, 1}, {0xF9C, 0x1DB, 1}, {0xFA4, 0x0B5, 1},  // 25-27
    {0xFA5, 0x124, 1}, {0xFA6, 0x157, 1}, {0xFA7, 0x158, 1},  // 28-30
    {0xFA1, 0x15A, 1}, {0xFA8, 0x15F, 1}, {0xFA9, 0x160, 2},  // 31-33
    {0xFAB, 0x162, 1}, {0xFAC, 0x026, 1}, {0xFAD, 0x027, 1},  // 34-36
    {0xFAE, 0x028, 4}, {0xFB3, 0x193, 1}, {0xFB4, 0x194, 1},  // 37-39
    {0xFB5, 0x195, 1}, {0xFB6, 0x196, 1}, {0xFB7, 0x197, 1},  // 40-42
    {0xFB8, 0x0D1, 1}, {0xFB8, 0x0D2, 1}, {0xFB9, 0x105, 1},  // 43-45
};
inline constexpr size_t kMirrorFieldCount = sizeof(kMirrorFields) / sizeof(kMirrorFields[0]);
static_assert(kMirrorFieldCount == 45, "KivSetupSSP mirrors 45 Setup fields");

// The special option: Setup byte 0x18F, mirrored at 0x23D.
inline constexpr uint16_t kSpecialOptionSetupOffset = 0x18F;
inline constexpr uint16_t kSpecialOptionMirrorOffset = 0x23D;

}  // namespace dxesim
