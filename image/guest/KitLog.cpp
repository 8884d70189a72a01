// COM1 is written directly, not through the console: the harness reads the
// raw serial stream, and the kit also reports from inside notify functions.
#include "KitLog.h"

#include "KitPort.h"

namespace {

constexpr UINT16 kCom1Base = 0x3F8;
constexpr UINT16 kCom1LineStatus = kCom1Base + 5;
constexpr UINT8 kTransmitterEmpty = 0x20;
// Bounded so that a missing UART cannot stop the boot.
constexpr UINT32 kTransmitPolls = 100000;

void PutChar(char Character) {
  for (UINT32 Poll = 0; Poll < kTransmitPolls; Poll++) {
    if ((KitIn8(kCom1LineStatus) & kTransmitterEmpty) != 0) {
      break;
    }
  }
  KitOut8(kCom1Base, (UINT8)Character);
}

void PutDigit(UINT8 Nibble) { PutChar("0123456789ABCDEF"[Nibble & 0xF]); }

}  // namespace

extern "C" {

void KitLogText(const char *Text) {
  while (*Text != '\0') {
    PutChar(*Text++);
  }
}

void KitLogBegin(const char *Topic) {
  // The firmware's console may have left its cursor inside a line.
  KitLogText("\r\n@kit ");
  KitLogText(Topic);
}

void KitLogHex(const char *Key, UINT64 Value) {
  PutChar(' ');
  KitLogText(Key);
  KitLogText("=0x");
  int Shift = 60;
  while (Shift > 0 && ((Value >> Shift) & 0xF) == 0) {
    Shift -= 4;
  }
  for (; Shift >= 0; Shift -= 4) {
    PutDigit((UINT8)(Value >> Shift));
  }
}

void KitLogBytes(const char *Key, const UINT8 *Bytes, UINTN Length) {
  PutChar(' ');
  KitLogText(Key);
  PutChar('=');
  for (UINTN Index = 0; Index < Length; Index++) {
    PutDigit((UINT8)(Bytes[Index] >> 4));
    PutDigit(Bytes[Index]);
  }
}

void KitLogName(const char *Key, const CHAR16 *Name) {
  PutChar(' ');
  KitLogText(Key);
  PutChar('=');
  for (; *Name != 0; Name++) {
    PutChar(*Name < 0x80 ? (char)*Name : '?');
  }
}

void KitLogGuid(const char *Key, const EFI_GUID &Guid) {
  PutChar(' ');
  KitLogText(Key);
  PutChar('=');
  for (int Shift = 28; Shift >= 0; Shift -= 4) {
    PutDigit((UINT8)(Guid.Data1 >> Shift));
  }
  PutChar('-');
  for (int Shift = 12; Shift >= 0; Shift -= 4) {
    PutDigit((UINT8)(Guid.Data2 >> Shift));
  }
  PutChar('-');
  for (int Shift = 12; Shift >= 0; Shift -= 4) {
    PutDigit((UINT8)(Guid.Data3 >> Shift));
  }
  for (int Index = 0; Index < 8; Index++) {
    if (Index == 0 || Index == 2) {
      PutChar('-');
    }
    PutDigit((UINT8)(Guid.Data4[Index] >> 4));
    PutDigit(Guid.Data4[Index]);
  }
}

void KitLogEnd(void) { KitLogText("\r\n"); }

void KitSay(const char *Topic) {
  KitLogBegin(Topic);
  KitLogEnd();
}

void KitSayHex(const char *Topic, const char *Key, UINT64 Value) {
  KitLogBegin(Topic);
  KitLogHex(Key, Value);
  KitLogEnd();
}
}
