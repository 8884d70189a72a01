// One function per record kind, one table row each. A kind without a row is
// not shown in the readable log (the JSON Lines trace has everything).
#include "sim/trace/LogRenderer.h"

#include <cstring>
#include <string_view>

#include <fmt/color.h>
#include <fmt/format.h>

#include "sim/trace/HaltSites.h"
#include "sim/trace/Text.h"

namespace dxesim {

namespace {

// Rows of the driver's token map, as the configuration-token service's owner
// knows them: the log counts the rows a push left out.
constexpr size_t kMirrorTokenMapRows = 146;

using Renderer = std::string (*)(const TraceRecord &, int verbosity);

// Each renderer that calls this puts the boot number in front; the rest indent their lines, so
// those read as steps inside the boot named above them.
std::string Boot(const TraceRecord &r) { return "boot " + std::to_string(r.boot); }
std::string Status(const TraceRecord &r) { return StatusName(r.Number("status")); }
// The protocol's name when the model knows it, else its GUID.
std::string Protocol(const TraceRecord &r) {
  // An empty name is the sign that the model has none for this GUID; the braces then mark the text
  // as a raw GUID rather than a name.
  std::string name = r.Text("protocol");
  return name.empty() ? "{" + r.Text("guid") + "}" : name;
}
// The marks are independent, so a call can carry both: one with a fault and no status ends in "
// [fault injected] [did not return]". The leading blank of each lets it follow whatever text came
// before.
std::string Tail(const TraceRecord &r) {
  std::string tail;
  if (r.Number("fault")) tail += " [fault injected]";
  if (!r.Has("status")) tail += " [did not return]";
  return tail;
}

std::string RenderBootStart(const TraceRecord &r, int /*verbosity*/) {
  // Only a native PE32+ image gets its load address and relocation shown; for other formats the
  // line stops at the plain fact of loading.
  if (r.Text("format") != "pe32+") return Boot(r) + ": driver image loaded";
  return Boot(r) + ": driver image loaded at " + HexString(r.Number("base")) +
         (r.Number("relocated") ? ", relocated: its ImageBase was taken" : ", its ImageBase") +
         " (the shipped PE32+ image, run natively, privileged instructions trapped)";
}

std::string RenderEntry(const TraceRecord &r, int /*verbosity*/) {
  // Only "call" is told apart here: an entry record with any other event text is shown as the
  // return, with its status.
  if (r.Text("event") == "call") return Boot(r) + ": entry point called";
  return Boot(r) + ": entry point returned " + Status(r);
}

std::string RenderService(const TraceRecord &r, int /*verbosity*/) {
  const std::string service = r.Text("service");
  // Left empty when the record has no status, so that a branch can append it without asking; Tail
  // then adds "[did not return]" in its place.
  const std::string status = r.Has("status") ? " -> " + Status(r) : "";
  std::string line;
  if (service == "GetVariable") {
    line = "GetVariable " + r.Text("name") + " (" + std::to_string(r.Number("size")) + "-byte buffer)" + status;
    // The size reported back matters only when the call did not succeed: a 4-byte buffer for an
    // 8-byte variable shows the status and then "needs 8 bytes".
    if (r.Has("size_out") && r.Number("status") != 0) line += ", needs " + std::to_string(r.Number("size_out")) + " bytes";
  } else if (service == "SetVariable") {
    // The write itself, with its status, is shown by its variable_write record.
    if (!r.Number("fault")) return "";
    // Reached only with a fault injected, so Tail always adds its mark here. An ordinary write
    // returns early, or it would appear twice in the log.
    line = "SetVariable " + r.Text("name") + status;
  } else if (service == "CreateEvent" || service == "CreateEventEx") {
    line = service + " " + r.Text("notify") + " at " + TplName(r.Number("tpl"));
    if (r.Has("group_name") || r.Has("group")) {
      // The group's name wins over its raw text. The literal text "null" means the event belongs
      // to no group, so nothing is added for it.
      std::string group = r.Text("group_name").empty() ? r.Text("group") : r.Text("group_name");
      if (group != "null") line += " in group " + group;
    }
    line += status;
    // The event number ties this line to later ones: RegisterProtocolNotify, SignalEvent and
    // CloseEvent print the same number.
    if (r.Has("event")) line += ", event " + std::to_string(r.Number("event"));
  } else if (service == "RegisterProtocolNotify") {
    line = "RegisterProtocolNotify " + Protocol(r) + " for event " + std::to_string(r.Number("event")) + status;
  } else if (service == "LocateProtocol") {
    line = "LocateProtocol " + Protocol(r) + status;
  } else if (service == "InstallProtocolInterface") {
    line = "InstallProtocolInterface " + Protocol(r) + status;
  } else if (service == "SignalEvent" || service == "CloseEvent") {
    line = service + " event " + std::to_string(r.Number("event")) + status;
  } else if (service == "AllocatePool") {
    line = "AllocatePool " + std::to_string(r.Number("size")) + " bytes of " + r.Text("memory_type") + status;
  } else if (service == "FreePool") {
    line = "FreePool " + HexString(r.Number("buffer")) + status;
  } else if (service == "ResetSystem") {
    line = std::string("ResetSystem ") + ResetTypeName(r.Number("reset_type"));
    // A reset that works does not come back, so the status text is replaced by the bare fact of
    // returning; without a status, Tail marks the line "[did not return]".
    if (r.Has("status")) line += " returned";
  } else if (service == "RaiseTPL" || service == "RestoreTPL") {
    // An empty string hides the record. Changes of the task priority level get no line, whatever
    // their status or fault mark.
    return "";
  } else {
    // A service without a branch of its own still gets a line with its name and status, so a new
    // service shows up before anyone writes a wording for it.
    line = service + status;
  }
  return "  " + line + Tail(r);
}

std::string RenderVariableWrite(const TraceRecord &r, int /*verbosity*/) {
  std::string line = "  SetVariable " + r.Text("name");
  // In UEFI a SetVariable call with a data size of zero deletes the variable, so size and
  // attributes are left out.
  if (r.Number("size") == 0) {
    line += " (delete)";
  } else {
    line += " (" + std::to_string(r.Number("size")) + " bytes, attributes " + HexString(r.Number("attributes")) + ")";
  }
  return line + " -> " + Status(r);
}

std::string RenderProtocolInstall(const TraceRecord &r, int /*verbosity*/) { return "  " + Protocol(r) + " installed"; }

std::string RenderEventNotify(const TraceRecord &r, int /*verbosity*/) {
  return "    -> " + r.Text("notify") + " (" + TplName(r.Number("tpl")) + ")";
}

// The one renderer in the table that uses the verbosity. Port 0x3FD, for example, gives an empty
// string at kLogNormal and a full line at kLogPortBytes, while port 0x70 is shown at both.
std::string RenderIo(const TraceRecord &r, int verbosity) {
  const uint64_t port = r.Number("port");
  // POST codes and UART traffic are shown by their devices' own records,
  // and byte by byte only when asked.
  if (verbosity < kLogPortBytes && (port == 0x80 || port == 0xE0 || (port >= 0x3F8 && port <= 0x3FF))) return "";
  const std::string width = std::to_string(r.Number("width")) + "-bit";
  if (r.Text("dir") == "out") {
    return "  OUT " + HexString(port) + " <- " + HexString(r.Number("value")) + " (" + width + ")";
  }
  return "  IN  " + HexString(port) + " -> " + HexString(r.Number("value")) + " (" + width + ")";
}

std::string RenderMsr(const TraceRecord &r, int /*verbosity*/) {
  // Only writes are worth a line; a record with any other direction stays hidden.
  if (r.Text("dir") != "write") return "";
  return "  WRMSR " + HexString(r.Number("index")) + " <- " + HexString(r.Number("value"));
}

std::string RenderPmRegister(const TraceRecord &r, int /*verbosity*/) {
  return Boot(r) + ": PM register " + HexString(r.Number("index")) + ": " + HexString(r.Number("before")) + " -> " +
         HexString(r.Number("after"));
}

// One line for the opening and one for the whole push; single token writes
// are in the JSON Lines trace.
std::string RenderToken(const TraceRecord &r, int /*verbosity*/) {
  const std::string op = r.Text("op");
  if (op == "OpenTokenService") {
    // UEFI marks an error with the top bit of a 64-bit status. 0x8000000000000003 shifted right by
    // 63 gives 1 and counts as refused; a warning such as 0x1 gives 0 and counts as opened.
    if (r.Number("status") >> 63) return "  configuration-token service refused to open: " + Status(r) + ", nothing pushed";
    return "  configuration-token service opened";
  }
  if (op == "FinishTokenWrites") {
    const uint64_t writes = r.Number("writes");
    // The comparison comes before the subtraction because both values are unsigned: 140 writes
    // give 6 skipped rows, while 150 writes would wrap to a huge number and are shown as 0
    // skipped.
    const uint64_t skipped = writes <= kMirrorTokenMapRows ? kMirrorTokenMapRows - writes : 0;
    std::string line = "  tokens pushed: " + std::to_string(writes) + " written, " + std::to_string(skipped) +
                       (skipped == 1 ? " row" : " rows") + " skipped";
    // Shown only when something was refused, so that a clean push keeps a short line; the count
    // kept in the store follows in either case.
    if (r.Number("refused") != 0) line += ", " + std::to_string(r.Number("refused")) + " refused by the service";
    return line + ", " + std::to_string(r.Number("committed")) + " kept in the token store";
  }
  if (op == "unused") return "  configuration-token service: unused slot " + std::to_string(r.Number("slot")) + " called";
  // The other operations, single token writes among them, end here and stay hidden.
  return "";
}

std::string RenderBootEnd(const TraceRecord &r, int /*verbosity*/) {
  // The reason picks both the wording and which other fields are read: a reset has a type and a
  // detail, a halt a code, a hang a detail. A reason without a branch is printed as it is at the
  // end.
  const std::string reason = r.Text("reason");
  if (reason == "completed") return Boot(r) + " completed without a reset";
  if (reason == "reset") return Boot(r) + " ended: " + r.Text("reset_type") + " reset (" + r.Text("detail") + ")";
  if (reason == "halt") return Boot(r) + " ended: halted with code " + HaltCodeText(r.Number("code"));
  if (reason == "hang") return Boot(r) + " ended: hang (" + r.Text("detail") + ")";
  if (reason == "exception") {
    // A pointer a service would have followed: the detail says it all.
    if (!r.Has("signal")) return Boot(r) + " ended: the driver crashed: " + r.Text("detail");
    std::string line = Boot(r) + " ended: the driver crashed with " + r.Text("signal") + ": " + r.Text("detail");
    // A jump to where no code is, from nowhere in the image, has no place.
    if (!r.Has("image_offset")) return line;
    line += " at image offset " + HexString(r.Number("image_offset"));
    // The function name is an extra to the image offset and is added only when the record has one.
    if (r.Has("function")) line += " (" + r.Text("function") + ")";
    return line;
  }
  return Boot(r) + " ended: " + reason;
}

// Device texts carry each byte as one character; control characters are
// shown escaped so that one record stays one line.
std::string Quoted(const std::string &text) {
  // The loop reads unsigned chars: as a signed char, a byte from 0x80 up would be negative, pass
  // the test for control characters and index the digit string out of bounds. Such bytes go
  // through unchanged, and so do quotes and backslashes, so the result is for reading and not for
  // parsing back.
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20) {
      // The first digit is made a string so that each + joins text; adding a bare char to the
      // literal would move its pointer instead. Byte 0x1B becomes \x1b.
      out += "\\x" + std::string(1, "0123456789abcdef"[c >> 4]) + "0123456789abcdef"[c & 15];
    } else {
      out.push_back(char(c));
    }
  }
  return out + "\"";
}

