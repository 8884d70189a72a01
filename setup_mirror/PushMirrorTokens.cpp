/*
 * Pushes selected fields of a mirror record into the configuration-token service. PushMirrorTokens
 * opens the service, brackets the writes between its begin and finish calls, and walks mTokenMap
 * in row order. RowEnabled decides from the record bytes whether a row is written, and WriteToken
 * passes the value to the row's setter.
 */
#include "setup_mirror/ConfigTokenProtocol.h"
#include "setup_mirror/SetupMirror.h"
#include "setup_mirror/TokenMap.h"

namespace {

// The setter entries, taken from the interface once before the writes begin.
typedef struct {
  CONFIG_TOKEN_SET_BYTE ByteA;
  CONFIG_TOKEN_SET_BYTE ByteB;
  CONFIG_TOKEN_SET_WORD Word;
  CONFIG_TOKEN_SET_DWORD Dword;
} TOKEN_SETTERS;

// The block guard comes first, so both guards must hold: row 36 needs 0x01 at 0x0D6 and at 0x0DD.
BOOLEAN RowEnabled(const UINT8 *Record, const TOKEN_MAP_ROW &Row) {
  if (Row.BlockGuard != NO_BLOCK && Record[Row.BlockGuard] != TOKEN_GUARD_ON) {
    return FALSE;
  }
  switch (Row.Condition.Kind) {
    case TokenUnlessValue:
      return Record[Row.Offset] != Row.Condition.SkipValue;
    case TokenWhenGuardOn:
      return Record[Row.Condition.RowGuard] == TOKEN_GUARD_ON;
    case TokenAlways:
    default:
      return TRUE;
  }
}

// The casts drop no bits, because WidthsFitSetters ties each row's width to its setter.
void WriteToken(CONFIG_TOKEN_PROTOCOL *Service, const TOKEN_SETTERS &Setters, const TOKEN_MAP_ROW &Row,
                UINT32 Value) {
  switch (Row.Setter) {
    case TokenByteA:
      (void)Setters.ByteA(Service, CONFIG_TOKEN_MIRROR_SCOPE, Row.Token, (UINT8)Value);
      break;
    case TokenByteB:
      (void)Setters.ByteB(Service, CONFIG_TOKEN_MIRROR_SCOPE, Row.Token, (UINT8)Value);
      break;
    case TokenWord:
      (void)Setters.Word(Service, CONFIG_TOKEN_MIRROR_SCOPE, Row.Token, (UINT16)Value);
      break;
    case TokenDword:
    default:
      (void)Setters.Dword(Service, CONFIG_TOKEN_MIRROR_SCOPE, Row.Token, Value);
      break;
  }
}

}  // namespace

EFI_STATUS PushMirrorTokens(const SETUP_SSP_RECORD *Record, struct _CONFIG_TOKEN_PROTOCOL *Service) {
  if (Service == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  // A warning opens the service as well; only an error ends the push.
  EFI_STATUS Status = Service->OpenTokenService(Service);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  // Initialised in member order; ByteA and ByteB share a type, so swapping them would still
  // compile.
  const TOKEN_SETTERS Setters = {Service->SetTokenByteA, Service->SetTokenByteB, Service->SetTokenWord,
                                 Service->SetTokenDword};
  (void)Service->BeginTokenWrites(Service, CONFIG_TOKEN_MIRROR_SCOPE);

  // Setter failures are not reported and do not stop the walk.
  for (const TOKEN_MAP_ROW &Row : mTokenMap) {
    if (RowEnabled(Record->Bytes, Row)) {
      WriteToken(Service, Setters, Row, ReadRecordField(Record->Bytes, Row.Offset, Row.Width));
    }
  }

  (void)Service->FinishTokenWrites(Service);
  (void)Service->CloseTokenService(Service);
  // Success means the service opened and the walk ended, not that the setters accepted their
  // values.
  return EFI_SUCCESS;
}
