#include "sim/trace/Trace.h"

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
void AppendJsonString(fmt::memory_buffer &out, std::string_view text) {
  bool plain = true;
  for (char c : text) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7E || c == '"' || c == '\\') {
      plain = false;
      break;
    }
  }
  if (plain) {
    out.push_back('"');
    out.append(text);
    out.push_back('"');
    return;
  }
  std::string escaped =
      nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  out.append(std::string_view(escaped));
}

void AppendDecimal(fmt::memory_buffer &out, uint64_t value) {
  fmt::format_int text(value);
  out.append(text.data(), text.data() + text.size());
}

// "0x..." in lower case, no leading zeros.
void AppendHex(fmt::memory_buffer &out, uint64_t value) {
  char text[20];
  char *end = text + sizeof text;
  char *start = end;
  do {
    *--start = "0123456789abcdef"[value & 0xF];
    value >>= 4;
  } while (value != 0);
  out.append(std::string_view("\"0x"));
  out.append(start, end);
  out.push_back('"');
}

// A record as one JSON object, written straight into the buffer.
void AppendRecordJson(fmt::memory_buffer &out, const TraceRecord &record) {
  out.append(std::string_view("{\"boot\":"));
  AppendDecimal(out, record.boot);
  out.append(std::string_view(",\"seq\":"));
  AppendDecimal(out, record.seq);
  out.append(std::string_view(",\"kind\":\""));
  // Kinds and keys are the model's own literals, plain identifiers: no escaping.
  out.append(std::string_view(record.kind));
  out.push_back('"');
  for (const TraceField &field : record.fields) {
    out.append(std::string_view(",\""));
    out.append(std::string_view(field.key));
    out.append(std::string_view("\":"));
    switch (field.type) {
      case FieldType::Hex:
        AppendHex(out, field.number);
        break;
      case FieldType::Unsigned:
        AppendDecimal(out, field.number);
        break;
      case FieldType::Signed: {
        fmt::format_int text(static_cast<int64_t>(field.number));
        out.append(text.data(), text.data() + text.size());
        break;
      }
      case FieldType::Text:
        AppendJsonString(out, field.text);
        break;
      case FieldType::Bool:
        out.append(std::string_view(field.number ? "true" : "false"));
        break;
    }
  }
  out.push_back('}');
}

}  // namespace

std::string TraceRecord::ToJson() const {
  fmt::memory_buffer out;
  AppendRecordJson(out, *this);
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
  record.fields.reserve(kTypicalFields);
  record.boot = boot_;
  record.seq = ++seq_;
  record.kind = kind;
  if (clock_ != nullptr) record.tsc = clock_();
  return RecordBuilder(&records_, records_.size() - 1);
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
  for (size_t i = from; i < records_.size(); i++) {
    AppendRecordJson(text, records_[i]);
    text.push_back('\n');
  }
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace dxesim
