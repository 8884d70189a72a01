// The library's messages, printed at DEBUG_LEVEL_S3LIB.
#ifndef S3_LIB_MESSAGES_H_
#define S3_LIB_MESSAGES_H_

#define MSG_S3_PRIVATE_DATA_ALLOCATION    "KivS3LibPrivateData allocation\n"
#define MSG_S3_PRIVATE_DATA_ALLOCATE_FAIL "KivS3LibPrivateData allocate fail\n"
#define MSG_S3_LOCK_EVENT_FAIL            "KivS3SaveLib create BootScriptLock Event fail\n"
#define MSG_S3_CLOSE_EVENT_FAIL           "KivS3SaveLib create CloseTable Event fail\n"
#define MSG_S3_CLOSE_TABLE                "KivS3SaveCloseTableCallBack\n"
#define MSG_S3_TABLE_NULL                 "mKivS3LibPrivateData is NULL\n"
#define MSG_S3_SIGNATURE_FAIL             "KivS3Lib table Signature check fail\n"
#define MSG_S3_BOUNDARY_FAIL              "KivS3Lib table boundary check fail\n"
#define MSG_S3_SMM_COMM_FAIL              "KivS3SaveLib locate SmmCommunicationProtocol fail \n"
// Without the platform's PCD protocol neither the private data nor the
// communication buffer can be found.
#define MSG_S3_PCD_PROTOCOL_FAIL          "KivS3Lib locate PcdProtocol fail\n"

#endif  // S3_LIB_MESSAGES_H_
