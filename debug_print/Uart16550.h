// The 16550 UART as both UART back ends see it: where its registers lie from
// its base, and the line-status bits that say the transmitter can take more.
#ifndef UART_16550_H_
#define UART_16550_H_

#include "include/UefiBaseTypes.h"

// The legacy first serial port: the raw back end's UART, and where the UART
// back end's DebugSerialBase points unless the image is built otherwise.
inline constexpr UINT16 UART_LEGACY_BASE = 0x3F8;

// Registers by number from the base.
inline constexpr UINT64 UART_TRANSMIT_REGISTER = 0;
inline constexpr UINT64 UART_LINE_STATUS_REGISTER = 5;

// The highest base that is an I/O port, the registers one port apart; above
// it the UART is memory-mapped with its registers this many bytes apart.
inline constexpr UINT64 UART_IO_BASE_LIMIT = 0xFFFF;
inline constexpr UINT64 UART_MMIO_REGISTER_STRIDE = 4;

// Line status: the transmit holding register is empty (one more byte may be
// written), and the whole transmitter is empty (its FIFO and shift register).
inline constexpr UINT8 UART_LSR_TRANSMIT_HOLDING_EMPTY = 0x20;
inline constexpr UINT8 UART_LSR_TRANSMITTER_EMPTY = 0x40;

// Bytes an empty transmitter takes without a wait in between.
inline constexpr UINT32 UART_FIFO_DEPTH = 16;

#endif  // UART_16550_H_
