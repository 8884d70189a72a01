// The hardware debugger's interface as the processor carries it: the print
// signal, one 32-bit OUT with ECX = EDX = the magic (DX, the port, is its low
// 16 bits), EAX the text's address and EBX its length; and the halt query,
// CPUID with EAX = the query leaf, EBX = the halt function and ECX the halt
// code, answered in SI.
#pragma once

#include <cstdint>

namespace dxesim {

inline constexpr uint32_t kDebuggerPrintMagic = 0xC0BF99CC;
inline constexpr uint32_t kDebuggerQueryLeaf = 0xBACCD00B;
inline constexpr uint32_t kDebuggerHaltQuery = 2;

}  // namespace dxesim
