// Where a debugger meets the model. dxesim's gdb extension
// (tools/gdb/dxesim.py) sets breakpoints on the two hooks by name and calls
// the query when the user asks; nothing else in the model depends on them.
//
// The hooks do nothing. They are C functions that are never inlined or
// dropped, so a breakpoint on their first instruction sees their arguments in
// the System V argument registers.
#pragma once

#include <stdint.h>

extern "C" {

// A PE image is loaded for boot `boot` and about to run: its copy starts at
// `base`, `size` bytes, from the file `path`; `preferredBase` is the
// ImageBase it was linked for (base differs when the loader relocated it).
void DxesimImageLoaded(const char *path, uint64_t base, uint64_t size, uint64_t preferredBase, uint32_t boot);

// The driver faulted in a way the model does not perform (a crash), signal
// `signal` at instruction `address`: called by the trap engine when it
// declines a fault of the image's code (TrapSession::Claim), on the faulting
// thread, inside the signal handler, before the fault goes on to crash
// containment or the default action. The interrupted context is a signal
// frame further up the stack.
void DxesimDriverCrashed(int signal, uint64_t address);

// What the extension's commands show, as text valid until the next call:
// DXESIM_QUERY_BOOT the current boot; DXESIM_QUERY_TRACE the last `count`
// trace records (JSON Lines); DXESIM_QUERY_PORTS the machine's I/O ports;
// DXESIM_QUERY_MSRS its MSRs.
enum { DXESIM_QUERY_BOOT = 1, DXESIM_QUERY_TRACE = 2, DXESIM_QUERY_PORTS = 3, DXESIM_QUERY_MSRS = 4 };
const char *DxesimDebugQuery(int what, uint32_t count);

}
