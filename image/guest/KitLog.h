// The kit's report on COM1: one line per event, "@kit <topic>" followed by
// " key=value" fields (numbers in hexadecimal with 0x, byte strings as plain
// hexadecimal), so the harness can parse them out of the firmware's console.
#ifndef KIT_LOG_H_
#define KIT_LOG_H_

#include "include/UefiBaseTypes.h"

extern "C" {
void KitLogBegin(const char *Topic);
void KitLogText(const char *Text);
void KitLogHex(const char *Key, UINT64 Value);
void KitLogBytes(const char *Key, const UINT8 *Bytes, UINTN Length);
void KitLogName(const char *Key, const CHAR16 *Name);
// A GUID as firmware writes it: 8-4-4-4-12 capital hexadecimal digits.
void KitLogGuid(const char *Key, const EFI_GUID &Guid);
void KitLogEnd(void);

// A whole line with at most one number.
void KitSay(const char *Topic);
void KitSayHex(const char *Topic, const char *Key, UINT64 Value);
}

#endif  // KIT_LOG_H_
