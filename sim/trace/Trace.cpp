#include "sim/trace/Trace.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <ostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "sim/trace/Text.h"

namespace dxesim {

const TraceField *TraceRecord::Find(std::string_view key) const {
  for (const TraceField &field : fields) {
    if (key == std::string_view(field.key, field.keySize)) return &field;
  }
  return nullptr;
}

uint64_t TraceRecord::Number(std::string_view key, uint64_t fallback) const {
  const TraceField *field = Find(key);
  return field == nullptr || field->type == FieldType::Text ? fallback : field->number;
}

std::string TraceRecord::Text(std::string_view key) const {
  const TraceField *field = Find(key);
  return field == nullptr ? std::string() : field->Text();
}

std::string TraceField::Text() const {
  if (type != FieldType::Text) return {};
  switch (form) {
    case TextForm::Copy:
      return copy;
    case TextForm::Name:
      return std::string(name, number);
    case TextForm::Guid:
      return GuidString(guid);
  }
  return {};
}

namespace {

// Eight bytes at a time: does any byte of `word` need an escape in JSON or
// fall outside printable ASCII (below 0x20, above 0x7E, quote, backslash)?
constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;
bool WordNeedsCare(uint64_t word) {
  const uint64_t below = (word - kOnes * 0x20) & ~word;          // a byte below 0x20
  const uint64_t above = (word + kOnes * (0x80 - 0x7F)) | word;  // a byte above 0x7E
  const uint64_t quote = word ^ (kOnes * '"');
  const uint64_t slash = word ^ (kOnes * '\\');
  const uint64_t zeroQuote = (quote - kOnes) & ~quote;
  const uint64_t zeroSlash = (slash - kOnes) & ~slash;
  return ((below | above | zeroQuote | zeroSlash) & kHighs) != 0;
}

// Text of printable ASCII without quote or backslash: copied as it is.
bool IsPlainText(std::string_view text) {
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if (WordNeedsCare(word)) return false;
  }
  for (; i < text.size(); i++) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte > 0x7E || byte == '"' || byte == '\\') return false;
  }
  return true;
}

// A byte's two hex digits, "00" to "ff" (or "FF"), at 2 * byte.
constexpr std::array<char, 512> HexPairs(const char *digits) {
  std::array<char, 512> pairs{};
  for (int i = 0; i < 256; i++) pairs[size_t(2 * i)] = digits[i >> 4], pairs[size_t(2 * i + 1)] = digits[i & 0xF];
  return pairs;
}
constexpr auto kHexPairs = HexPairs("0123456789abcdef");
constexpr auto kUpperHexPairs = HexPairs("0123456789ABCDEF");
// "00" to "99".
constexpr auto kDigitPairs = [] {
  std::array<char, 200> pairs{};
  for (int i = 0; i < 100; i++) pairs[size_t(2 * i)] = char('0' + i / 10), pairs[size_t(2 * i + 1)] = char('0' + i % 10);
  return pairs;
}();

