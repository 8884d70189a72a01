// The fatal-code display. It touches only ports, MSRs, CPUID and the TSC, so
// it still works when a failure has left pool, protocols or events unusable.
#include "halt/HaltCode.h"
#include "include/ProcessorAccess.h"

static const UINT16 HALT_MARK_PORT = 0xE0;
static const UINT16 HALT_MARK = 0xDEAD;
static const UINT16 POST_CODE_PORT = 0x80;

static const UINT32 DEBUGGER_QUERY_EAX = 0xBACCD00BU;
static const UINT32 DEBUGGER_QUERY_EBX = 2;

// Bits 2:0 of the status MSR name the current P-state n; its definition is
// MSR 0xC0010064 + n: multiplier in bits 7:0, divisor in bits 13:8.
static const UINT32 PSTATE_STATUS_MSR = 0xC0010063U;
static const UINT32 PSTATE_DEFINITION_MSR_BASE = 0xC0010064U;
static const UINT64 PSTATE_NUMBER_MASK = 0x7;
static const UINT64 PSTATE_MULTIPLIER_MASK = 0xFF;
static const UINT32 PSTATE_DIVISOR_SHIFT = 8;
static const UINT64 PSTATE_DIVISOR_MASK = 0x3F;
static const UINT64 CORE_CLOCK_STEP_HZ = 200000000ULL;

// Each value of the scroll stays 2.5 s of core clock on the display.
static const UINT64 HOLD_MICROSECONDS = 2500000ULL;
static const UINT64 MICROSECONDS_PER_SECOND = 1000000ULL;

static const UINT32 SCROLL_STEPS = 6;

UINT16 QueryHardwareDebugger(UINT32 Code) {
  return DebuggerCpuidQuery(DEBUGGER_QUERY_EAX, DEBUGGER_QUERY_EBX, Code);
}

static UINT64 RotateLeft64(UINT64 Value, UINT32 Bits) { return (Value << Bits) | (Value >> (64 - Bits)); }

// Worked out again for every value, so a P-state change is followed from the
// next value on.
static void HoldDisplayedValue(void) {
  UINT64 Pstate = ReadMsr(PSTATE_STATUS_MSR) & PSTATE_NUMBER_MASK;
  UINT64 Definition = ReadMsr(PSTATE_DEFINITION_MSR_BASE + (UINT32)Pstate);
  UINT64 Multiplier = Definition & PSTATE_MULTIPLIER_MASK;
  UINT64 Divisor = (Definition >> PSTATE_DIVISOR_SHIFT) & PSTATE_DIVISOR_MASK;
  if (Divisor == 0) {
    Divisor = 1;
  }
  UINT64 Start = ReadTsc();
  UINT64 Rate = Multiplier * CORE_CLOCK_STEP_HZ / Divisor;
  // At most 255 * 200,000,000 * 2,500,000: no overflow.
  UINT64 Ticks = Rate * HOLD_MICROSECONDS / MICROSECONDS_PER_SECOND;
  // Elapsed ticks rather than start + ticks, so a TSC wrap cannot cut a hold short.
  while (ReadTsc() - Start <= Ticks) {
    CpuPause();
  }
}

BOOLEAN HaltWithCode(UINT32 Code) {
  IoWrite16(HALT_MARK_PORT, HALT_MARK);
  IoWrite32(POST_CODE_PORT, Code);
  if (QueryHardwareDebugger(Code) != 0) {
    return FALSE;
  }
  // Read from the top byte down: DE AD c3 c2 c1 c0 00 00. Each step shows a
  // window of four bytes one byte further along.
  const UINT64 Pattern = ((UINT64)HALT_MARK << 48) | ((UINT64)Code << 16);
  for (;;) {
    for (UINT32 Step = 1; Step <= SCROLL_STEPS; Step++) {
      IoWrite32(POST_CODE_PORT, (UINT32)RotateLeft64(Pattern, 8 * Step));
      HoldDisplayedValue();
    }
  }
}