// Both UART back ends may write to the UART at 0x3F8: each line says whose it is.
std::string RenderUartLine(const TraceRecord &r, int /*verbosity*/) {
  const std::string backend = r.Text("backend");
  // "raw" gets a fuller wording, an empty back end adds nothing, and any other is named as the
  // record gives it.
  const std::string writer = backend == "raw" ? " (raw UART back end)" : backend.empty() ? "" : " (" + backend + " back end)";
  return "  UART " + HexString(r.Number("uart")) + writer + ": " + Quoted(r.Text("text"));
}

std::string RenderDebugMarker(const TraceRecord &r, int /*verbosity*/) {
  // A frame that was never closed is still shown, with the text collected so far and a mark that
  // its end is absent.
  return "  marker port " + HexString(r.Number("port")) + ": " + Quoted(r.Text("text")) +
         (r.Number("unterminated") ? " [no end marker]" : "");
}

std::string RenderDebuggerPrint(const TraceRecord &r, int /*verbosity*/) {
  // Without a decoded text the line can only say where the bytes were and how many.
  if (!r.Has("text")) return "  debugger print signal: " + std::to_string(r.Number("length")) + " bytes at " + HexString(r.Number("address"));
  return "  debugger: " + Quoted(r.Text("text"));
}

std::string RenderDebuggerBlock(const TraceRecord &r, int /*verbosity*/) {
  return "  debugger control block: " + std::to_string(r.Number("buffer_used")) + " of " +
         std::to_string(r.Number("buffer_size")) + " bytes used: " + Quoted(r.Text("text"));
}

