#include "sim/trace/JsonDocument.h"

#include <algorithm>
#include <set>
#include <vector>

namespace dxesim {

namespace {

using nlohmann::json;

// What the parser's message says was wrong, without its own prefix
// ("[json.exception.parse_error.101] parse error at line 1, column 2: syntax
// error while parsing value - ") and without the input it echoes ("; last
// read: '...'"); its "unexpected" and "expected" parts are kept.
std::string SyntaxProblem(std::string message) {
  if (const size_t dash = message.find(" - "); dash != std::string::npos) message.erase(0, dash + 3);
  if (const size_t read = message.find("; last read:"); read != std::string::npos) {
    const size_t expected = message.find("; expected", read);
    message.erase(read, expected == std::string::npos ? std::string::npos : expected - read);
  }
  if (message.starts_with("invalid literal")) message += " (expected true, false, null, a number, a string, [ or {)";
  if (message.size() > kMostQuoted) message = message.substr(0, kMostQuoted) + "...";
  return message;
}

// "line L, column C" of the character at `index` (from 0).
std::string LineAndColumn(std::string_view text, size_t index) {
  index = std::min(index, text.size());
  size_t line = 1, lineStart = 0;
  for (size_t i = 0; i < index; i++) {
    if (text[i] == '\n') line++, lineStart = i + 1;
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(index - lineStart + 1);
}

// Builds the document from the parser's events, keeping the path to the
// value being read so that an error can name it.
class StrictBuilder : public nlohmann::json_sax<json> {
 public:
  json document;
  std::string problem;  // set when the parse stopped
  std::string problemPath;

  bool null() override { return Put(nullptr) != nullptr; }
  bool boolean(bool value) override { return Put(value) != nullptr; }
  bool number_integer(number_integer_t value) override { return Put(value) != nullptr; }
  bool number_unsigned(number_unsigned_t value) override { return Put(value) != nullptr; }
  bool number_float(number_float_t value, const string_t &text) override {
    if (text.find_first_not_of("-0123456789") == std::string::npos) {
      return Stop(text + " is beyond 64 bits");
    }
    return Put(value) != nullptr;
  }
  bool string(string_t &value) override { return Put(std::move(value)) != nullptr; }
  bool binary(binary_t &value) override { return Put(json::binary(std::move(value))) != nullptr; }
  bool start_object(std::size_t) override { return Open(json::object()); }
  bool key(string_t &key) override {
    Frame &frame = frames_.back();
    frame.key = key;
    if (!frame.keys.insert(key).second) return Stop("given twice in one object (a second value would silently win)");
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(json::array()); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t position, const std::string &, const nlohmann::detail::exception &error) override {
    syntaxAt = position;
    return Stop(SyntaxProblem(error.what()));
  }
  size_t syntaxAt = 0;  // the parser's position (characters read) of a syntax error; 0: none

 private:
  struct Frame {
    json *node;
    std::string key;             // objects: the key being read
    std::set<std::string> keys;  // objects: the keys read so far
  };

  // Where the next value goes; null once the parse has stopped.
  json *Put(json value) {
    if (frames_.empty()) {
      document = std::move(value);
      return &document;
    }
    json &node = *frames_.back().node;
    if (node.is_object()) return &(node[frames_.back().key] = std::move(value));
    node.push_back(std::move(value));
    return &node.back();
  }
  bool Open(json container) {
    if (frames_.size() >= kMaxJsonDepth) {
      return Stop("arrays and objects nest deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    }
    json *node = Put(std::move(container));
    frames_.push_back(Frame{node, {}, {}});
    return true;
  }
  bool Close() {
    frames_.pop_back();
    return true;
  }
  bool Stop(std::string why) {
    problem = std::move(why);
    problemPath = Path();
    return false;
  }
  // "variables[1].name": the value being read (an array's next element when
  // no element of it is open).
  std::string Path() const {
    std::string path;
    for (size_t i = 0; i < frames_.size(); i++) {
      const json &node = *frames_[i].node;
      if (node.is_object()) {
        if (frames_[i].key.empty() && frames_[i].keys.empty()) break;
        path += (path.empty() ? "" : ".") + frames_[i].key;
      } else {
        const bool inner = i + 1 < frames_.size();
        path += "[" + std::to_string(inner ? node.size() - 1 : node.size()) + "]";
      }
    }
    return path;
  }

  std::vector<Frame> frames_;
};

}  // namespace

json ReadJsonDocument(std::string_view text, const std::string &origin) {
  // The parser takes a NUL byte for the end of the text: refused here, so
  // nothing after it goes unread.
  if (const size_t nul = text.find('\0'); nul != std::string_view::npos) {
    throw JsonDocumentError(origin + ": " + LineAndColumn(text, nul) +
                            ": a NUL byte (0x00); a JSON text holds none, and nothing but white space follows its value");
  }
  StrictBuilder builder;
  if (!json::sax_parse(text, &builder) || !builder.problem.empty()) {
    if (builder.syntaxAt != 0) {
      const std::string key = builder.problemPath.empty() ? "" : " (key '" + BriefKeyPath(builder.problemPath) + "')";
      throw JsonDocumentError(origin + ": " + LineAndColumn(text, builder.syntaxAt - 1) + key +
                              ": not valid JSON: " + builder.problem);
    }
    const std::string where = builder.problemPath.empty() ? "" : "key '" + BriefKeyPath(builder.problemPath) + "': ";
    throw JsonDocumentError(origin + ": " + where + builder.problem);
  }
  return std::move(builder.document);
}

std::string QuoteJson(const json &value) {
  if (value.is_string()) {
    const std::string &text = value.get_ref<const std::string &>();
    if (text.size() <= kMostQuoted) return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
    return json(text.substr(0, kMostQuoted / 4)).dump(-1, ' ', false, json::error_handler_t::replace) +
           "... (a string of " + std::to_string(text.size()) + " bytes)";
  }
  if (value.is_structured()) {
    // Sized first: dumping a deep or large value costs, and says too much.
    const char *what = value.is_array() ? "an array of " : "an object of ";
    const std::string size = std::to_string(value.size()) + (value.is_array() ? " elements" : " keys");
    if (value.size() > kMostQuoted / 4) return what + size;
    const std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
    return text.size() <= kMostQuoted ? text : text.substr(0, kMostQuoted / 4) + "... (" + what + size + ")";
  }
  return value.dump();
}

std::string UnknownKey(const std::string &path, const std::vector<std::string> &known) {
  std::string list;
  for (const std::string &key : known) list += (list.empty() ? "" : ", ") + key;
  return "key '" + BriefKeyPath(path) + "': unknown key (known: " + list + ")";
}

std::string BriefKeyPath(const std::string &path) {
  if (path.size() <= kMostQuoted) return path;
  return path.substr(0, kMostQuoted / 2) + "..." + path.substr(path.size() - kMostQuoted / 4) + " (" +
         std::to_string(path.size()) + " characters)";
}

}  // namespace dxesim
