// How a boot ended, as the runner, the tool and the trace name it.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace dxesim {

enum class EndReason : uint8_t {
  Completed,  // the entry point returned and the boot ran to its end
  Reset,      // ResetSystem or the reset control port
  Halt,       // the endless halt display
  Hang,       // a spin: an endless PAUSE loop, the access limit, the watchdog's budget
  Exception,  // a fault the driver caused
};

// The boot_end record's "reason", and the word the log and the summary use.
std::string_view EndReasonName(EndReason reason);
// The reason a name stands for; empty for any other text.
std::optional<EndReason> EndReasonNamed(std::string_view name);

inline std::ostream &operator<<(std::ostream &out, EndReason reason) { return out << EndReasonName(reason); }

// A fault the driver caused that ended its boot; for the watchdog's hang,
// where the driver was.
struct DriverCrash {
  std::string signal;  // "SIGSEGV", "SIGBUS", "SIGILL", "SIGFPE", "SIGTRAP"; "" when no signal came
  // Of the faulting instruction (of the call, for a jump to nowhere or a
  // service); nullopt when the processor was nowhere in the image.
  std::optional<uint64_t> imageOffset;
  std::string instruction;  // its bytes in hex, as far as they could be read
  std::optional<uint64_t> address;  // the data address of SIGSEGV and SIGBUS, the target of a bad jump
  std::string function;     // "Symbol+0x1c" when the image has symbols
  std::string service;      // the service that was handed the bad pointer, when it was one
};

// How a boot ended: with the reset type ("cold", "warm", "shutdown",
// "platform_specific") for a reset, the halt code for a halt and the crash
// for an exception.
struct BootEnd {
  EndReason reason = EndReason::Completed;
  std::string resetType;
  std::optional<uint64_t> code;
  std::string detail;  // what ended it ("ResetSystem", "port 0xcf9", "read of address 0x8", ...)
  std::optional<DriverCrash> crash;
};

}  // namespace dxesim
