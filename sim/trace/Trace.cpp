#include "sim/trace/Trace.h"

#include <algorithm>
#include <cstring>
#include <ostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>


namespace dxesim {

const TraceField *TraceRecord::Find(std::string_view key) const {
  for (const TraceField &field : fields) {
    if (key == field.key) return &field;
  }
  return nullptr;
}

uint64_t TraceRecord::Number(std::string_view key, uint64_t fallback) const {
  const TraceField *field = Find(key);
  return field == nullptr || field->type == FieldType::Text ? fallback : field->number;
}

std::string TraceRecord::Text(std::string_view key) const {
  const TraceField *field = Find(key);
  return field == nullptr ? std::string() : field->text;
}

namespace {

// A JSON string as nlohmann's dump writes it (no ASCII escaping, invalid
// UTF-8 replaced). Text of printable ASCII without quote or backslash, nearly
// every text of a trace, is copied as it is; anything else goes through the
// library so the bytes stay the same.
// Text of printable ASCII without quote or backslash: copied as it is.
bool IsPlainText(std::string_view text) {
  for (char c : text) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7E || c == '"' || c == '\\') return false;
  }
  return true;
}

// Writes into room the buffer already has: Reserve() before each record and
// each field.
class JsonWriter {
 public:
  // Room for a name of up to kShortName characters, the punctuation around a
  // field and a number of 20 digits, or a record's fixed part and its line end.
  static constexpr size_t kShortName = 48;
  static constexpr size_t kFieldRoom = kShortName + 40;

  explicit JsonWriter(fmt::memory_buffer &out) : out_(out) {}

  // Room for `bytes` more.
  void Reserve(size_t bytes) {
    const size_t used = size_t(at_ - out_.data());
    if (used + bytes > out_.size()) {
      out_.resize(std::max(used + bytes, out_.size() * 2));
      at_ = out_.data() + used;
    }
  }
  void Put(const char *text, size_t size) {
    std::memcpy(at_, text, size);
    at_ += size;
  }
  void Put(std::string_view text) { Put(text.data(), text.size()); }
  void Put(char c) { *at_++ = c; }
  // Kinds and keys: the model's own literals, plain identifiers (no
  // escaping), nearly always short.
  void Name(const char *name) {
    for (const char *stop = at_ + kShortName; at_ < stop; name++) {
      if (*name == '\0') return;
      *at_++ = *name;
    }
    const size_t rest = std::strlen(name);
    Reserve(rest + kFieldRoom);
    Put(name, rest);
  }
  void Decimal(uint64_t value) {
    size_t digits = 1;
    for (uint64_t rest = value; rest >= 10; rest /= 10) digits++;
    at_ += digits;
    char *digit = at_;
    do {
      *--digit = char('0' + value % 10);
      value /= 10;
    } while (value != 0);
  }
  // "0x..." in lower case, no leading zeros.
  void Hex(uint64_t value) {
    size_t digits = 1;
    for (uint64_t rest = value >> 4; rest != 0; rest >>= 4) digits++;
    Put(std::string_view("\"0x"));
    at_ += digits;
    char *digit = at_;
    do {
      *--digit = "0123456789abcdef"[value & 0xF];
      value >>= 4;
    } while (value != 0);
    Put('"');
  }
  // A JSON string as nlohmann's dump writes it (no ASCII escaping, invalid
  // UTF-8 replaced). Plain text, nearly every text of a trace, is copied as
  // it is; anything else goes through the library so the bytes stay the same.
  void String(std::string_view text, size_t roomAfter) {
    if (IsPlainText(text)) {
      Put('"');
      Put(text);
      Put('"');
      return;
    }
    const std::string escaped =
        nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    Reserve(escaped.size() + roomAfter);
    Put(escaped);
  }
  // The buffer ends where the writing does.
  void Finish() { out_.resize(size_t(at_ - out_.data())); }

 private:
  fmt::memory_buffer &out_;
  char *at_ = out_.data() + out_.size();
};

