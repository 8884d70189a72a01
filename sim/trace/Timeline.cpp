#include "sim/trace/Timeline.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <iterator>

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

// One event as a line of text, led by ",\n": the name, category, phase,
// track and time, then its length, then its arguments, which close it.
class EventText {
 public:
  explicit EventText(fmt::memory_buffer &out) : out_(out) {}

  // cat may be null (a counter has none); scope only for instants.
  void Begin(std::string_view name, const char *cat, const char *phase, int track, uint64_t ticks,
             const char *scope = nullptr) {
    Put(",\n{\"name\":");
    AppendJsonString(out_, name);
    if (cat != nullptr) Put(",\"cat\":\""), Put(cat), Put("\"");
    Put(",\"ph\":\""), Put(phase), Put("\"");
    if (scope != nullptr) Put(",\"s\":\""), Put(scope), Put("\"");
    Put(",\"pid\":1,\"tid\":");
    Put(fmt::format_int(track).c_str());
    Put(",\"ts\":");
    Microseconds(ticks);
  }
  void Duration(uint64_t ticks) {
    Put(",\"dur\":");
    Microseconds(ticks);
  }
  // The record's seq and fields.
  void Args(const TraceRecord &r) {
    Put(",\"args\":{\"seq\":");
    Put(fmt::format_int(r.seq).c_str());
    AppendFieldMembers(out_, r);
    Put("}}");
  }
  // members: "" or "\"key\":value,...".
  void Args(std::string_view members) {
    Put(",\"args\":{");
    Put(members);
    Put("}}");
  }

 private:
  // The buffer keeps its room from boot to boot: a resize and a copy.
  void Put(std::string_view text) {
    const size_t used = out_.size();
    out_.resize(used + text.size());
    std::memcpy(out_.data() + used, text.data(), text.size());
  }
  // Ticks as microseconds, exactly: three decimals at most, trailing zeros left out.
  void Microseconds(uint64_t ticks) {
    Put(fmt::format_int(ticks / 1000).c_str());
    unsigned rest = unsigned(ticks % 1000);
    if (rest == 0) return;
    const char decimals[] = {'.', char('0' + rest / 100), char('0' + rest / 10 % 10), char('0' + rest % 10)};
    size_t size = 4;
    while (decimals[size - 1] == '0') size--;
    Put(std::string_view(decimals, size));
  }
  fmt::memory_buffer &out_;
};

// A text field as it is held, for comparing without a copy: a GUID field
// (held as bytes) and an absent one read as "".
std::string_view TextView(const TraceRecord &r, std::string_view key) {
  const TraceField *field = r.Find(key);
  if (field == nullptr || field->type != FieldType::Text) return {};
  if (field->form == TextForm::Name) return std::string_view(field->name, field->number);
  if (field->form == TextForm::Copy) return field->copy;
  return {};
}

// The protocol's name, or its GUID in braces; appended to `out`.
void AppendProtocolOf(const TraceRecord &r, std::string &out) {
  const std::string_view name = TextView(r, "protocol");
  if (name.empty()) {
    out.append("{").append(r.Text("guid")).append("}");
  } else {
    out.append(name);
  }
}

// "GetVariable Setup", "LocateProtocol PCD_PROTOCOL", ..., into `name`
// (which keeps its room from call to call).
void ServiceSliceName(const TraceRecord &r, std::string &name) {
  name.assign(TextView(r, "service"));
  if (r.Has("name")) {
    name.append(" ").append(TextView(r, "name"));
  } else if (r.Has("protocol") || r.Has("guid")) {
    name.append(" ");
    AppendProtocolOf(r, name);
  } else if (r.Has("notify")) {
    name.append(" ").append(TextView(r, "notify"));
  } else if (r.Has("memory_type")) {
    name.append(" ").append(TextView(r, "memory_type"));
  }
}

bool IsService(const TraceRecord &r, const char *service, const char *protocol) {
  return r.Is("service") && TextView(r, "service") == service && TextView(r, "protocol") == protocol;
}

// The result goes into the title of the boot's slice and of its end marker. Reasons other than
// these three appear as recorded.
std::string BootEndText(const TraceRecord &r) {
  const std::string reason = r.Text("reason");
  if (reason == "reset") return r.Text("reset_type") + " reset (" + r.Text("detail") + ")";
  if (reason == "halt") return "halt " + HaltCodeText(r.Number("code")) + ": " + HaltSiteText(r.Number("code"));
  if (reason == "hang") return "hang (" + r.Text("detail") + ")";
  return reason;
}