// Pairs a record kind with the function that words it; the kind must match the text that
// TraceRecord::Is compares.
struct RenderRow {
  const char *kind;
  Renderer render;
};

// A new kind needs a function above and a row here. Kinds worded by ReadableLog::Describe, such as
// post_code, have no row on purpose: Describe is asked only when RenderRecord gives an empty
// string, so a row here would silence it.
constexpr RenderRow kRenderers[] = {
    {"boot_start", RenderBootStart},
    {"entry", RenderEntry},
    {"service", RenderService},
    {"variable_write", RenderVariableWrite},
    {"protocol_install", RenderProtocolInstall},
    {"event_notify", RenderEventNotify},
    {"io", RenderIo},
    {"msr", RenderMsr},
    {"pm_register", RenderPmRegister},
    {"token", RenderToken},
    {"debug_marker", RenderDebugMarker},
    {"debugger_print", RenderDebuggerPrint},
    {"uart_line", RenderUartLine},
    {"debugger_block", RenderDebuggerBlock},
    {"boot_end", RenderBootEnd},
};

}  // namespace

// An empty result has two meanings that callers need not tell apart: the kind has no row, or its
// renderer chose to hide this record.
std::string RenderRecord(const TraceRecord &record, int verbosity) {
  for (const RenderRow &row : kRenderers) {
    if (record.Is(row.kind)) return row.render(record, verbosity);
  }
  return "";
}

