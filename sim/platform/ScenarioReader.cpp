/*
 * Reads typed values out of a JSON object and turns bad input into a ScenarioError that names the
 * key. The free functions check one value; the typed SectionReader methods look a key up through
 * Get, answer an absent one with the fallback or nullopt, and check a present one. Get also
 * records the keys asked for and those found, which Finish compares with the object, so Finish
 * belongs after the last read.
 */
#include "sim/platform/ScenarioReader.h"

#include "sim/trace/JsonDocument.h"
#include "sim/trace/Numbers.h"
#include "sim/trace/Text.h"

namespace dxesim {

void ThrowExpected(const std::string &path, const std::string &what, const nlohmann::json &got) {
  throw ScenarioError("key '" + BriefKeyPath(path) + "': expected " + what + ", got " + QuoteJson(got));
}

uint64_t ReadNumber(const nlohmann::json &value, const std::string &path, uint64_t max) {
  const NumberReading number = ReadNumberJson(value, 0, max);
  if (!number.Ok()) throw ScenarioError("key '" + path + "': " + number.problem);
  return number.value;
}

bool ReadBool(const nlohmann::json &value, const std::string &path) {
  if (!value.is_boolean()) ThrowExpected(path, "true or false", value);
  return value.get<bool>();
}

std::string ReadString(const nlohmann::json &value, const std::string &path) {
  if (!value.is_string()) ThrowExpected(path, "a string", value);
  return value.get<std::string>();
}

std::vector<uint8_t> ReadHexBytes(const nlohmann::json &value, const std::string &path) {
  std::optional<std::vector<uint8_t>> bytes;
  if (value.is_string()) bytes = ParseHexBytes(value.get<std::string>());
  // Reached both by a value that is no string and by a string that ParseHexBytes refuses.
  if (!bytes) ThrowExpected(path, "hex digits, two per byte", value);
  return *bytes;
}

// Only a reference to value is kept, so the JSON must outlive the reader and the pointers Get
// returns.
SectionReader::SectionReader(const nlohmann::json &value, std::string path) : value_(value), path_(std::move(path)) {
  if (!value_.is_object()) ThrowExpected(path_.empty() ? "(top level)" : path_, "an object", value_);
}

bool SectionReader::Has(const char *key) const { return value_.contains(key); }

const nlohmann::json *SectionReader::Get(const char *key) {
  // Noted even when the key is absent, so that Finish can hand UnknownKey the keys this section
  // was asked for.
  asked_.insert(key);
  auto it = value_.find(key);
  if (it == value_.end()) return nullptr;
  read_.insert(key);
  return &*it;
}

uint64_t SectionReader::Number(const char *key, uint64_t fallback, uint64_t max) {
  const nlohmann::json *value = Get(key);
  return value == nullptr ? fallback : ReadNumber(*value, PathOf(key), max);
}

std::optional<uint64_t> SectionReader::OptionalNumber(const char *key, uint64_t max) {
  const nlohmann::json *value = Get(key);
  if (value == nullptr) return std::nullopt;
  return ReadNumber(*value, PathOf(key), max);
}

bool SectionReader::Bool(const char *key, bool fallback) {
  const nlohmann::json *value = Get(key);
  // A key that is present as JSON null does not count as absent: ReadBool rejects it.
  return value == nullptr ? fallback : ReadBool(*value, PathOf(key));
}

std::string SectionReader::String(const char *key, const std::string &fallback) {
  const nlohmann::json *value = Get(key);
  return value == nullptr ? fallback : ReadString(*value, PathOf(key));
}

std::string SectionReader::Choice(const char *key, const std::vector<std::string> &choices,
                                  const std::string &fallback) {
  const nlohmann::json *value = Get(key);
  if (value == nullptr) return fallback;
  std::string list;
  for (const std::string &choice : choices) {
    if (value->is_string() && value->get<std::string>() == choice) return choice;
    // Gathers the words for the error: the choices on and off give "on", "off".
    list += (list.empty() ? "\"" : ", \"") + choice + "\"";
  }
  ThrowExpected(PathOf(key), "one of " + list, *value);
}

std::vector<uint8_t> SectionReader::HexBytes(const char *key, const std::vector<uint8_t> &fallback) {
  const nlohmann::json *value = Get(key);
  return value == nullptr ? fallback : ReadHexBytes(*value, PathOf(key));
}

void SectionReader::Finish() const {
  for (auto it = value_.begin(); it != value_.end(); ++it) {
    // A key only tested with Has still counts as unread and fails here.
    if (read_.count(it.key()) == 0) {
      throw ScenarioError(UnknownKey(PathOf(it.key()), std::vector<std::string>(asked_.begin(), asked_.end())));
    }
  }
}

}  // namespace dxesim