// The time between two boots, named after how the first one ended.
std::string GapName(uint32_t boot, const TraceRecord *bootEnd) {
  if (bootEnd != nullptr && bootEnd->Text("reason") == "reset") return bootEnd->Text("reset_type") + " reset";
  const std::string reason = bootEnd != nullptr ? bootEnd->Text("reason") : "ended without an end record";
  return "restart after boot " + std::to_string(boot) + " " + (reason == "halt" ? "halted" : reason) +
         ": the next boot starts afresh";
}

}  // namespace

// A boot is a run of neighbouring records with the same boot number: numbers 1, 1, 2 give the
// ranges [0, 2) and [2, 3). Each run is drawn as a boot of its own, so all records of a boot must
// be there when Add is called; the rest, added later, would appear as a second boot.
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

  boot_.clear();
  EventText event(boot_);
  if (drawnBefore_) {
    // The time between the boot drawn before and this one.
    event.Begin(previousEnd_, "between_boots", "X", kDriverTrack, offset_ - kResetTicks);
    event.Duration(kResetTicks);
    event.Args(fmt::format("\"after_boot\":{},\"before_boot\":{}", previousBoot_, boot));
  }
  // A call that never returned lasts until the boot ended inside it.
  auto finishOf = [&](const TraceRecord &r) {
    if (r.closed) return at(r.endTsc);
    if (r.Is("service")) {
      for (const char *call : kCallsWithoutEnd) {
        if (TextView(r, "service") == call) return at(r.tsc);
      }
    }
    return length;
  };
  auto slice = [&](std::string_view name, const char *category, uint64_t begin, uint64_t finish) {
    event.Begin(name, category, "X", kDriverTrack, offset_ + begin);
    event.Duration(finish >= begin ? finish - begin : 0);
  };

  const std::string ending = bootEnd != nullptr ? BootEndText(*bootEnd) : "no end recorded";
  slice("boot " + std::to_string(boot) + ": " + ending, "boot", 0, length);
  bootEnd != nullptr ? event.Args(*bootEnd) : event.Args("");

  // The start-up steps, marked by the first thing each one does that the
  // model sees: the heap list's LocateProtocol, the resume-script
  // constructor's PCD lookup or MSR read, the main routine's read of Setup.
  std::optional<uint64_t> entryCall, entryReturn, heapStart, heapEnd, s3Start, mainStart;
  for (size_t i = first; i < end; i++) {
    const TraceRecord &r = records[i];
    if (r.Is("entry")) {
      (TextView(r, "event") == "call" ? entryCall : entryReturn) = at(r.tsc);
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
                (r.Is("msr") && TextView(r, "dir") == "read" && r.Number("index") == 0xC0010058))) {
      s3Start = at(r.tsc);
    } else if (!mainStart && r.Is("service") && TextView(r, "service") == "GetVariable" && TextView(r, "name") == "Setup") {
      mainStart = at(r.tsc);
    }
  }
  // Written where they begin among the records' events, an enclosing one
  // before what it holds, so the track stays in time order.
  struct Step {
    const char *name, *category;
    uint64_t begin, finish;
  };
  std::vector<Step> steps;
  if (entryCall) {
    const uint64_t entryEnd = entryReturn.value_or(length);
    steps.push_back({"_ModuleEntryPoint", "entry", *entryCall, entryEnd});
    if (heapStart) steps.push_back({"start-up: shared heap list", "startup", *heapStart, *heapEnd});
    if (heapStart && s3Start) steps.push_back({"start-up: debug back-ends", "startup", *heapEnd, *s3Start});
    if (s3Start) {
      steps.push_back({"start-up: resume-script library constructor", "startup", *s3Start, mainStart.value_or(entryEnd)});
    }
    if (mainStart) steps.push_back({"SyncSetupMirror", "main", *mainStart, entryEnd});
  }
  std::stable_sort(steps.begin(), steps.end(), [](const Step &a, const Step &b) {
    return a.begin != b.begin ? a.begin < b.begin : a.finish - a.begin > b.finish - b.begin;
  });
  size_t nextStep = 0;
  auto stepsUntil = [&](uint64_t when) {
    for (; nextStep < steps.size() && steps[nextStep].begin <= when; nextStep++) {
      slice(steps[nextStep].name, steps[nextStep].category, steps[nextStep].begin, steps[nextStep].finish);
      event.Args("");
    }
  };
  auto instant = [&](std::string_view name, const char *category, Track track, uint64_t when, const TraceRecord &r,
                     const char *scope = "t") {
    event.Begin(name, category, "i", track, offset_ + when, scope);
    event.Args(r);
  };

  for (size_t i = first; i < end; i++) {
    const TraceRecord &r = records[i];
    const uint64_t when = at(r.tsc);
    stepsUntil(when);
    if (r.Is("service")) {
      ServiceSliceName(r, sliceName_);
      slice(sliceName_, "service", when, finishOf(r));
      event.Args(r);
    } else if (r.Is("event_notify")) {
      slice(TextView(r, "notify"), "callback", when, finishOf(r));
      event.Args(r);
    } else if (r.Is("protocol_install")) {
      sliceName_.clear();
      AppendProtocolOf(r, sliceName_);
      instant(sliceName_.append(" installed"), "protocol", kDriverTrack, when, r);
    } else if (r.Is("variable_write")) {
      instant("variable " + r.Text("name") + " written", "variable", kDriverTrack, when, r);
    } else if (r.Is("token") && (TextView(r, "op") == "OpenTokenService" || TextView(r, "op") == "FinishTokenWrites")) {
      instant(r.Text("op"), "token", kDriverTrack, when, r);
    } else if (r.Is("smm_communicate")) {
      instant("SMM communicate", "smm", kDriverTrack, when, r);
    } else if (r.Is("io")) {
      for (const PortName &port : kPortsOfInterest) {
        if (r.Number("port") != port.port) continue;
        const bool out = TextView(r, "dir") == "out";
        instant(std::string(out ? "OUT " : "IN ") + port.name + " " + HexString(r.Number("value")), "io",
                kChipsetTrack, when, r);
      }
    } else if (r.Is("post_code")) {
      instant(HexString(r.Number("value")), "post_code", kPostCodeTrack, when, r);
      if (r.Number("port") == 0x80) {
        // On the display's own track; viewers that draw counters per process
        // still show it under this name.
        event.Begin("port 0x80", nullptr, "C", kPostCodeTrack, offset_ + when);
        event.Args(fmt::format("\"value\":{}", r.Number("value")));
      }
    } else if (r.Is("uart_line") || r.Is("debugger_print")) {
      instant(r.Has("text") ? r.Text("text") : std::string(r.kind, r.kindSize), "debug_text", kDebugTextTrack, when, r);
    } else if (r.Is("boot_end")) {
      instant("boot " + std::to_string(boot) + " ended: " + ending, "boot_end", kDriverTrack, when, r, "g");
    }
  }
  stepsUntil(UINT64_MAX);

  Emit(std::string_view(boot_.data(), boot_.size()));
  drawnBefore_ = true;
  previousBoot_ = boot;
  previousEnd_ = GapName(boot, bootEnd);
  offset_ += length + kResetTicks;
}