// A record as one JSON object and its line end, written straight into the buffer.
void AppendRecordJson(JsonWriter &out, const TraceRecord &record) {
  out.Reserve(2 * JsonWriter::kFieldRoom);
  out.Put(std::string_view("{\"boot\":"));
  out.Decimal(record.boot);
  out.Put(std::string_view(",\"seq\":"));
  out.Decimal(record.seq);
  out.Put(std::string_view(",\"kind\":\""));
  out.Name(record.kind);
  out.Put('"');
  for (const TraceField &field : record.fields) {
    const size_t room = JsonWriter::kFieldRoom + (field.type == FieldType::Text ? field.text.size() : 0);
    out.Reserve(room);
    out.Put(std::string_view(",\""));
    out.Name(field.key);
    out.Put(std::string_view("\":"));
    switch (field.type) {
      case FieldType::Hex:
        out.Hex(field.number);
        break;
      case FieldType::Unsigned:
        out.Decimal(field.number);
        break;
      case FieldType::Signed: {
        const auto value = static_cast<int64_t>(field.number);
        if (value < 0) out.Put('-');
        out.Decimal(value < 0 ? 0 - field.number : field.number);
        break;
      }
      case FieldType::Text:
        out.String(field.text, room);
        break;
      case FieldType::Bool:
        out.Put(std::string_view(field.number ? "true" : "false"));
        break;
    }
  }
  out.Reserve(JsonWriter::kFieldRoom);
  out.Put('}');
}

}  // namespace

std::string TraceRecord::ToJson() const {
  fmt::memory_buffer out;
  JsonWriter writer(out);
  AppendRecordJson(writer, *this);
  writer.Finish();
  return fmt::to_string(out);
}

RecordBuilder &RecordBuilder::Hex(const char *key, uint64_t value) {
  Record().fields.push_back({key, FieldType::Hex, value, {}});
  return *this;
}
RecordBuilder &RecordBuilder::Uint(const char *key, uint64_t value) {
  Record().fields.push_back({key, FieldType::Unsigned, value, {}});
  return *this;
}
RecordBuilder &RecordBuilder::Int(const char *key, int64_t value) {
  Record().fields.push_back({key, FieldType::Signed, static_cast<uint64_t>(value), {}});
  return *this;
}
RecordBuilder &RecordBuilder::Str(const char *key, std::string value) {
  Record().fields.push_back({key, FieldType::Text, 0, std::move(value)});
  return *this;
}
RecordBuilder &RecordBuilder::Bool(const char *key, bool value) {
  Record().fields.push_back({key, FieldType::Bool, value ? 1u : 0u, {}});
  return *this;
}

void Trace::BeginBoot(uint32_t boot) {
  boot_ = boot;
  seq_ = 0;
}

RecordBuilder Trace::Add(const char *kind) {
  TraceRecord &record = records_.emplace_back();
  if (spareFields_.empty()) {
    record.fields.reserve(kTypicalFields);
  } else {
    record.fields = std::move(spareFields_.back());
    spareFields_.pop_back();
  }
  record.boot = boot_;
  record.seq = ++seq_;
  record.kind = kind;
  if (clock_ != nullptr) record.tsc = clock_();
  return RecordBuilder(&records_, records_.size() - 1);
}

void Trace::Clear() {
  for (TraceRecord &record : records_) {
    record.fields.clear();
    spareFields_.push_back(std::move(record.fields));
  }
  records_.clear();
}

void Trace::Close(size_t index) {
  TraceRecord &record = records_[index];
  record.endTsc = clock_ != nullptr ? clock_() : 0;
  record.closed = true;
}

std::vector<const TraceRecord *> Trace::OfKind(std::string_view kind) const {
  std::vector<const TraceRecord *> found;
  for (const TraceRecord &record : records_) {
    if (record.Is(kind)) found.push_back(&record);
  }
  return found;
}

void Trace::WriteJsonLines(std::ostream &out, size_t from) const {
  // One buffer for every boot's lines: it grows to a boot's size once.
  fmt::memory_buffer &text = text_.buffer;
  text.clear();
  JsonWriter writer(text);
  for (size_t i = from; i < records_.size(); i++) {
    AppendRecordJson(writer, records_[i]);
    writer.Put('\n');
  }
  writer.Finish();
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace dxesim
