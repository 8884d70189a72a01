// One model, two images, one trace: boots of the host image and of the
// shipped PE32+ image on the same store and scenario, compared record by
// record after normalisation, and their stores byte for byte.
//
// Normalisation (docs/image.md): the boot_start record's image path and
// format are left out; every field that holds a host address (interfaces,
// pool buffers, event contexts, the HOB list, the debugger's text address,
// the pointers that travel as PCD values, a notify function without a name)
// becomes "@N", N counting the distinct addresses of the boot in the order
// they first appear, so pool memory is named by allocation order and code by
// its first use. Null stays "0x0". Everything else, the TSC at each record
// included, must be equal.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sim/runner/BootRunner.h"
#include "sim/trace/Trace.h"

namespace testsupport {

// Fields of these names hold host addresses; "address" and "value" only in the named kinds.
inline bool IsAddressField(const dxesim::TraceRecord &record, const dxesim::TraceField &field) {
  static const std::set<std::string> anywhere = {"interface", "buffer", "context", "notify", "private_data", "table", "this"};
  const std::string key = field.key;
  if (anywhere.count(key)) return true;
  if (key == "address") return record.Is("hob_list") || record.Is("debugger_signal") || record.Is("debugger_print");
  if (key == "value") return record.Is("pcd");
  return false;
}

// The boot's records as normalised lines.
inline std::vector<std::string> NormalisedBoot(const dxesim::Trace &trace, uint32_t boot) {
  std::vector<std::string> lines;
  std::map<std::string, std::string> names;
  for (const dxesim::TraceRecord &record : trace.Records()) {
    if (record.boot != boot) continue;
    std::ostringstream line;
    line << record.kind << " tsc=" << record.tsc << (record.closed ? "/" + std::to_string(record.endTsc) : "");
    for (const dxesim::TraceField &field : record.fields) {
      if (record.Is("boot_start")) continue;
      std::string value = field.type == dxesim::FieldType::Text ? field.Text() : std::to_string(field.number);
      if (IsAddressField(record, field) && value != "0" && (field.type != dxesim::FieldType::Text || value.rfind("0x", 0) == 0)) {
        auto [it, fresh] = names.emplace(value, "@" + std::to_string(names.size() + 1));
        value = it->second;
      }
      line << ' ' << field.key << '=' << value;
    }
    lines.push_back(line.str());
  }
  return lines;
}

struct ImageRun {
  dxesim::Trace trace;
  std::vector<dxesim::BootOutcome> outcomes;
  std::string storeAfter;
};

// The first difference between two runs of the same boots, or "" when none.
inline std::string FirstDifference(const ImageRun &host, const ImageRun &efi) {
  if (host.outcomes.size() != efi.outcomes.size()) {
    return "host ran " + std::to_string(host.outcomes.size()) + " boots, the PE image " +
           std::to_string(efi.outcomes.size());
  }
  for (uint32_t boot = 1; boot <= host.outcomes.size(); boot++) {
    const auto a = NormalisedBoot(host.trace, boot), b = NormalisedBoot(efi.trace, boot);
    for (size_t i = 0; i < a.size() || i < b.size(); i++) {
      const std::string left = i < a.size() ? a[i] : "(none)", right = i < b.size() ? b[i] : "(none)";
      if (left != right) {
        return "boot " + std::to_string(boot) + " record " + std::to_string(i + 1) + ":\n  host: " + left +
               "\n  .efi: " + right;
      }
    }
  }
  if (host.storeAfter != efi.storeAfter) return "the stores differ after the boots";
  return "";
}

}  // namespace testsupport
