// Module state of the resume-script library; zero in a freshly loaded image.
#include "s3lib/S3LibState.h"

KIV_S3_LIB_PRIVATE_DATA *mKivS3LibPrivateData;
EFI_EVENT mBootScriptLockEvent;
EFI_EVENT mCloseTableEvent;
PCD_PROTOCOL *mPcdProtocol;
