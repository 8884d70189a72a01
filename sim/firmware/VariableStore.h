// The platform's non-volatile store: UEFI variables (name + vendor GUID ->
// attributes + bytes) and the configuration tokens that the token service
// keeps. It lives in a JSON file between boots:
//   {"variables": [{"name": "Setup", "guid": "EC87D643-...", "attributes": 7, "data": "<hex>"}],
//    "tokens": [{"token": "0x...", "scope": 3, "value": "0x...", "width": 8}]}
// The file itself (lock, links, atomic replace) is StoreFile's.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "include/UefiBaseTypes.h"

namespace dxesim {

// A store file that cannot be read or written; the message names the file,
// the key and what was expected.
class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Variable {
  std::u16string name;
  EFI_GUID guid{};
  uint32_t attributes = 0;
  std::vector<uint8_t> data;
  bool operator==(const Variable &other) const;
};

struct StoredToken {
  uint32_t token = 0;
  uint8_t scope = 0;
  uint64_t value = 0;
  uint8_t width = 0;  // bits: 8, 16 or 32
  bool operator==(const StoredToken &) const = default;
};

class VariableStore {
 public:
  // Valid attribute bits of a stored variable.
  static constexpr uint32_t kAttributeMask = 0x7F;
  // Most bytes a variable holds (the firmware refuses larger ones).
  static constexpr size_t kMaxDataSize = 0x10000;

  // A missing file gives an empty store; a malformed one throws StoreError.
  static VariableStore Load(const std::string &path);
  static VariableStore FromJsonText(const std::string &text, const std::string &origin);
  std::string ToJsonText() const;
  // Atomic replace (StoreFile::Replace, without the lock); throws
  // StoreWriteError and leaves the old file when it fails.
  void Save(const std::string &path) const;
  // The same variables, in the same order, and the same tokens.
  bool operator==(const VariableStore &) const = default;

  const Variable *Find(std::u16string_view name, const EFI_GUID &guid) const;
  Variable *Find(std::u16string_view name, const EFI_GUID &guid);
  // Inserts or replaces.
  void Put(Variable variable);
  bool Erase(std::u16string_view name, const EFI_GUID &guid);
  // In insertion order (the order GetNextVariableName would walk).
  const std::vector<Variable> &Variables() const { return variables_; }
  // A reset loses what was not non-volatile.
  void DropVolatile();

  const std::vector<StoredToken> &Tokens() const { return tokens_; }
  // Inserts or replaces the token of (scope, token).
  void PutToken(const StoredToken &token);
  const StoredToken *FindToken(uint8_t scope, uint32_t token) const;
  void ClearTokens() { tokens_.clear(); }

 private:
  std::vector<Variable> variables_;
  std::vector<StoredToken> tokens_;
};

}  // namespace dxesim
