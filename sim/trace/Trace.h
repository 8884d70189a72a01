// The trace: every interaction of one run, in order. Records are kept
// compactly (a kind and a few typed fields) and turned into JSON Lines only
// when written, so recording an I/O access costs little.
//
// Every record has boot (from 1), seq (from 1 within the boot) and kind, then
// the kind's fields in the order they were added. Addresses, ports, values and
// statuses are Hex fields: written as "0x..." strings.
#pragma once

#include <cstdint>

#include <fmt/format.h>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "include/UefiBaseTypes.h"

namespace dxesim {

enum class FieldType : uint8_t { Hex, Unsigned, Signed, Text, Bool };

// A key or a kind: a string literal, whose length is known where it is
// written, so the record keeps the pointer and the length and copies neither.
struct TraceKey {
  template <size_t N>
  consteval TraceKey(const char (&literal)[N]) : text(literal), size(uint8_t(N - 1)) {
    static_assert(N - 1 <= UINT8_MAX, "trace keys are short");
  }
  const char *text;
  uint8_t size;
};

// How a Text field holds its text: its own copy (any text: written out with
// the escapes JSON needs), a model's name kept by pointer (printable ASCII
// without quote or backslash, living for the run: written as it is), or a
// GUID kept as its 16 bytes (written in registry form).
enum class TextForm : uint8_t { Copy, Name, Guid };

struct TraceField {
  const char *key;  // a string literal: records keep the pointer
  uint8_t keySize;
  FieldType type;
  TextForm form = TextForm::Copy;
  uint64_t number;  // a Name's length
  std::string copy;
  union {
    const char *name = nullptr;
    EFI_GUID guid;
  };

  // A Text field's text, however it is held ("" for other types).
  std::string Text() const;
};

struct TraceRecord {
  uint32_t boot = 0;
  uint64_t seq = 0;
  const char *kind = "";  // a string literal
  uint8_t kindSize = 0;
  std::vector<TraceField> fields;
  // The machine's TSC when the record was added and, for a call that
  // returned, when it returned (see Trace::Close). Not part of the JSON
  // Lines; the timeline places records with them.
  uint64_t tsc = 0;
  uint64_t endTsc = 0;
  bool closed = false;

  bool Is(std::string_view k) const { return k == std::string_view(kind, kindSize); }
  const TraceField *Find(std::string_view key) const;
  bool Has(std::string_view key) const { return Find(key) != nullptr; }
  // The field's number (Hex, Unsigned, Signed, Bool), or fallback when absent.
  uint64_t Number(std::string_view key, uint64_t fallback = 0) const;
  // The field's text (Text fields), or "" when absent.
  std::string Text(std::string_view key) const;
  std::string ToJson() const;
};

// Adds fields to the record just added; valid until the next Add.
class RecordBuilder {
 public:
  RecordBuilder(std::vector<TraceRecord> *records, size_t index) : records_(records), index_(index) {}
  RecordBuilder &Hex(TraceKey key, uint64_t value) { return Add(key, FieldType::Hex, value); }
  RecordBuilder &Uint(TraceKey key, uint64_t value) { return Add(key, FieldType::Unsigned, value); }
  RecordBuilder &Int(TraceKey key, int64_t value) { return Add(key, FieldType::Signed, static_cast<uint64_t>(value)); }
  RecordBuilder &Bool(TraceKey key, bool value) { return Add(key, FieldType::Bool, value ? 1u : 0u); }
  RecordBuilder &Str(TraceKey key, std::string value);
  // A name the model keeps for the run (a service, a memory type, a
  // protocol's name): printable ASCII without quote or backslash.
  RecordBuilder &Name(TraceKey key, const char *name);
  // "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9", or "null" for none.
  RecordBuilder &Guid(TraceKey key, const EFI_GUID *guid);
  size_t Index() const { return index_; }

 private:
  TraceRecord &Record() { return (*records_)[index_]; }
  TraceField &Push(TraceKey key, FieldType type, uint64_t number) {
    TraceField &field = Record().fields.emplace_back();
    field.key = key.text;
    field.keySize = key.size;
    field.type = type;
    field.number = number;
    return field;
  }
  RecordBuilder &Add(TraceKey key, FieldType type, uint64_t number) {
    Push(key, type, number);
    return *this;
  }
  std::vector<TraceRecord> *records_;
  size_t index_;
};

// The record's fields as JSON members, each ",\"key\":value", written as
// the trace writes them: for a writer that puts records in JSON of its own.
void AppendFieldMembers(fmt::memory_buffer &out, const TraceRecord &record);
// `text` as a JSON string, written as the trace writes its texts.
void AppendJsonString(fmt::memory_buffer &out, std::string_view text);

class Trace {
 public:
  // Records that follow belong to this boot; seq starts again at 1.
  void BeginBoot(uint32_t boot);
  uint32_t Boot() const { return boot_; }

  RecordBuilder Add(TraceKey kind);
  // Fields may be added to an earlier record (a service's status once it returns).
  RecordBuilder Amend(size_t index) { return RecordBuilder(&records_, index); }
  // The call that record `index` opened (a service, a notify) has returned.
  void Close(size_t index);

  // Where records take their TSC from; none: 0.
  using Clock = uint64_t (*)();
  void SetClock(Clock clock) { clock_ = clock; }

  const std::vector<TraceRecord> &Records() const { return records_; }
  std::vector<const TraceRecord *> OfKind(std::string_view kind) const;
  size_t Size() const { return records_.size(); }
  // Forgets the records; their field lists are kept for the next ones.
  void Clear();

  // One JSON object per line, records [from, end).
  void WriteJsonLines(std::ostream &out, size_t from = 0) const;

 private:
  // Most kinds have at most this many fields: one allocation per record.
  static constexpr size_t kTypicalFields = 6;
  std::vector<TraceRecord> records_;
  // Emptied field lists of cleared records, taken again by Add: a run of
  // boots allocates them once.
  std::vector<std::vector<TraceField>> spareFields_;
  // The text of WriteJsonLines, kept for the next boot; a copy of the trace
  // starts with its own.
  struct ReusedText {
    fmt::memory_buffer buffer;
    ReusedText() = default;
    ReusedText(const ReusedText &) {}
    ReusedText &operator=(const ReusedText &) { return *this; }
  };
  mutable ReusedText text_;
  uint32_t boot_ = 0;
  uint64_t seq_ = 0;
  Clock clock_ = nullptr;
};

}  // namespace dxesim
