/*
 * Writes the readable log and explains records by what earlier ones showed. Each record first
 * passes HoldFrameLines, then RenderRecord, then Describe if that gave no line, and last Explain,
 * which also updates what is remembered. Armed events, facts about the boot and the last known
 * variable contents are kept in members, so records must arrive in trace order. Port lines that
 * may belong to a marker frame and the closing lines of a boot are held back, and both are written
 * out before Render returns.
 */
#include "sim/trace/ReadableLog.h"

#include "sim/trace/HaltSites.h"
#include "sim/trace/LogRenderer.h"
#include "sim/trace/MarkerFrame.h"
#include "sim/trace/MirrorLayout.h"
#include "sim/trace/PlatformGuids.h"
#include "sim/trace/Text.h"
#include "include/UefiServices.h"

namespace dxesim {

namespace {

// Indexed by a field's size in bytes; the empty entries fill sizes that no mirror field has, so
// that 4 lands on "dword".
constexpr const char *kWidthNames[] = {"", "byte", "word", "", "dword"};

// A little-endian field of `bytes` bytes at `offset`.
uint32_t ReadField(const std::vector<uint8_t> &record, size_t offset, size_t bytes) {
  // Starts from the highest byte, so bytes 34 12 give 0x1234. There is no bounds check: the caller
  // makes sure that the field lies inside the record, and that it has at most 4 bytes.
  uint32_t value = 0;
  for (size_t b = bytes; b-- > 0;) value = value << 8 | record[offset + b];
  return value;
}

std::string Offset(uint64_t offset) { return HexString(offset); }

// A call that never returned has no status and does not count as succeeded. A UEFI warning does,
// since only errors set the top bit.
bool Succeeded(const TraceRecord &r) { return r.Has("status") && (r.Number("status") >> 63) == 0; }

// How a boot ended, in the end line's words.
std::string Ending(const TraceRecord &bootEnd) {
  return bootEnd.Text("reason") == "reset" ? bootEnd.Text("reset_type") + " reset" : bootEnd.Text("reason");
}

}  // namespace

void ReadableLog::Render(const Trace &trace, std::ostream &out, size_t from) {
  const auto &records = trace.Records();
  std::vector<std::string> lines;
  for (size_t i = from; i < records.size(); i++) {
    const TraceRecord &r = records[i];
    if (r.Is("boot_start") || i == from) {
      // When a call starts in the middle of a boot, only the ending is looked up again; events and
      // facts gathered by an earlier call stay valid and are kept.
      if (r.Is("boot_start")) {
        WriteEndOfBoot(out);
        events_.clear();
        seen_ = {};
      }
      // What the model found after the boot comes before its end, and says why
      // by the end: know it first.
      for (size_t j = i; j < records.size() && (j == i || !records[j].Is("boot_start")); j++) {
        // The search stops at the next boot_start, so a boot takes only its own ending.
        // ResumeScriptState quotes it for a record that comes before the end line is written.
        if (records[j].Is("boot_end")) seen_.ending = Ending(records[j]);
      }
    }
    // A held record skips the steps below. Nothing is lost by that: only port records are held,
    // and Explain has nothing to say about them.
    if (HoldFrameLines(r, out)) continue;
    lines.clear();
    const std::string line = RenderRecord(r, verbosity_);
    if (!line.empty()) lines.push_back(Styled(line, StyleOf(r), colour_));
    // The fallback for kinds without a row in the renderer table, and for records that their
    // renderer hides.
    if (line.empty()) Describe(r, lines);
    Explain(r, lines);
    if (r.Is("boot_end")) {
      // Kept until the next boot_start or the end of this call, so that records following boot_end
      // are printed above the closing lines.
      endLines_ = std::move(lines);
      // What was not non-volatile is gone with the boot.
      std::erase_if(known_, [](const auto &entry) { return (entry.second.second & EFI_VARIABLE_NON_VOLATILE) == 0; });
      continue;
    }
    if (r.Is("protocol_install") && r.Text("protocol") == "DXE_SMM_READY_TO_LOCK_PROTOCOL") seen_.readyToLock = true;
    if (r.Is("ready_to_boot")) seen_.readyToBoot = true;
    // These three facts let ResumeScriptState name the step that did not happen; they are reset at
    // each boot_start.
    if (r.Is("event_notify") && r.Text("notify") == "KivS3SaveCloseTableCallBack") seen_.closeRan = true;
    for (const std::string &text : lines) out << text << '\n';
  }
  // Held port lines came before the end of the boot, so they go out first.
  ReleaseFrameLines(out);
  WriteEndOfBoot(out);
}

bool ReadableLog::HoldFrameLines(const TraceRecord &r, std::ostream &out) {
  // With every port access asked for, nothing is held back and the raw lines stay next to the
  // decoded text.
  if (verbosity_ >= kLogPortBytes) return false;
  const bool portRecord = r.Is("io") || r.Is("post_code");
  const uint64_t port = r.Number("port");
  // A start value opens a frame unless one is already open on the same port. A start on another
  // port first lets the earlier lines out. The start record itself is then held by the code below,
  // like the bytes that follow it.
  if (portRecord && r.Number("width") == 32 && r.Number("value") == kMarkerFrameStart &&
      (!framePort_ || *framePort_ != port)) {
    ReleaseFrameLines(out);
    framePort_ = port;
  }
  if (!framePort_) return false;
  if (r.Is("debug_marker") && port == *framePort_) {
    // The decoded text says it all.
    frameLines_.clear();
    // The held lines were dropped just above. Returning false lets Render print the marker record
    // itself.
    framePort_.reset();
    return false;
  }
  // A record of another kind or port ends the wait: the held lines are written before it, which
  // keeps the log in trace order.
  if (!portRecord || port != *framePort_) {
    // Something else came first: not a frame after all, or one cut short.
    ReleaseFrameLines(out);
    return false;
  }
  const std::string line = RenderRecord(r, verbosity_);
  if (!line.empty()) frameLines_.push_back(line);
  std::vector<std::string> lines;
  // A post_code record has no row in the renderer table, so its line has to come from Describe
  // here too.
  if (line.empty()) Describe(r, lines);
  frameLines_.insert(frameLines_.end(), lines.begin(), lines.end());
  return true;
}

// Does nothing but forget the port when no lines are held, so Render can call it without asking.
// Forgetting the port also closes the frame: later bytes are held only after a new start value.
void ReadableLog::ReleaseFrameLines(std::ostream &out) {
  for (const std::string &line : frameLines_) out << line << '\n';
  frameLines_.clear();
  framePort_.reset();
}

void ReadableLog::WriteEndOfBoot(std::ostream &out) {
  for (const std::string &line : endLines_) out << line << '\n';
  endLines_.clear();
}

// Why nothing was locked or closed, from what the boot showed.
std::string ReadableLog::ResumeScriptState(const TraceRecord &r) const {
  // Gives the counts first, then the reasons for a zero. A boot that halted before either step
  // reads "(not locked: ...; nothing closed: the boot ended (halt) without Ready To Boot)".
  std::string state = "boot " + std::to_string(r.boot) + ": resume-script state: ";
  if (r.Number("private_data") == 0) return state + "no private data";
  state += "locked " + std::to_string(r.Number("locked")) + ", closed " + std::to_string(r.Number("closed"));
  if (r.Has("table_freed")) state += r.Number("table_freed") ? ", table freed" : ", table kept";
  std::vector<std::string> why;
  if (r.Number("locked") == 0 && !seen_.readyToLock) {
    why.push_back("not locked: DXE_SMM_READY_TO_LOCK_PROTOCOL was not installed before the boot ended");
  }
  if (r.Number("closed") == 0) {
    // The tests follow the order of the steps, so the first one that failed is named: the signal,
    // then the callback, then the table it needs. The last branch is left when all three were
    // there.
    if (!seen_.readyToBoot) {
      why.push_back("nothing closed: the boot ended (" + seen_.ending + ") without Ready To Boot");
    } else if (!seen_.closeRan) {
      why.push_back("nothing closed: KivS3SaveCloseTableCallBack did not run at Ready To Boot");
    } else if (r.Number("table") == 0) {
      why.push_back("nothing closed: no resume-script table was built, so the close at Ready To Boot found none");
    } else {
      why.push_back("nothing closed: the close at Ready To Boot did not finish");
    }
  }
  // The first reason opens the bracket and later ones follow a semicolon; the bracket is closed
  // only if there was a reason.
  for (size_t i = 0; i < why.size(); i++) state += (i == 0 ? " (" : "; ") + why[i];
  return why.empty() ? state : state + ")";
}

void ReadableLog::Describe(const TraceRecord &r, std::vector<std::string> &lines) const {
  // Adds at most one line, and none for a kind not listed here.
  if (r.Is("post_code")) {
    const uint64_t value = r.Number("value");
    // A 32-bit value is worded as a halt code; narrower ones are shown as plain hex.
    lines.push_back("  POST code " + (r.Number("width") == 32 ? HaltCodeText(value) : HexString(value)) + " on port " +
                    HexString(r.Number("port")));
  } else if (r.Is("debugger_query")) {
    const uint64_t answer = r.Number("answer");
    // Zero stands for no answer; any other value releases the halt.
    lines.push_back("  debugger asked about halt code " + HaltCodeText(r.Number("ecx")) + ": " +
                    (answer != 0 ? "answered " + HexString(answer) + ", the halt is released" : "no answer, the halt stays"));
  } else if (r.Is("s3_table")) {
    if (r.Text("result") == "built") {
      lines.push_back("  resume-script table built (" + std::to_string(r.Number("size")) + " bytes)");
    } else {
      lines.push_back("  resume-script table not built: " + r.Text("result"));
    }
  } else if (r.Is("ready_to_boot")) {
    lines.push_back("  Ready To Boot signalled");
  } else if (r.Is("smm_communicate")) {
    lines.push_back("  SMM handler received " + std::to_string(r.Number("size")) + " bytes: table signature " +
                    HexString(r.Number("table_signature")) + ", end marker " + HexString(r.Number("end_marker")) +
                    ", locked " + std::to_string(r.Number("locked")));
  } else if (r.Is("s3_state")) {
    lines.push_back(ResumeScriptState(r));
  }
}

void ReadableLog::ExplainCrash(const TraceRecord &r, std::vector<std::string> &lines) const {
  const std::string bytes = r.Text("instruction");
  if (!bytes.empty()) {
    std::string spaced;
    // Takes two hex digits at a time, so "0F0B" becomes "0F 0B"; an odd digit at the end is left
    // out.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) spaced += (spaced.empty() ? "" : " ") + bytes.substr(i, 2);
    lines.push_back("  instruction bytes at the fault: " + spaced);
  }
  lines.push_back("  the boot stopped there: no callback, reset or later step of this boot ran; the store keeps what "
                  "the firmware committed before the fault");
}

void ReadableLog::Explain(const TraceRecord &r, std::vector<std::string> &lines) {
  // The first match ends the method, so each record gets one kind of explanation.
  if (r.Is("boot_end") && r.Text("reason") == "halt") {
    lines.push_back("  " + HaltCodeText(r.Number("code")) + ": " + HaltSiteText(r.Number("code")));
    return;
  }
  if (r.Is("boot_end") && r.Text("reason") == "exception") return ExplainCrash(r, lines);
  if (r.Is("variable_write")) return ExplainWrite(r, lines);
  if (r.Is("entry") && r.Text("event") == "return") return ExplainArmed(lines);
  // A call that failed or did not return changed no event, so the table of events must not change
  // either.
  if (!r.Is("service") || !Succeeded(r)) return;
  const std::string service = r.Text("service");
  if ((service == "CreateEvent" || service == "CreateEventEx") && r.Has("event")) {
    // An event starts with no trigger. An event group supplies one here, a later
    // RegisterProtocolNotify supplies or replaces it, and ExplainArmed lists only events that have
    // one.
    Armed armed{r.Text("notify"), ""};
    if (service == "CreateEventEx" && r.Text("group") != "null") {
      armed.on = r.Text("group_name").empty() ? "{" + r.Text("group") + "}" : r.Text("group_name");
    }
    // Assignment replaces an older entry, in case an event number is used again.
    events_[r.Number("event")] = armed;
  } else if (service == "RegisterProtocolNotify") {
    // An event whose creation was not seen is passed over, as there is no notify name to show for
    // it.
    auto it = events_.find(r.Number("event"));
    if (it != events_.end()) it->second.on = r.Text("protocol").empty() ? "{" + r.Text("guid") + "}" : r.Text("protocol");
  } else if (service == "CloseEvent") {
    events_.erase(r.Number("event"));
  }
}

// Called when the entry point returns, so it lists what the driver left waiting: events closed
// before then are already gone.
void ReadableLog::ExplainArmed(std::vector<std::string> &lines) const {
  for (const auto &[event, armed] : events_) {
    if (armed.on.empty()) continue;
    lines.push_back("  armed: " + armed.notify + " on " + armed.on + " (event " + std::to_string(event) + ")");
  }
}

void ReadableLog::ExplainWrite(const TraceRecord &r, std::vector<std::string> &lines) {
  // A write that did not succeed leaves the remembered contents alone, so the next one is compared
  // with the last write that did.
  if (r.Number("status") != 0) return;
  const std::pair<std::string, std::string> key{r.Text("name"), r.Text("guid")};
  if (r.Number("size") == 0) {
    // After a delete, the next write of the same name and GUID counts as a new variable.
    known_.erase(key);
    return;
  }
  auto parsed = ParseHexBytes(r.Text("data"));
  if (!parsed) return;
  const std::vector<uint8_t> written = std::move(*parsed);
  auto it = known_.find(key);
  if (it == known_.end()) {
    lines.push_back("    a new variable: nothing earlier to compare with");
    known_[key] = {written, uint32_t(r.Number("attributes"))};
    return;
  }
  // A reference into known_, not a copy, so the entry may only be replaced once all comparisons
  // are done.
  const std::vector<uint8_t> &before = it->second.first;
  std::vector<bool> explained(written.size(), false);
  // A field is compared only if it lies wholly inside both the old and the new contents; this is
  // the bounds check that ReadField relies on.
  auto inside = [&](size_t offset, size_t width) {
    return offset + width <= written.size() && offset + width <= before.size();
  };

  if (key.first == "KivSetupSSP" && key.second == GuidString(dxesim::kSetupSspVariableGuid)) {
    std::vector<std::string> fields;
    for (size_t i = 0; i < kMirrorFieldCount; i++) {
      const MirrorField &field = kMirrorFields[i];
      if (!inside(field.mirrorOffset, field.bytes)) continue;
      const uint32_t old = ReadField(before, field.mirrorOffset, field.bytes);
      const uint32_t now = ReadField(written, field.mirrorOffset, field.bytes);
      // Marked even if the value is unchanged: these bytes belong to a known field and must not be
      // counted again as other bytes.
      for (size_t b = 0; b < field.bytes; b++) explained[field.mirrorOffset + b] = true;
      if (old == now) continue;
      // The index starts at 0 but entries are numbered from 1, so kMirrorFields[0] is shown as
      // entry 1.
      fields.push_back("    entry " + std::to_string(i + 1) + " (Setup " + Offset(field.setupOffset) + " -> mirror " +
                       Offset(field.mirrorOffset) + ", " + kWidthNames[field.bytes] + "): " + HexString(old) +
                       " -> " + HexString(now));
    }
    std::string special;
    if (inside(kSpecialOptionMirrorOffset, 1)) {
      explained[kSpecialOptionMirrorOffset] = true;
      const uint8_t old = before[kSpecialOptionMirrorOffset];
      const uint8_t now = written[kSpecialOptionMirrorOffset];
      if (old != now) {
        special = "    special option (Setup " + Offset(kSpecialOptionSetupOffset) + " -> mirror " +
                  Offset(kSpecialOptionMirrorOffset) + "): " + HexString(old) + " -> " + HexString(now);
      }
    }
    // Written even when no field changed: "0 of 45" tells the reader that the write left the
    // mirrored fields as they were.
    lines.push_back("    " + std::to_string(fields.size()) + " of " + std::to_string(kMirrorFieldCount) +
                    " mirrored fields changed" + (special.empty() ? "" : ", and the special option"));
    lines.insert(lines.end(), fields.begin(), fields.end());
    if (!special.empty()) lines.push_back(special);
  }
  size_t others = 0;
  for (size_t b = 0; b < written.size(); b++) {
    // Bytes past the old end count as changed. Growing from 4 to 6 bytes with the first 4 equal
    // gives 2 other bytes; bytes lost by shrinking show only in the size line.
    if (!explained[b] && (b >= before.size() || before[b] != written[b])) others++;
  }
  if (written.size() != before.size()) {
    lines.push_back("    size " + std::to_string(before.size()) + " -> " + std::to_string(written.size()) + " bytes");
  }
  if (others != 0) lines.push_back("    " + std::to_string(others) + (others == 1 ? " other byte" : " other bytes") + " changed");
  // Has to stay last: it overwrites the contents that the comparisons above read through the
  // reference. The attributes are stored as well, since Render uses them at the end of a boot to
  // drop volatile variables.
  it->second = {written, uint32_t(r.Number("attributes"))};
}

}  // namespace dxesim
