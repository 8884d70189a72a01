// Reading a JSON file that a user wrote (the store, a scenario) strictly:
// nlohmann's parser keeps the last of two equal keys and turns an integer
// beyond 64 bits into a floating-point number; here both are errors, and
// every error names the file and the key it is about.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace dxesim {

class JsonDocumentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Arrays and objects nest at most this deep in a document.
constexpr size_t kMaxJsonDepth = 512;
// A message quotes at most about this many characters of its input.
constexpr size_t kMostQuoted = 200;

// The document, or JsonDocumentError. Text that is not JSON is "ORIGIN: line
// L, column C: what was expected" in the tool's own words: strings must be
// valid UTF-8, every \u escape of a surrogate one of a pair, and nothing but
// white space may follow the value (a NUL byte included). Otherwise "ORIGIN:
// key 'variables[1].name': WHAT" (without the key part for the top level):
// a key given twice in one object, an integer beyond 64 bits, arrays and
// objects nested deeper than kMaxJsonDepth.
nlohmann::json ReadJsonDocument(std::string_view text, const std::string &origin);

// A value for a message, never much longer than kMostQuoted characters: a
// short one as JSON; a long string as its start and its length; a long
// array or object by its size.
std::string QuoteJson(const nlohmann::json &value);
// The one wording of a key nobody reads: "key 'PATH': unknown key (known:
// a, b, c)".
std::string UnknownKey(const std::string &path, const std::vector<std::string> &known);
// A key path for a message, its middle left out past kMostQuoted characters.
std::string BriefKeyPath(const std::string &path);

}  // namespace dxesim