// The fault test comes first, so an injected fault is an alarm whatever the kind of record. A
// boot's end is a headline only after "completed" or "reset"; halts, hangs, exceptions and unknown
// reasons are alarms.
LineStyle StyleOf(const TraceRecord &r) {
  if (r.Number("fault") != 0) return LineStyle::Alarm;
  if (r.Is("boot_end")) return r.Text("reason") == "completed" || r.Text("reason") == "reset" ? LineStyle::Headline : LineStyle::Alarm;
  return r.Is("boot_start") ? LineStyle::Headline : LineStyle::Plain;
}

std::string Styled(const std::string &line, LineStyle style, bool colour) {
  // Plain lines, and all lines when colour is off, come back without escape codes, so a log sent
  // to a file stays plain text.
  if (!colour || style == LineStyle::Plain) return line;
  const fmt::text_style text =
      style == LineStyle::Alarm ? fmt::emphasis::bold | fmt::fg(fmt::terminal_color::red) : fmt::emphasis::bold;
  // The line is passed as an argument and not as the format string: it can hold braces, as around
  // a GUID, which fmt would otherwise read as replacement fields.
  return fmt::format(text, "{}", line);
}

// Renders each record by itself at the default verbosity, keeping nothing between records. A start
// index at or past the end writes nothing.
void RenderLog(const Trace &trace, std::ostream &out, bool colour, size_t from) {
  const auto &records = trace.Records();
  for (size_t i = from; i < records.size(); i++) {
    const std::string line = RenderRecord(records[i]);
    if (!line.empty()) out << Styled(line, StyleOf(records[i]), colour) << '\n';
  }
}

}  // namespace dxesim
