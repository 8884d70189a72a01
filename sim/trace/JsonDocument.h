// Reading a JSON file that a user wrote (the store, a scenario) strictly:
// nlohmann's parser keeps the last of two equal keys and turns an integer
// beyond 64 bits into a floating-point number; here both are errors, and
// every error names the file and the key it is about.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace dxesim {

class JsonDocumentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The document, or JsonDocumentError: "ORIGIN: key 'variables[1].name':
// WHAT" (without the key part for the top level). Refused: text that is not
// JSON (strings must be valid UTF-8 and every \u escape of a surrogate must
// be one of a pair), a key given twice in one object, an integer beyond 64 bits.
nlohmann::json ReadJsonDocument(std::string_view text, const std::string &origin);

}  // namespace dxesim
