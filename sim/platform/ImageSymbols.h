// The loaded driver image as the platform's parties see it: which kind it
// is, the addresses of its symbols (the module settings, the heap list head)
// and the names of its functions (notify functions in the trace). The
// runner's DriverImage loads the image and implements this.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace dxesim {

// The host image (a shared object built with the host processor seam) or
// the shipped PE32+ image.
enum class ImageKind { Host, Pe };

class ImageSymbols {
 public:
  virtual ~ImageSymbols() = default;

  virtual ImageKind Kind() const = 0;
  // A number no other image of the process has had: what the parties key
  // what they keep of an image by, since a later image may take the same
  // address.
  uint64_t Serial() const { return serial_; }

  // Address of a symbol of the image; throws std::runtime_error when absent.
  // Every function of a PE image uses the Microsoft x64 convention: call it
  // only through EFIAPI pointer types.
  virtual void *Symbol(const char *name) const = 0;
  template <typename T>
  T *Get(const char *name) const {
    return reinterpret_cast<T *>(Symbol(name));
  }
  template <typename Fn>
  Fn Function(const char *name) const {
    return reinterpret_cast<Fn>(Symbol(name));
  }

  // The symbol that starts at `address`, or "" (names notify functions in the trace).
  virtual std::string NameAt(const void *address) const = 0;
  // Where an address of the image's code is: "Symbol+0x1c" when a symbol
  // covers it, "" when none does; and its offset from the image's base
  // (nullopt outside the image's code).
  virtual std::string SymbolAt(uintptr_t address) const = 0;
  virtual std::optional<uint64_t> CodeOffsetOf(uintptr_t address) const = 0;

  // The dynamic symbol of the process that starts at `address` (demangled), or "".
  static std::string HostSymbolAt(const void *address);

 private:
  const uint64_t serial_ = NextSerial();
  static uint64_t NextSerial();
};

}  // namespace dxesim
