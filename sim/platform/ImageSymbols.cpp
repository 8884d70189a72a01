/*
 * Numbers images uniquely across the process and names the dynamic symbol that starts at an
 * address.
 */
#include "sim/platform/ImageSymbols.h"

#include <cxxabi.h>
#include <dlfcn.h>

#include <atomic>
#include <cstdlib>

namespace dxesim {

uint64_t ImageSymbols::NextSerial() {
  static std::atomic<uint64_t> serial{0};
  return ++serial;
}

std::string ImageSymbols::HostSymbolAt(const void *address) {
  Dl_info info{};
  // dladdr reports the nearest symbol below an address, so one inside a function is turned away by
  // the dli_saddr comparison.
  if (address == nullptr || dladdr(address, &info) == 0 || info.dli_sname == nullptr || info.dli_saddr != address) {
    return "";
  }
  int status = 0;
  char *plain = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
  std::string name = status == 0 && plain != nullptr ? plain : info.dli_sname;
  std::free(plain);
  return name;
}

}  // namespace dxesim
