// MODEL_ENTRY marks a model function that the driver calls: a boot or runtime
// service, a peer module's protocol member. The driver's code is not trusted to
// keep the stack aligned (a damaged image may call with it 8 bytes off), and
// the model's own code, from the ms_abi prologue's aligned saves of the xmm
// registers on, assumes the 16-byte alignment. So each entry realigns the
// stack before anything else.
#pragma once

#include "include/UefiBaseTypes.h"

#define MODEL_ENTRY EFIAPI __attribute__((force_align_arg_pointer))
