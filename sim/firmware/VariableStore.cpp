#include "sim/firmware/VariableStore.h"

#include "sim/firmware/StoreFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "sim/trace/JsonDocument.h"
#include "sim/trace/Numbers.h"
#include "sim/trace/Text.h"
#include "include/UefiServices.h"

namespace dxesim {

namespace {

using nlohmann::json;

[[noreturn]] void Fail(const std::string &origin, const std::string &key, const std::string &expected,
                       const json *got = nullptr) {
  std::string message = origin + ": key '" + BriefKeyPath(key) + "': expected " + expected;
  if (got != nullptr) message += ", got " + QuoteJson(*got);
  throw StoreError(message);
}

// The callers cast the result to a narrower type, so max must fit that type: 0xFF for a uint8_t,
// for example.
uint64_t NumberOf(const json &value, const std::string &origin, const std::string &key, uint64_t max) {
  const NumberReading number = ReadNumberJson(value, 0, max);
  if (!number.Ok()) throw StoreError(origin + ": key '" + key + "': " + number.problem);
  return number.value;
}

void CheckKeys(const json &object, const std::string &origin, const std::string &path,
               std::initializer_list<const char *> known) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    bool ok = false;
    for (const char *k : known) ok = ok || it.key() == k;
    if (!ok) {
      throw StoreError(origin + ": " + UnknownKey(path.empty() ? it.key() : path + "." + it.key(),
                                                  std::vector<std::string>(known.begin(), known.end())));
    }
  }
}

// The reference points into the document, so it is valid only while that lives. A key whose value
// is null counts as present and is left for the type checks that follow.
const json &Required(const json &object, const char *key, const std::string &origin, const std::string &path) {
  auto it = object.find(key);
  if (it == object.end()) Fail(origin, path + "." + key, "a value (the key is missing)");
  return *it;
}

}  // namespace

// The temporary StoreFile never takes the lock, so this is a plain read. A caller that will write
// back should hold a locked StoreFile itself.
VariableStore VariableStore::Load(const std::string &path) { return StoreFile(path).Load(); }

// Exact comparison: the name is case-sensitive, and a difference in attributes alone makes two
// variables unequal.
bool Variable::operator==(const Variable &other) const {
  return name == other.name && SameGuid(guid, other.guid) && attributes == other.attributes && data == other.data;
}

// All or nothing: entries gather in a local store that is returned only if everything passes. Both
// lists are optional, so "{}" gives an empty store.
VariableStore VariableStore::FromJsonText(const std::string &text, const std::string &origin) {
  json doc;
  try {
    doc = ReadJsonDocument(text, origin);
  } catch (const JsonDocumentError &e) {
    // Rethrown as StoreError so that callers have one exception type to handle for a bad store.
    throw StoreError(e.what());
  }
  if (!doc.is_object()) Fail(origin, "(top level)", "an object with \"variables\" and \"tokens\"", &doc);
  CheckKeys(doc, origin, "", {"variables", "tokens"});
  VariableStore store;
  if (auto it = doc.find("variables"); it != doc.end()) {
    if (!it->is_array()) Fail(origin, "variables", "a list of variables", &*it);
    for (size_t i = 0; i < it->size(); i++) {
      const json &entry = (*it)[i];
      const std::string path = "variables[" + std::to_string(i) + "]";
      if (!entry.is_object()) Fail(origin, path, "an object with name, guid, attributes and data", &entry);
      CheckKeys(entry, origin, path, {"name", "guid", "attributes", "data"});
      const json &name = Required(entry, "name", origin, path);
      // The type is tested first, since get<std::string>() on another type would throw the JSON
      // library's own exception, without the key path.
      if (!name.is_string() || name.get<std::string>().empty()) Fail(origin, path + ".name", "a non-empty string", &name);
      const json &guid = Required(entry, "guid", origin, path);
      std::optional<EFI_GUID> parsed;
      // A value that is no string and a string that is no GUID both leave parsed empty, so one
      // message serves both; data is handled the same way below.
      if (guid.is_string()) parsed = ParseGuid(guid.get<std::string>());
      if (!parsed) Fail(origin, path + ".guid", "a GUID like \"EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9\"", &guid);
      Variable variable;
      const std::optional<std::u16string> utf16 = Utf8ToUtf16(name.get<std::string>());
      if (!utf16) Fail(origin, path + ".name", "a name without NUL characters", &name);
      variable.name = *utf16;
      variable.guid = *parsed;
      variable.attributes = uint32_t(NumberOf(Required(entry, "attributes", origin, path), origin,
                                              path + ".attributes", kAttributeMask));
      const json &data = Required(entry, "data", origin, path);
      std::optional<std::vector<uint8_t>> bytes;
      if (data.is_string()) bytes = ParseHexBytes(data.get<std::string>());
      if (!bytes) Fail(origin, path + ".data", "hex digits, two per byte", &data);
      // The message gives the actual length rather than dumping the value, which could be very
      // long.
      if (bytes->size() > kMaxDataSize) {
        Fail(origin, path + ".data", "at most " + std::to_string(kMaxDataSize) + " bytes (it holds " +
                                         std::to_string(bytes->size()) + ")");
      }
      variable.data = std::move(*bytes);
      // Checked here because Put would quietly overwrite the earlier entry, and the file's author
      // would not learn that one of the two was lost.
      if (store.Find(variable.name, variable.guid) != nullptr) {
        Fail(origin, path, "each name and guid once (this variable is listed twice)");
      }
      store.Put(std::move(variable));
    }
  }
  if (auto it = doc.find("tokens"); it != doc.end()) {
    if (!it->is_array()) Fail(origin, "tokens", "a list of tokens", &*it);
    for (size_t i = 0; i < it->size(); i++) {
      const json &entry = (*it)[i];
      const std::string path = "tokens[" + std::to_string(i) + "]";
      if (!entry.is_object()) Fail(origin, path, "an object with token, scope, value and width", &entry);
      CheckKeys(entry, origin, path, {"token", "scope", "value", "width"});
      StoredToken token;
      token.token = uint32_t(NumberOf(Required(entry, "token", origin, path), origin, path + ".token", 0xFFFFFFFF));
      token.scope = uint8_t(NumberOf(Required(entry, "scope", origin, path), origin, path + ".scope", 0xFF));
      token.width = uint8_t(NumberOf(Required(entry, "width", origin, path), origin, path + ".width", 64));
      // Settled before the value is read, because the limit for the value is derived from the
      // width. Indexing the constant entry by "width" is allowed only because Required has found
      // that key.
      if (token.width != 8 && token.width != 16 && token.width != 32) {
        Fail(origin, path + ".width", "8, 16 or 32", &entry["width"]);
      }
      // The largest value that fits the width: 8 gives 255 and 16 gives 65535. A value of 300 with
      // width 8 is therefore out of range.
      const uint64_t max = token.width == 32 ? 0xFFFFFFFFull : (1ull << token.width) - 1;
      token.value = NumberOf(Required(entry, "value", origin, path), origin, path + ".value", max);
      store.PutToken(token);
    }
  }
  return store;
}

