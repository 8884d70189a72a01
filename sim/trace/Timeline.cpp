#include "sim/trace/Timeline.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <tuple>

#include "sim/trace/HaltSites.h"
#include "sim/trace/Text.h"

namespace dxesim {

namespace {

// Tracks of the one process.
enum Track : int { kDriverTrack = 1, kChipsetTrack = 2, kPostCodeTrack = 3, kDebugTextTrack = 4 };
struct TrackName {
  Track track;
  const char *name;
};
constexpr TrackName kTracks[] = {{kDriverTrack, "driver and firmware"},
                                 {kChipsetTrack, "chipset ports"},
                                 {kPostCodeTrack, "POST-code display"},
                                 {kDebugTextTrack, "debug output"}};

// Ports whose accesses are shown as instants (the rest stay in the trace).
struct PortName {
  uint64_t port;
  const char *name;
};
constexpr PortName kPortsOfInterest[] = {
    {0xCF9, "reset control"}, {0xCD6, "PM index"}, {0xCD7, "PM data"}};

// Calls that never report an end (the TPL pair) are shown without length.
constexpr const char *kCallsWithoutEnd[] = {"RaiseTPL", "RestoreTPL"};

double Microseconds(uint64_t ticks) { return static_cast<double>(ticks) / 1000.0; }

nlohmann::json Arguments(const TraceRecord &r) {
  nlohmann::json args = nlohmann::json::object();
  args["seq"] = r.seq;
  for (const TraceField &field : r.fields) {
    switch (field.type) {
      case FieldType::Hex:
        args[field.key] = HexString(field.number);
        break;
      case FieldType::Unsigned:
        args[field.key] = field.number;
        break;
      case FieldType::Signed:
        args[field.key] = static_cast<int64_t>(field.number);
        break;
      case FieldType::Text:
        args[field.key] = field.Text();
        break;
      case FieldType::Bool:
        args[field.key] = field.number != 0;
        break;
    }
  }
  return args;
}

std::string ProtocolOf(const TraceRecord &r) {
  const std::string name = r.Text("protocol");
  return name.empty() ? "{" + r.Text("guid") + "}" : name;
}

std::string ServiceSliceName(const TraceRecord &r) {
  const std::string service = r.Text("service");
  if (r.Has("name")) return service + " " + r.Text("name");
  if (r.Has("protocol") || r.Has("guid")) return service + " " + ProtocolOf(r);
  if (r.Has("notify")) return service + " " + r.Text("notify");
  if (r.Has("memory_type")) return service + " " + r.Text("memory_type");
  return service;
}

bool IsService(const TraceRecord &r, const char *service, const char *protocol) {
  return r.Is("service") && r.Text("service") == service && r.Text("protocol") == protocol;
}

std::string BootEndText(const TraceRecord &r) {
  const std::string reason = r.Text("reason");
  if (reason == "reset") return r.Text("reset_type") + " reset (" + r.Text("detail") + ")";
  if (reason == "halt") return "halt " + HaltCodeText(r.Number("code")) + ": " + HaltSiteText(r.Number("code"));
  if (reason == "hang") return "hang (" + r.Text("detail") + ")";
  return reason;
}

// Sorted by track, then time; at one time an enclosing slice before what it
// holds; otherwise in the order recorded.
void SortByTrackAndTime(std::vector<nlohmann::json> &events) {
  auto key = [](const nlohmann::json &event) {
    const double duration = event.contains("dur") ? event["dur"].get<double>() : 0.0;
    return std::make_tuple(event["tid"].get<int>(), event["ts"].get<double>(), -duration);
  };
  std::stable_sort(events.begin(), events.end(),
                   [&](const nlohmann::json &a, const nlohmann::json &b) { return key(a) < key(b); });
}

// The time between two boots, named after how the first one ended.
std::string GapName(uint32_t boot, const TraceRecord *bootEnd) {
  if (bootEnd != nullptr && bootEnd->Text("reason") == "reset") return bootEnd->Text("reset_type") + " reset";
  const std::string reason = bootEnd != nullptr ? bootEnd->Text("reason") : "ended without an end record";
  return "restart after boot " + std::to_string(boot) + " " + (reason == "halt" ? "halted" : reason) +
         ": the next boot starts afresh";
}

}  // namespace

void Timeline::Add(const Trace &trace, size_t from) {
  const auto &records = trace.Records();
  size_t first = from;
  while (first < records.size()) {
    size_t end = first + 1;
    while (end < records.size() && records[end].boot == records[first].boot) end++;
    AddBoot(records, first, end);
    first = end;
  }
}

void Timeline::AddBoot(const std::vector<TraceRecord> &records, size_t first, size_t end) {
  const uint32_t boot = records[first].boot;
  if (!keep_.Keeps(boot)) return;
  // The boot's time starts at the entry point: the scenario may set the TSC
  // after the image is loaded.
  std::optional<uint64_t> base;
  const TraceRecord *bootEnd = nullptr;
  for (size_t i = first; i < end; i++) {
    if (!base && records[i].Is("entry")) base = records[i].tsc;
    if (records[i].Is("boot_end")) bootEnd = &records[i];
  }
  if (!base) base = bootEnd != nullptr ? bootEnd->tsc : records[first].tsc;
  // Modular, so a TSC that wraps during the boot still counts forward; a
  // record before the base sits at the boot's start.
  auto at = [&](uint64_t tsc) {
    const uint64_t ticks = tsc - *base;
    return ticks >> 63 ? uint64_t{0} : ticks;
  };
  uint64_t length = 0;
  for (size_t i = first; i < end; i++) {
    length = std::max(length, at(records[i].tsc));
    if (records[i].closed) length = std::max(length, at(records[i].endTsc));
  }
  if (bootEnd != nullptr) length = at(bootEnd->tsc);

  std::vector<nlohmann::json> events;
  if (drawnBefore_) {
    // The time between the boot drawn before and this one.
    events.push_back({{"name", previousEnd_},
                      {"cat", "between_boots"},
                      {"ph", "X"},
                      {"pid", 1},
                      {"tid", kDriverTrack},
                      {"ts", Microseconds(offset_ - kResetTicks)},
                      {"dur", Microseconds(kResetTicks)},
                      {"args", {{"after_boot", previousBoot_}, {"before_boot", boot}}}});
  }
  auto slice = [&](const std::string &name, const char *category, uint64_t begin, uint64_t finish,
                   nlohmann::json args) {
    events.push_back({{"name", name},
                       {"cat", category},
                       {"ph", "X"},
                       {"pid", 1},
                       {"tid", kDriverTrack},
                       {"ts", Microseconds(offset_ + begin)},
                       {"dur", Microseconds(finish >= begin ? finish - begin : 0)},
                       {"args", std::move(args)}});
  };
  auto instant = [&](const std::string &name, const char *category, Track track, uint64_t when,
                     nlohmann::json args, const char *scope = "t") {
    events.push_back({{"name", name},
                       {"cat", category},
                       {"ph", "i"},
                       {"s", scope},
                       {"pid", 1},
                       {"tid", track},
                       {"ts", Microseconds(offset_ + when)},
                       {"args", std::move(args)}});
  };
  // A call that never returned lasts until the boot ended inside it.
  auto finishOf = [&](const TraceRecord &r) {
    if (r.closed) return at(r.endTsc);
    if (r.Is("service")) {
      for (const char *call : kCallsWithoutEnd) {
        if (r.Text("service") == call) return at(r.tsc);
      }
    }
    return length;
  };

  nlohmann::json bootArgs = nlohmann::json::object();
  if (bootEnd != nullptr) bootArgs = Arguments(*bootEnd);
  const std::string ending = bootEnd != nullptr ? BootEndText(*bootEnd) : "no end recorded";
  slice("boot " + std::to_string(boot) + ": " + ending, "boot", 0, length, bootArgs);

  // The start-up steps, marked by the first thing each one does that the
  // model sees: the heap list's LocateProtocol, the resume-script
  // constructor's PCD lookup or MSR read, the main routine's read of Setup.
  std::optional<uint64_t> entryCall, entryReturn, heapStart, heapEnd, s3Start, mainStart;
  for (size_t i = first; i < end; i++) {
    const TraceRecord &r = records[i];
    if (r.Is("entry")) {
      (r.Text("event") == "call" ? entryCall : entryReturn) = at(r.tsc);
      continue;
    }
    if (!entryCall || entryReturn) continue;
    if (!heapStart && IsService(r, "LocateProtocol", "SHARED_HEAP_LIST_PROTOCOL")) {
      heapStart = at(r.tsc);
      heapEnd = finishOf(r);
    } else if (heapStart && !s3Start && IsService(r, "InstallProtocolInterface", "SHARED_HEAP_LIST_PROTOCOL")) {
      heapEnd = finishOf(r);
    } else if (heapStart && !s3Start && !mainStart &&
               (IsService(r, "LocateProtocol", "PCD_PROTOCOL") ||
                (r.Is("msr") && r.Text("dir") == "read" && r.Number("index") == 0xC0010058))) {
      s3Start = at(r.tsc);
    } else if (!mainStart && r.Is("service") && r.Text("service") == "GetVariable" && r.Text("name") == "Setup") {
      mainStart = at(r.tsc);
    }
  }
  if (entryCall) {
    const uint64_t entryEnd = entryReturn.value_or(length);
    slice("_ModuleEntryPoint", "entry", *entryCall, entryEnd, nlohmann::json::object());
    if (heapStart) slice("start-up: shared heap list", "startup", *heapStart, *heapEnd, nlohmann::json::object());
    if (heapStart && s3Start) {
      slice("start-up: debug back-ends", "startup", *heapEnd, *s3Start, nlohmann::json::object());
    }
    if (s3Start) {
      slice("start-up: resume-script library constructor", "startup", *s3Start, mainStart.value_or(entryEnd),
            nlohmann::json::object());
    }
    if (mainStart) slice("SyncSetupMirror", "main", *mainStart, entryEnd, nlohmann::json::object());
  }

  for (size_t i = first; i < end; i++) {
    const TraceRecord &r = records[i];
    const uint64_t when = at(r.tsc);
    if (r.Is("service")) {
      slice(ServiceSliceName(r), "service", when, finishOf(r), Arguments(r));
    } else if (r.Is("event_notify")) {
      slice(r.Text("notify"), "callback", when, finishOf(r), Arguments(r));
    } else if (r.Is("protocol_install")) {
      instant(ProtocolOf(r) + " installed", "protocol", kDriverTrack, when, Arguments(r));
    } else if (r.Is("variable_write")) {
      instant("variable " + r.Text("name") + " written", "variable", kDriverTrack, when, Arguments(r));
    } else if (r.Is("token") && (r.Text("op") == "OpenTokenService" || r.Text("op") == "FinishTokenWrites")) {
      instant(r.Text("op"), "token", kDriverTrack, when, Arguments(r));
    } else if (r.Is("smm_communicate")) {
      instant("SMM communicate", "smm", kDriverTrack, when, Arguments(r));
    } else if (r.Is("io")) {
      for (const PortName &port : kPortsOfInterest) {
        if (r.Number("port") != port.port) continue;
        const bool out = r.Text("dir") == "out";
        instant(std::string(out ? "OUT " : "IN ") + port.name + " " + HexString(r.Number("value")), "io",
                kChipsetTrack, when, Arguments(r));
      }
    } else if (r.Is("post_code")) {
      instant(HexString(r.Number("value")), "post_code", kPostCodeTrack, when, Arguments(r));
      if (r.Number("port") == 0x80) {
        // On the display's own track; viewers that draw counters per process
        // still show it under this name.
        events.push_back({{"name", "port 0x80"},
                          {"ph", "C"},
                          {"pid", 1},
                          {"tid", kPostCodeTrack},
                          {"ts", Microseconds(offset_ + when)},
                          {"args", {{"value", r.Number("value")}}}});
      }
    } else if (r.Is("uart_line") || r.Is("debugger_print")) {
      instant(r.Has("text") ? r.Text("text") : r.kind, "debug_text", kDebugTextTrack, when, Arguments(r));
    } else if (r.Is("boot_end")) {
      instant("boot " + std::to_string(boot) + " ended: " + ending, "boot_end", kDriverTrack, when, Arguments(r),
              "g");
    }
  }

  SortByTrackAndTime(events);
  Emit(std::move(events));
  drawnBefore_ = true;
  previousBoot_ = boot;
  previousEnd_ = GapName(boot, bootEnd);
  offset_ += length + kResetTicks;
}

void Timeline::Emit(std::vector<nlohmann::json> &&events) {
  events_.insert(events_.end(), std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
}

std::vector<nlohmann::json> Timeline::TrackEvents() {
  std::vector<nlohmann::json> events;
  events.push_back({{"name", "process_name"}, {"ph", "M"}, {"pid", 1}, {"args", {{"name", "dxesim"}}}});
  for (const TrackName &track : kTracks) {
    events.push_back(
        {{"name", "thread_name"}, {"ph", "M"}, {"pid", 1}, {"tid", track.track}, {"args", {{"name", track.name}}}});
    events.push_back({{"name", "thread_sort_index"},
                      {"ph", "M"},
                      {"pid", 1},
                      {"tid", track.track},
                      {"args", {{"sort_index", track.track}}}});
  }
  return events;
}

nlohmann::json Timeline::FileKeys() {
  return {{"displayTimeUnit", "ns"}, {"otherData", {{"time_axis", "1 ns = 1 TSC tick of the model"}}}};
}

nlohmann::json Timeline::ToJson() const {
  nlohmann::json events = TrackEvents();
  for (const nlohmann::json &event : events_) events.push_back(event);
  nlohmann::json file = FileKeys();
  file["traceEvents"] = std::move(events);
  return file;
}

TimelineFile::TimelineFile(const std::string &path, TimelineBoots keep)
    : Timeline(keep), path_(path), temporary_(path + ".tmp"), file_(temporary_, std::ios::trunc), out_(&file_) {
  if (!file_) throw std::runtime_error(path + ": cannot write the timeline");
  *out_ << "{\"traceEvents\": [\n";
  for (const nlohmann::json &event : TrackEvents()) Put(event);
}

TimelineFile::TimelineFile(std::ostream &out, TimelineBoots keep) : Timeline(keep), out_(&out) {
  *out_ << "{\"traceEvents\": [\n";
  for (const nlohmann::json &event : TrackEvents()) Put(event);
}

TimelineFile::~TimelineFile() {
  if (!finished_ && !temporary_.empty()) file_.close(), std::remove(temporary_.c_str());
}

void TimelineFile::Put(const nlohmann::json &event) {
  // Debug text may hold bytes that are not UTF-8: they are replaced.
  const std::string text = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (!first_) *out_ << ",\n";
  *out_ << text;
  bytes_ += text.size() + (first_ ? 0 : 2);
  first_ = false;
}

void TimelineFile::Emit(std::vector<nlohmann::json> &&events) {
  for (const nlohmann::json &event : events) Put(event);
  if (!*out_) throw std::runtime_error(path_ + ": cannot write the timeline");
}

void TimelineFile::Finish() {
  std::string keys = FileKeys().dump();
  keys.front() = ',';  // the keys after the events, in the one object
  *out_ << "\n]" << keys << '\n';
  finished_ = true;
  if (temporary_.empty()) return;
  file_.close();
  if (!file_) {
    std::remove(temporary_.c_str());
    throw std::runtime_error(path_ + ": cannot write the timeline");
  }
  if (std::rename(temporary_.c_str(), path_.c_str()) != 0) {
    std::remove(temporary_.c_str());
    throw std::runtime_error(path_ + ": cannot write the timeline");
  }
}

}  // namespace dxesim
