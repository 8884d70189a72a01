// The readable log of a run of boots, with what a single record cannot say:
// which mirrored fields a write of KivSetupSSP changed (old and new values,
// against the contents the variable held before), and which callbacks the
// entry point left armed, and what a halt code's site is. The lines of single
// records are LogRenderer's; kinds it leaves out are described here.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "sim/trace/Trace.h"
#include "sim/firmware/VariableStore.h"

namespace dxesim {

class ReadableLog {
 public:
  explicit ReadableLog(bool colour = false) : colour_(colour) {}
  // The variables as they were before the first boot rendered.
  void Know(const VariableStore &store);
  // Renders records[from, end) and remembers what they changed.
  void Render(const Trace &trace, std::ostream &out, size_t from = 0);

 private:
  struct Armed {
    std::string notify;
    std::string on;  // protocol or event group; empty: not armed yet
  };
  // Lines of the kinds that LogRenderer leaves out.
  void Describe(const TraceRecord &record, std::vector<std::string> &lines) const;
  void Explain(const TraceRecord &record, std::vector<std::string> &lines);
  void ExplainWrite(const TraceRecord &record, std::vector<std::string> &lines);
  void ExplainArmed(std::vector<std::string> &lines) const;
  void ExplainCrash(const TraceRecord &record, std::vector<std::string> &lines) const;

  bool colour_;
  // (name, GUID text) -> data and attributes, as the store holds them now.
  std::map<std::pair<std::string, std::string>, std::pair<std::vector<uint8_t>, uint32_t>> known_;
  std::map<uint64_t, Armed> events_;  // this boot's events by number
};

}  // namespace dxesim
