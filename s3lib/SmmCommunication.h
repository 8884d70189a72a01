// The SMM Communication protocol and the resume-script table handover message.
#ifndef SMM_COMMUNICATION_H_
#define SMM_COMMUNICATION_H_

#include "include/UefiServices.h"

typedef struct _EFI_SMM_COMMUNICATION_PROTOCOL EFI_SMM_COMMUNICATION_PROTOCOL;

// CommSize holds the whole buffer's size, header included.
typedef EFI_STATUS(EFIAPI *EFI_SMM_COMMUNICATE2)(const EFI_SMM_COMMUNICATION_PROTOCOL *This, void *CommBuffer,
                                                 UINTN *CommSize);

struct _EFI_SMM_COMMUNICATION_PROTOCOL {
  EFI_SMM_COMMUNICATE2 Communicate;
};

// The message behind gS3TableHandoverGuid: the SMM handler reads the table
// through PrivateData during the call, because the library frees it afterwards.
#define S3_TABLE_HANDOVER_REQUEST 1

typedef struct {
  UINT32 Request;
  UINT32 Reserved;
  UINT64 PrivateData;
} S3_TABLE_HANDOVER;

// EFI_SMM_COMMUNICATE_HEADER followed by its message, as it lies in the buffer.
typedef struct {
  EFI_GUID HeaderGuid;
  UINT64 MessageLength;
  S3_TABLE_HANDOVER Message;
} S3_TABLE_HANDOVER_BUFFER;

static_assert(offsetof(S3_TABLE_HANDOVER_BUFFER, HeaderGuid) == 0, "HeaderGuid");
static_assert(offsetof(S3_TABLE_HANDOVER_BUFFER, MessageLength) == 16, "MessageLength");
static_assert(offsetof(S3_TABLE_HANDOVER_BUFFER, Message) + offsetof(S3_TABLE_HANDOVER, Request) == 24, "Request");
static_assert(offsetof(S3_TABLE_HANDOVER_BUFFER, Message) + offsetof(S3_TABLE_HANDOVER, Reserved) == 28, "zero");
static_assert(offsetof(S3_TABLE_HANDOVER_BUFFER, Message) + offsetof(S3_TABLE_HANDOVER, PrivateData) == 32,
              "PrivateData");
static_assert(sizeof(S3_TABLE_HANDOVER) == 16, "the message is 16 bytes");
static_assert(sizeof(S3_TABLE_HANDOVER_BUFFER) == 40, "the handover buffer is 40 bytes");

#endif  // SMM_COMMUNICATION_H_
