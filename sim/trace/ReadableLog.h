// The readable log of a run of boots, with what a single record cannot say:
// which mirrored fields a write of KivSetupSSP changed (old and new values,
// against the contents the variable held before), and which callbacks the
// entry point left armed, and what a halt code's site is. The lines of single
// records are LogRenderer's; kinds it leaves out are described here.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "sim/trace/Trace.h"
#include "sim/trace/Text.h"

namespace dxesim {

// Each boot's end line comes last in its boot, after what the model found
// after the boot (PM registers, the resume-script state, the debugger's
// control block). A marker-port frame is one line of decoded text; its raw
// port bytes are shown only at kLogPortBytes.
class ReadableLog {
 public:
  explicit ReadableLog(bool colour = false, int verbosity = 1) : colour_(colour), verbosity_(verbosity) {}
  // The variables as they were before the first boot rendered: any store
  // whose Variables() have a name, guid, data and attributes.
  template <typename Store>
  void Know(const Store &store) {
    for (const auto &v : store.Variables()) known_[{Utf16ToUtf8(v.name), GuidString(v.guid)}] = {v.data, v.attributes};
  }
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
  std::string ResumeScriptState(const TraceRecord &record) const;
  // Raw lines of a marker frame, held until its decoded text arrives.
  bool HoldFrameLines(const TraceRecord &record, std::ostream &out);
  void ReleaseFrameLines(std::ostream &out);
  void WriteEndOfBoot(std::ostream &out);

  bool colour_;
  int verbosity_;
  // What this boot showed so far, for the resume-script state's reasons.
  struct Seen {
    bool readyToLock = false, readyToBoot = false, closeRan = false;
    std::string ending;  // how the boot ended, in the end line's words
  } seen_;
  std::vector<std::string> endLines_;  // the end line and what explains it
  std::optional<uint64_t> framePort_;  // a marker frame is open on this port
  std::vector<std::string> frameLines_;
  // (name, GUID text) -> data and attributes, as the store holds them now.
  std::map<std::pair<std::string, std::string>, std::pair<std::vector<uint8_t>, uint32_t>> known_;
  std::map<uint64_t, Armed> events_;  // this boot's events by number
};

}  // namespace dxesim
