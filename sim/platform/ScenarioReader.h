// Strict reading of one scenario section: every value is checked against what
// is expected, and Finish() rejects every key that was not read. Errors are
// ScenarioError naming the key path ("faults[1].status") and the expectation.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace dxesim {

class ScenarioError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "key 'path': expected WHAT, got VALUE"
[[noreturn]] void ThrowExpected(const std::string &path, const std::string &what, const nlohmann::json &got);

// Numbers are read as sim/trace/Numbers.h says: "key 'path': 0x100 is out of range 0..0xFF".
uint64_t ReadNumber(const nlohmann::json &value, const std::string &path, uint64_t max = UINT64_MAX);
bool ReadBool(const nlohmann::json &value, const std::string &path);
std::string ReadString(const nlohmann::json &value, const std::string &path);
std::vector<uint8_t> ReadHexBytes(const nlohmann::json &value, const std::string &path);

class SectionReader {
 public:
  // value must be an object (else an error naming path).
  SectionReader(const nlohmann::json &value, std::string path);

  const std::string &Path() const { return path_; }
  std::string PathOf(const std::string &key) const { return path_.empty() ? key : path_ + "." + key; }
  bool Has(const char *key) const;
  // The raw value, marked as read; null when absent.
  const nlohmann::json *Get(const char *key);

  uint64_t Number(const char *key, uint64_t fallback, uint64_t max = UINT64_MAX);
  std::optional<uint64_t> OptionalNumber(const char *key, uint64_t max = UINT64_MAX);
  bool Bool(const char *key, bool fallback);
  std::string String(const char *key, const std::string &fallback);
  // One of the given words.
  std::string Choice(const char *key, const std::vector<std::string> &choices, const std::string &fallback);
  std::vector<uint8_t> HexBytes(const char *key, const std::vector<uint8_t> &fallback);

  // Unknown keys are an error.
  void Finish() const;

 private:
  const nlohmann::json &value_;
  std::string path_;
  std::set<std::string> read_;
  std::set<std::string> asked_;
};

}  // namespace dxesim
