/*
 * Turns a halt code into text in two ways: a search through the libraries' tables, where the first
 * matching row wins, and plain hex formatting.
 */
#include "sim/trace/HaltSites.h"

#include <span>

#include <fmt/format.h>

#include "halt/WidthAccessHaltSites.h"
#include "heap/HeapHaltSites.h"
#include "s3lib/S3LibHaltSites.h"

namespace dxesim {

namespace {

// The tables of the driver's libraries that halt.
constexpr std::span<const HALT_SITE> kLibraryHaltSites[] = {
    mWidthAccessHaltSites,
    mHeapHaltSites,
    mS3LibHaltSites,
};

}  // namespace

std::string HaltSiteText(uint64_t code) {
  for (std::span<const HALT_SITE> sites : kLibraryHaltSites) {
    for (const HALT_SITE &site : sites) {
      if (site.Code == code) return site.Text;
    }
  }
  return "unknown halt site";
}

// The width of 10 includes the "0x": 0x80 gives "0x00000080".
std::string HaltCodeText(uint64_t code) { return fmt::format("{:#010x}", code); }

}  // namespace dxesim
