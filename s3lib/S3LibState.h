// Module state of the resume-script library; every module that carries the
// library has its own copy.
#ifndef S3_LIB_STATE_H_
#define S3_LIB_STATE_H_

#include "s3lib/PcdProtocol.h"
#include "s3lib/S3LibPrivateData.h"

extern "C" {
// The shared private data: null until the constructor found or created it.
extern KIV_S3_LIB_PRIVATE_DATA *mKivS3LibPrivateData;

// The two events, set only in the module that created the private data. A
// callback that closes its own event sets its handle back to null, so the
// tear-down never closes an event a second time.
extern EFI_EVENT mBootScriptLockEvent;
extern EFI_EVENT mCloseTableEvent;

// The PCD protocol, cached by FindPcdProtocol once found.
extern PCD_PROTOCOL *mPcdProtocol;
}

// MSR of the PCI Express memory-mapped configuration window; bit 0 enables it.
#define MSR_MMIO_CONFIG_BASE        0xC0010058U
#define MSR_MMIO_CONFIG_BASE_ENABLE 0x1ULL

#endif  // S3_LIB_STATE_H_