void Timeline::Emit(std::string_view events) { text_.append(events); }

std::string Timeline::TrackEventsText() {
  fmt::memory_buffer text;
  auto out = fmt::appender(text);
  fmt::format_to(out, "{{\"name\":\"process_name\",\"ph\":\"M\",\"pid\":1,\"args\":{{\"name\":\"dxesim\","
                      "\"time_axis\":\"1 ns = 1 TSC tick of the model\"}}}}");
  for (const TrackName &track : kTracks) {
    fmt::format_to(out, ",\n{{\"name\":\"thread_name\",\"ph\":\"M\",\"pid\":1,\"tid\":{},\"args\":{{\"name\":\"{}\"}}}}",
                   int(track.track), track.name);
    fmt::format_to(out,
                   ",\n{{\"name\":\"thread_sort_index\",\"ph\":\"M\",\"pid\":1,\"tid\":{},\"args\":{{\"sort_index\":{}}}}}",
                   int(track.track), int(track.track));
  }
  return fmt::to_string(text);
}

nlohmann::json Timeline::ToJson() const { return nlohmann::json::parse("[" + TrackEventsText() + text_ + "]"); }

TimelineFile::TimelineFile(const std::string &path, TimelineBoots keep)
    : Timeline(keep), path_(path), temporary_(path + ".tmp"), file_(temporary_, std::ios::trunc), out_(&file_) {
  if (!file_) throw std::runtime_error(path + ": cannot write the timeline");
  Put("[\n" + TrackEventsText());
}

TimelineFile::TimelineFile(std::ostream &out, TimelineBoots keep) : Timeline(keep), out_(&out) {
  Put("[\n" + TrackEventsText());
}

TimelineFile::~TimelineFile() {
  // Without Finish, as when an exception unwinds, the unfinished temporary is deleted. Both calls
  // belong to the condition.
  if (!finished_ && !temporary_.empty()) file_.close(), std::remove(temporary_.c_str());
}

void TimelineFile::Put(std::string_view text) {
  out_->write(text.data(), std::streamsize(text.size()));
  bytes_ += text.size();
}

void TimelineFile::Emit(std::string_view events) {
  Put(events);
  if (!*out_) throw std::runtime_error(path_ + ": cannot write the timeline");
}

void TimelineFile::Finish() {
  Put("\n]\n");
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