// Writes into room the buffer already has: Reserve() before each record and
// each field.
class JsonWriter {
 public:
  // Room for the punctuation around a field and a value of fixed size (a
  // number of 20 digits, a GUID), or a record's fixed part and its line end.
  static constexpr size_t kFieldRoom = 64;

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
  void Decimal(uint64_t value) {
    size_t digits = 1;
    for (uint64_t rest = value; rest >= 10; rest /= 10) digits++;
    at_ += digits;
    char *digit = at_;
    for (; value >= 100; value /= 100) digit -= 2, std::memcpy(digit, &kDigitPairs[size_t(2 * (value % 100))], 2);
    if (value >= 10) {
      std::memcpy(digit - 2, &kDigitPairs[size_t(2 * value)], 2);
    } else {
      digit[-1] = char('0' + value);
    }
  }
  // "0x..." in lower case, no leading zeros.
  void Hex(uint64_t value) {
    const size_t digits = value == 0 ? 1 : size_t(std::bit_width(value) + 3) / 4;
    Put(std::string_view("\"0x"));
    at_ += digits;
    char *digit = at_;
    for (; value > 0xF; value >>= 8) digit -= 2, std::memcpy(digit, &kHexPairs[2 * (value & 0xFF)], 2);
    if (digits % 2 != 0) digit[-1] = kHexPairs[2 * value + 1];
    Put('"');
  }
  // "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9", quoted.
  void Guid(const EFI_GUID &guid) {
    Put('"');
    UpperHex(guid.Data1, 8);
    Put('-');
    UpperHex(guid.Data2, 4);
    Put('-');
    UpperHex(guid.Data3, 4);
    Put('-');
    UpperHex(guid.Data4[0], 2);
    UpperHex(guid.Data4[1], 2);
    Put('-');
    for (int i = 2; i < 8; i++) UpperHex(guid.Data4[i], 2);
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
  void UpperHex(uint32_t value, int digits) {
    // Two digits a byte, from the last byte back.
    for (int i = digits - 2; i >= 0; i -= 2, value >>= 8) std::memcpy(at_ + i, &kUpperHexPairs[2 * (value & 0xFF)], 2);
    at_ += digits;
  }
  fmt::memory_buffer &out_;
  char *at_ = out_.data() + out_.size();
};

void AppendFields(JsonWriter &out, const TraceRecord &record);

// A record as one JSON object and its line end, written straight into the buffer.
void AppendRecordJson(JsonWriter &out, const TraceRecord &record) {
  out.Reserve(JsonWriter::kFieldRoom + record.kindSize);
  out.Put(std::string_view("{\"boot\":"));
  out.Decimal(record.boot);
  out.Put(std::string_view(",\"seq\":"));
  out.Decimal(record.seq);
  out.Put(std::string_view(",\"kind\":\""));
  out.Put(record.kind, record.kindSize);
  out.Put('"');
  AppendFields(out, record);
  out.Put('}');
}

// The record's fields, each as ",\"key\":value".
void AppendFields(JsonWriter &out, const TraceRecord &record) {
  for (const TraceField &field : record.fields) {
    size_t room = JsonWriter::kFieldRoom + field.keySize;
    if (field.type == FieldType::Text) room += field.form == TextForm::Copy ? field.copy.size() : field.number;
    out.Reserve(room);
    out.Put(std::string_view(",\""));
    out.Put(field.key, field.keySize);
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
        if (field.form == TextForm::Copy) {
          out.String(field.copy, room);
        } else if (field.form == TextForm::Name) {
          out.Put('"');
          out.Put(field.name, field.number);
          out.Put('"');
        } else {
          out.Guid(field.guid);
        }
        break;
      case FieldType::Bool:
        out.Put(std::string_view(field.number ? "true" : "false"));
        break;
    }
  }
}

}  // namespace

void AppendFieldMembers(fmt::memory_buffer &out, const TraceRecord &record) {
  JsonWriter writer(out);
  AppendFields(writer, record);
  writer.Finish();
}

void AppendJsonString(fmt::memory_buffer &out, std::string_view text) {
  JsonWriter writer(out);
  writer.Reserve(text.size() + 2);
  writer.String(text, 0);
  writer.Finish();
}

std::string TraceRecord::ToJson() const {
  fmt::memory_buffer out;
  JsonWriter writer(out);
  AppendRecordJson(writer, *this);
  writer.Finish();
  return fmt::to_string(out);
}

RecordBuilder &RecordBuilder::Str(TraceKey key, std::string value) {
  Push(key, FieldType::Text, 0).copy = std::move(value);
  return *this;
}

RecordBuilder &RecordBuilder::Name(TraceKey key, const char *name) {
  TraceField &field = Push(key, FieldType::Text, std::strlen(name));
  field.form = TextForm::Name;
  field.name = name;
  return *this;
}

RecordBuilder &RecordBuilder::Guid(TraceKey key, const EFI_GUID *guid) {
  if (guid == nullptr) return Name(key, "null");
  TraceField &field = Push(key, FieldType::Text, 0);
  field.form = TextForm::Guid;
  field.guid = *guid;
  return *this;
}

void Trace::BeginBoot(uint32_t boot) {
  boot_ = boot;
  seq_ = 0;
}

RecordBuilder Trace::Add(TraceKey kind) {
  TraceRecord &record = records_.emplace_back();
  if (spareFields_.empty()) {
    record.fields.reserve(kTypicalFields);
  } else {
    record.fields = std::move(spareFields_.back());
    spareFields_.pop_back();
  }
  record.boot = boot_;
  record.seq = ++seq_;
  record.kind = kind.text;
  record.kindSize = kind.size;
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
