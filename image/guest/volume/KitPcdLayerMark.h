// Installed by the kit's PCD layer module once it answers tokens 575 and 576:
// without it the firmware's PCD database answers them, with whatever it holds.
#ifndef KIT_PCD_LAYER_MARK_H_
#define KIT_PCD_LAYER_MARK_H_

#include "include/UefiBaseTypes.h"

inline constexpr EFI_GUID gKitPcdLayerMarkGuid = {0x01CA6512, 0xB45C, 0x4C67, {0xA2, 0x9D, 0x58, 0xB1, 0xAF, 0x8F, 0xCF, 0x50}};

#endif  // KIT_PCD_LAYER_MARK_H_
