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

namespace dxesim {

enum class FieldType : uint8_t { Hex, Unsigned, Signed, Text, Bool };

struct TraceField {
  const char *key;  // a string literal: records keep the pointer
  FieldType type;
  uint64_t number;
  std::string text;
};

struct TraceRecord {
  uint32_t boot = 0;
  uint64_t seq = 0;
  const char *kind = "";  // a string literal
  std::vector<TraceField> fields;
  // The machine's TSC when the record was added and, for a call that
  // returned, when it returned (see Trace::Close). Not part of the JSON
  // Lines; the timeline places records with them.
  uint64_t tsc = 0;
  uint64_t endTsc = 0;
  bool closed = false;

  bool Is(std::string_view k) const { return k == kind; }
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
  RecordBuilder &Hex(const char *key, uint64_t value);
  RecordBuilder &Uint(const char *key, uint64_t value);
  RecordBuilder &Int(const char *key, int64_t value);
  RecordBuilder &Str(const char *key, std::string value);
  RecordBuilder &Bool(const char *key, bool value);
  size_t Index() const { return index_; }

 private:
  TraceRecord &Record() { return (*records_)[index_]; }
  std::vector<TraceRecord> *records_;
  size_t index_;
};

class Trace {
 public:
  // Records that follow belong to this boot; seq starts again at 1.
  void BeginBoot(uint32_t boot);
  uint32_t Boot() const { return boot_; }

  // kind must be a string literal.
  RecordBuilder Add(const char *kind);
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
