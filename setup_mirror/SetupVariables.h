// Reading and writing the two setup variables.
//
// A read counts only when the whole record came back: a stored variable that
// is shorter than its record is treated as unreadable, like an absent one, so
// nothing is ever compared, pushed or written back from bytes that were never
// read, and the stored mirror never shrinks.
#ifndef SETUP_VARIABLES_H_
#define SETUP_VARIABLES_H_

#include "include/SetupRecords.h"
#include "include/UefiServices.h"

inline constexpr CHAR16 SETUP_VARIABLE_NAME[] = u"Setup";
inline constexpr CHAR16 SETUP_SSP_VARIABLE_NAME[] = u"KivSetupSSP";

extern "C" {

// Clears Setup, then reads it whole. TRUE when all 4,026 bytes were read.
BOOLEAN ReadSetupRecord(PLATFORM_SETUP_RECORD *Setup);

// Clears Mirror, then reads "KivSetupSSP" whole. TRUE when all 1,668 bytes were read.
BOOLEAN ReadMirrorRecord(SETUP_SSP_RECORD *Mirror);

// Writes the whole mirror with attributes 7, whatever attributes it had; the
// status is not examined by the callers.
EFI_STATUS WriteMirrorRecord(SETUP_SSP_RECORD *Mirror);
}

#endif  // SETUP_VARIABLES_H_
