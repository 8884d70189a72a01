// Which mirror bytes copy each Setup byte of the mirrored field list, written
// out byte by byte (a dword is four rows here) so that the tests check the
// driver's field list against an independent account of it.
#pragma once

#include <cstdint>
#include <vector>

namespace mirror_test {

struct SetupByteCopies {
  uint16_t setup;
  std::vector<uint16_t> mirror;  // empty: no entry reads this Setup byte
};

inline const std::vector<SetupByteCopies> &MirrorByteMap() {
  static const std::vector<SetupByteCopies> map = {
      {0xF7F, {0x182}}, {0xF80, {0x183}}, {0xF81, {0x184}}, {0xF82, {0x185}}, {0xF83, {0x186}},
      {0xF84, {0x187}}, {0xF85, {0x154}}, {0xF86, {0x156}}, {0xF87, {0x198}}, {0xF88, {0x19A}},
      {0xF89, {0x023}}, {0xF8A, {0x024}}, {0xF8B, {0x02D}}, {0xF8C, {0x09A}}, {0xF8D, {0x09E}},
      {0xF8E, {0x09F}}, {0xF8F, {0x0A8}}, {0xF90, {0x0A9}}, {0xF91, {0x18E}}, {0xF92, {0x18F}},
      {0xF93, {0x190}}, {0xF94, {0x191}}, {0xF95, {0x192}}, {0xF96, {0x199}}, {0xF97, {0x181}},
      {0xF98, {0x0BA}}, {0xF99, {0x0C0}}, {0xF9A, {0x0BB}}, {0xF9B, {0x0BC}}, {0xF9C, {0x1DB}},
      {0xF9D, {0x126}}, {0xF9E, {0x127}}, {0xF9F, {}},      {0xFA0, {}},      {0xFA1, {0x15A}},
      {0xFA2, {}},      {0xFA3, {}},      {0xFA4, {0x0B5}}, {0xFA5, {0x124}}, {0xFA6, {0x157}},
      {0xFA7, {0x158}}, {0xFA8, {0x15F}}, {0xFA9, {0x160}}, {0xFAA, {0x161}}, {0xFAB, {0x162}},
      {0xFAC, {0x026}}, {0xFAD, {0x027}}, {0xFAE, {0x028}}, {0xFAF, {0x029}}, {0xFB0, {0x02A}},
      {0xFB1, {0x02B}}, {0xFB2, {}},      {0xFB3, {0x193}}, {0xFB4, {0x194}}, {0xFB5, {0x195}},
      {0xFB6, {0x196}}, {0xFB7, {0x197}}, {0xFB8, {0x0D1, 0x0D2}}, {0xFB9, {0x105}},
  };
  return map;
}

inline constexpr uint16_t kSpecialSetup = 0x18F;
inline constexpr uint16_t kSpecialMirror = 0x23D;

// A Setup and a mirror that are in step: every listed mirror byte equals its
// source, and the special option is equal untranslated.
inline void MakeInStep(std::vector<uint8_t> &setup, std::vector<uint8_t> &mirror) {
  setup.assign(4026, 0);
  mirror.assign(1668, 0);
  for (size_t i = 0; i < setup.size(); i++) setup[i] = static_cast<uint8_t>(i * 13 + 5);
  for (size_t i = 0; i < mirror.size(); i++) mirror[i] = static_cast<uint8_t>(i * 29 + 11);
  for (const SetupByteCopies &row : MirrorByteMap()) {
    for (uint16_t m : row.mirror) mirror[m] = setup[row.setup];
  }
  setup[kSpecialSetup] = 0x05;
  mirror[kSpecialMirror] = 0x05;
}

}  // namespace mirror_test
