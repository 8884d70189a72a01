// Port I/O of the guest kit. The kit is its own image and does not link the
// driver's processor access, so it carries the two instructions it needs.
#ifndef KIT_PORT_H_
#define KIT_PORT_H_

#include "include/UefiBaseTypes.h"

static inline void KitOut8(UINT16 Port, UINT8 Value) { __asm__ volatile("outb %0, %1" : : "a"(Value), "Nd"(Port)); }

static inline void KitOut16(UINT16 Port, UINT16 Value) { __asm__ volatile("outw %0, %1" : : "a"(Value), "Nd"(Port)); }

static inline UINT8 KitIn8(UINT16 Port) {
  UINT8 Value;
  __asm__ volatile("inb %1, %0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

static inline void KitPause(void) { __asm__ volatile("pause" : : : "memory"); }

#endif  // KIT_PORT_H_
