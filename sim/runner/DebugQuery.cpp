#include "sim/image/DebuggerHooks.h"

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "sim/runner/BootPlatform.h"
#include "sim/trace/Text.h"

namespace dxesim {
namespace {

std::string BootText(const Platform *platform) {
  if (platform == nullptr) return "no boot is running\n";
  return "boot " + std::to_string(platform->Boot()) + "\n";
}

std::string TraceText(Platform *platform, uint32_t count) {
  if (platform == nullptr) return "no boot is running\n";
  const auto &records = platform->Log().Records();
  std::ostringstream out;
  platform->Log().WriteJsonLines(out, records.size() > count ? records.size() - count : 0);
  return out.str();
}

// The last access of this boot to a port of [first, last], or "".
std::string LastAccess(const Trace &trace, uint32_t boot, uint16_t first, uint16_t last) {
  const auto &records = trace.Records();
  for (size_t i = records.size(); i-- > 0;) {
    const TraceRecord &r = records[i];
    if (r.boot != boot) break;
    if (!r.Is("io")) continue;
    const uint64_t port = r.Number("port");
    if (port < first || port > last) continue;
    return "last " + r.Text("dir") + " " + HexString(port) + " " + std::to_string(r.Number("width")) + "-bit " +
           HexString(r.Number("value")) + " (seq " + std::to_string(r.seq) + ")";
  }
  return "";
}

std::string PortsText(Platform *platform) {
  if (platform == nullptr) return "no boot is running\n";
  std::string text;
  // Neighbouring ports of one device and name read as one range.
  std::vector<Machine::IoRange> ranges;
  for (const Machine::IoRange &range : platform->Cpu().IoRanges()) {
    if (!ranges.empty() && ranges.back().name == range.name && ranges.back().last + 1 == range.first) {
      ranges.back().last = range.last;
    } else {
      ranges.push_back(range);
    }
  }
  for (const Machine::IoRange &range : ranges) {
    const std::string ports =
        range.first == range.last ? HexString(range.first) : HexString(range.first) + "-" + HexString(range.last);
    const std::string last = LastAccess(platform->Log(), platform->Boot(), range.first, range.last);
    text += fmt::format("{:<13} {:<34} {}", ports, range.name, last);
    text.erase(text.find_last_not_of(' ') + 1);
    text += '\n';
  }
  return text.empty() ? "no ports are mapped\n" : text;
}

std::string MsrsText(Platform *platform) {
  if (platform == nullptr) return "no boot is running\n";
  std::string text;
  for (const Machine::MsrEntry &msr : platform->Cpu().MsrFile()) {
    text += fmt::format("{:<11} {:<20} {}", HexString(msr.index), HexString(msr.value), msr.name);
    text.erase(text.find_last_not_of(' ') + 1);
    text += '\n';
  }
  return text.empty() ? "the MSR file is empty\n" : text;
}

}  // namespace
}  // namespace dxesim

extern "C" __attribute__((noinline, used)) const char *DxesimDebugQuery(int what, uint32_t count) {
  using namespace dxesim;
  static std::string answer;
  Platform *platform = Platform::Current();
  switch (what) {
    case DXESIM_QUERY_BOOT:
      answer = BootText(platform);
      break;
    case DXESIM_QUERY_TRACE:
      answer = TraceText(platform, count);
      break;
    case DXESIM_QUERY_PORTS:
      answer = PortsText(platform);
      break;
    case DXESIM_QUERY_MSRS:
      answer = MsrsText(platform);
      break;
    default:
      answer = "unknown query " + std::to_string(what) + "\n";
      break;
  }
  return answer.c_str();
}
