// Width-coded port and memory access for the debug back ends. Each call makes
// exactly one access of the selected width; an invalid width code halts with
// the primitive's own code and, if released, touches nothing.
#include "include/ByteAccess.h"
#include "halt/HaltCode.h"
#include "halt/WidthAccessHaltSites.h"
#include "include/ProcessorAccess.h"

// Turns a width code into a byte count through one table, then switches on that count to pick the
// port or memory primitive. The four entry points share this lookup, so they accept the same
// codes. They keep no state between calls and do not read Context.
struct WIDTH_CODE_ROW {
  WIDTH_CODE Code;
  UINT32 Bytes;
};

// A code is not its byte count: 3 selects 4 bytes, and so does 0x83 (0x80 | 3).
static constexpr WIDTH_CODE_ROW WIDTH_CODES[] = {
    {WIDTH_CODE_1_BYTE, 1},
    {WIDTH_CODE_2_BYTES, 2},
    {WIDTH_CODE_4_BYTES, 4},
    {WIDTH_CODE_ALIAS_BIT | WIDTH_CODE_1_BYTE, 1},
    {WIDTH_CODE_ALIAS_BIT | WIDTH_CODE_2_BYTES, 2},
    {WIDTH_CODE_ALIAS_BIT | WIDTH_CODE_4_BYTES, 4},
};

// The access size in bytes, or 0 for an invalid code.
static UINT32 WidthBytes(WIDTH_CODE Width) {
  // Compares the whole code, so 4 or a bare 0x80 matches no row and gives 0.
  for (const WIDTH_CODE_ROW &Row : WIDTH_CODES) {
    if (Row.Code == Width) {
      return Row.Bytes;
    }
  }
  return 0;
}

void IoReadWidth(WIDTH_CODE Width, UINT16 Port, void *Buffer, void *Context) {
  switch (WidthBytes(Width)) {
    case 1:
      *(UINT8 *)Buffer = IoRead8(Port);
      return;
    case 2:
      WriteUnaligned16(Buffer, IoRead16(Port));
      return;
    case 4:
      WriteUnaligned32(Buffer, IoRead32(Port));
      return;
    default:
      // Returns only if a hardware debugger answers the query; Buffer then keeps its old contents.
      HaltWithCode(HALT_IO_READ_WIDTH);
      return;
  }
}

void IoWriteWidth(WIDTH_CODE Width, UINT16 Port, const void *Buffer, void *Context) {
  switch (WidthBytes(Width)) {
    case 1:
      IoWrite8(Port, *(const UINT8 *)Buffer);
      return;
    case 2:
      // Buffer may have any alignment, as its bytes are gathered before the single port write.
      IoWrite16(Port, ReadUnaligned16(Buffer));
      return;
    case 4:
      IoWrite32(Port, ReadUnaligned32(Buffer));
      return;
    default:
      HaltWithCode(HALT_IO_WRITE_WIDTH);
      return;
  }
}

void MemReadWidth(WIDTH_CODE Width, UINT64 Address, void *Buffer, void *Context) {
  switch (WidthBytes(Width)) {
    case 1:
      *(UINT8 *)Buffer = MmioRead8(Address);
      return;
    // Address is passed on as given; only the Buffer side uses the unaligned helpers.
    case 2:
      WriteUnaligned16(Buffer, MmioRead16(Address));
      return;
    case 4:
      WriteUnaligned32(Buffer, MmioRead32(Address));
      return;
    default:
      HaltWithCode(HALT_MEM_READ_WIDTH);
      return;
  }
}

void MemWriteWidth(WIDTH_CODE Width, UINT64 Address, const void *Buffer, void *Context) {
  switch (WidthBytes(Width)) {
    case 1:
      MmioWrite8(Address, *(const UINT8 *)Buffer);
      return;
    case 2:
      MmioWrite16(Address, ReadUnaligned16(Buffer));
      return;
    case 4:
      MmioWrite32(Address, ReadUnaligned32(Buffer));
      return;
    default:
      HaltWithCode(HALT_MEM_WRITE_WIDTH);
      return;
  }
}