// Entries keep the order of the lists, and the JSON library sorts the keys within an object, so
// equal lists give identical text. Both lists are written even when empty. Whatever form is chosen
// here must be one that FromJsonText accepts.
std::string VariableStore::ToJsonText() const {
  json doc = json::object();
  json variables = json::array();
  for (const Variable &v : variables_) {
    variables.push_back(json{{"name", Utf16ToUtf8(v.name)},
                             {"guid", GuidString(v.guid)},
                             {"attributes", v.attributes},
                             {"data", BytesToHex(v.data)}});
  }
  doc["variables"] = std::move(variables);
  json tokens = json::array();
  for (const StoredToken &t : tokens_) {
    tokens.push_back(
        json{{"token", HexString(t.token)}, {"scope", t.scope}, {"value", HexString(t.value)}, {"width", t.width}});
  }
  doc["tokens"] = std::move(tokens);
  return doc.dump(1) + "\n";
}

// Writes unconditionally and without the lock; a failure surfaces as StoreWriteError.
void VariableStore::Save(const std::string &path) const { StoreFile(path).Replace(*this); }

const Variable *VariableStore::Find(std::u16string_view name, const EFI_GUID &guid) const {
  for (const Variable &v : variables_) {
    if (v.name == name && SameGuid(v.guid, guid)) return &v;
  }
  return nullptr;
}

Variable *VariableStore::Find(std::u16string_view name, const EFI_GUID &guid) {
  for (Variable &v : variables_) {
    if (v.name == name && SameGuid(v.guid, guid)) return &v;
  }
  return nullptr;
}

// An existing variable is replaced whole, attributes included, and keeps its place in the list; a
// new one goes to the end.
void VariableStore::Put(Variable variable) {
  if (Variable *existing = Find(variable.name, variable.guid)) {
    *existing = std::move(variable);
  } else {
    variables_.push_back(std::move(variable));
  }
}

bool VariableStore::Erase(std::u16string_view name, const EFI_GUID &guid) {
  for (auto it = variables_.begin(); it != variables_.end(); ++it) {
    if (it->name == name && SameGuid(it->guid, guid)) {
      variables_.erase(it);
      return true;
    }
  }
  return false;
}

// Leaves what would survive a power cycle. Non-volatile is bit 0, so a variable with attributes 7
// stays and one with 6 goes. Tokens are not affected.
void VariableStore::DropVolatile() {
  std::erase_if(variables_, [](const Variable &v) { return (v.attributes & EFI_VARIABLE_NON_VOLATILE) == 0; });
}

// The key is scope plus number, so the same number may exist in several scopes. Width and value
// are replaced together, and the width may change.
void VariableStore::PutToken(const StoredToken &token) {
  for (StoredToken &t : tokens_) {
    if (t.scope == token.scope && t.token == token.token) {
      t = token;
      return;
    }
  }
  tokens_.push_back(token);
}

// The scope comes first here; swapped arguments would still compile through integer conversion.
// Null means the token has no stored value.
const StoredToken *VariableStore::FindToken(uint8_t scope, uint32_t token) const {
  for (const StoredToken &t : tokens_) {
    if (t.scope == scope && t.token == token) return &t;
  }
  return nullptr;
}

}  // namespace dxesim
