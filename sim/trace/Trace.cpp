#include "sim/trace/Trace.h"

#include <cstring>
#include <ostream>

#include <nlohmann/json.hpp>

#include "sim/trace/Text.h"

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
void AppendJsonString(std::string &out, const std::string &text) {
  out += nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace

std::string TraceRecord::ToJson() const {
  std::string out = "{\"boot\":" + std::to_string(boot) + ",\"seq\":" + std::to_string(seq) + ",\"kind\":";
  AppendJsonString(out, kind);
  for (const TraceField &field : fields) {
    out += ',';
    AppendJsonString(out, field.key);
    out += ':';
    switch (field.type) {
      case FieldType::Hex:
        out += '"' + HexString(field.number) + '"';
        break;
      case FieldType::Unsigned:
        out += std::to_string(field.number);
        break;
      case FieldType::Signed:
        out += std::to_string(static_cast<int64_t>(field.number));
        break;
      case FieldType::Text:
        AppendJsonString(out, field.text);
        break;
      case FieldType::Bool:
        out += field.number ? "true" : "false";
        break;
    }
  }
  out += '}';
  return out;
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
  for (size_t i = from; i < records_.size(); i++) {
    out << records_[i].ToJson() << '\n';
  }
}

}  // namespace dxesim
