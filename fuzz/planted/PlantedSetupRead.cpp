// ReadSetupRecord with a fault planted behind a chain of byte compares on one
// field of Setup (the dword at 0xF92, mirrored field 10), for the test images
// on which a fuzzer shows that the driver's own coverage opens a branch that
// nothing outside the driver sees. Linked in place of
// setup_mirror/SetupVariables.cpp, whose code it takes in whole.
#define ReadSetupRecord ReadSetupRecordAsShipped
#include "setup_mirror/SetupVariables.cpp"
#undef ReadSetupRecord

namespace {

constexpr UINTN PLANTED_FIELD_OFFSET = 0xF92;
volatile UINT32 *mPlantedTarget;  // never set: null

}  // namespace

extern "C" BOOLEAN ReadSetupRecord(PLATFORM_SETUP_RECORD *Setup) {
  BOOLEAN Read = ReadSetupRecordAsShipped(Setup);
  // Volatile reads: one compare and one branch per byte, never merged.
  const volatile UINT8 *Field = Setup->Bytes + PLANTED_FIELD_OFFSET;
  if (Field[0] == 0x5A) {
    if (Field[1] == 0xC3) {
      if (Field[2] == 0x17) {
        if (Field[3] == 0x8E) {
          *mPlantedTarget = 1;  // the planted fault
        }
      }
    }
  }
  return Read;
}
