// Halt sites of the resume-script library (library 0x0009), one code per site.
#ifndef S3_LIB_HALT_SITES_H_
#define S3_LIB_HALT_SITES_H_

#include "include/HaltSite.h"

// Gives each place where the resume-script library halts its own code and pairs that code with a
// text naming the failed condition. The constructor, table check, close callback and destructor
// pass these values to HaltWithCode. The upper 16 bits carry the library number, so 0x00090869
// shifted right by 16 gives 0x0009. Several callers go on after a halt returns, so a code marks
// where execution stopped and not necessarily a final failure.
enum : UINT32 {
  HALT_S3_MMIO_WINDOW_DISABLED = 0x00090869U,
  HALT_S3_PRIVATE_DATA_NO_MEMORY = 0x00090875U,
  HALT_S3_LOCK_EVENT_NULL = 0x00090898U,
  HALT_S3_CLOSE_EVENT_STATUS = 0x00090915U,
  HALT_S3_TABLE_SIGNATURE = 0x00090672U,
  HALT_S3_TABLE_BOUNDARY = 0x00090677U,
  HALT_S3_COMM_BUFFER_MISSING = 0x00090821U,
  HALT_S3_SMM_COMM_NOT_FOUND = 0x00090835U,
  HALT_S3_LOCK_EVENT_CLOSE = 0x00090941U,
  HALT_S3_CLOSE_EVENT_CLOSE = 0x00090946U,
};

// Being inline constexpr, the array can sit in a header that several sources include and still be
// one object, readable at build time by the check below.
inline constexpr HALT_SITE mS3LibHaltSites[] = {
    {HALT_S3_MMIO_WINDOW_DISABLED, "resume-script constructor: MMIO configuration window (MSR 0xC0010058 bit 0) disabled"},
    {HALT_S3_PRIVATE_DATA_NO_MEMORY, "resume-script constructor: no pool for KivS3LibPrivateData"},
    {HALT_S3_LOCK_EVENT_NULL, "resume-script constructor: BootScriptLock event not created"},
    {HALT_S3_CLOSE_EVENT_STATUS, "resume-script constructor: CreateEventEx of the CloseTable event did not return Success"},
    {HALT_S3_TABLE_SIGNATURE, "resume-script table check: wrong signature (expected \"KS3T\")"},
    {HALT_S3_TABLE_BOUNDARY, "resume-script table check: boundary marker 0x01558844 missing"},
    {HALT_S3_COMM_BUFFER_MISSING, "resume-script close: PCD token 576 (communication buffer) is 0"},
    {HALT_S3_SMM_COMM_NOT_FOUND, "resume-script close: LocateProtocol of the SMM Communication protocol failed"},
    {HALT_S3_LOCK_EVENT_CLOSE, "resume-script tear-down: CloseEvent of the BootScriptLock event failed"},
    {HALT_S3_CLOSE_EVENT_CLOSE, "resume-script tear-down: CloseEvent of the CloseTable event failed"},
};
// The check receives only the array, so it cannot notice an enumerator without a row: a new code
// needs its row added by hand.
static_assert(HaltSitesDistinct(mS3LibHaltSites), "one row per resume-script halt code");

#endif  // S3_LIB_HALT_SITES_H_
