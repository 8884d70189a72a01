#include "sim/trace/JsonDocument.h"

#include <set>
#include <vector>

namespace dxesim {

namespace {

using nlohmann::json;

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
  bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &error) override {
    return Stop(std::string("not valid JSON: ") + error.what());
  }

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
  StrictBuilder builder;
  if (!json::sax_parse(text, &builder) || !builder.problem.empty()) {
    const std::string where = builder.problemPath.empty() ? "" : "key '" + builder.problemPath + "': ";
    throw JsonDocumentError(origin + ": " + where + builder.problem);
  }
  return std::move(builder.document);
}

}  // namespace dxesim
