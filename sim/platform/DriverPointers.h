// The pointers the driver hands a service, checked before the service
// follows them. Real firmware follows them blindly and takes an exception at
// a bad one; the model ends the boot with that exception instead, naming the
// service and the pointer, before the service has done anything.
//
// A check touches the bytes it is asked about (a load for reading, a locked
// OR of zero for writing, which changes nothing) under a landing that the
// fault guard's handler jumps back to when the touch faults. Until the fault
// guard's handlers are in place (a unit test with no runner), a check asks
// the kernel instead, which costs a system call a page.
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "include/UefiBaseTypes.h"

namespace dxesim {

enum class PointerProblem : uint8_t {
  None,
  Unmapped,  // no memory behind some byte of it
  ReadOnly,  // memory that may be read but not written
};

// Every byte of [address, address + size) can be read (written).
PointerProblem CheckReadable(const void *address, size_t size);
PointerProblem CheckWritable(void *address, size_t size);
// The string's characters up to its NUL can be read; its length in
// characters when they can, nullopt when it runs into memory that is not mapped.
std::optional<size_t> ReadableString16(const CHAR16 *text);

// "maps no memory", "maps read-only memory".
const char *PointerProblemText(PointerProblem problem);

// For the fault guard: the landing of the check that is touching memory now
// (null when none is), and the word that its handlers catch a check's fault.
sigjmp_buf *ActivePointerCheck();
void PointerChecksAreCaught();

}  // namespace dxesim
