#include "sim/runner/Scenario.h"

#include <fstream>
#include <set>
#include <sstream>

#include "sim/trace/JsonDocument.h"

namespace dxesim {

namespace {

// The part of a row's key before the dot, or the whole key.
std::string TopKey(const std::string &key) { return key.substr(0, key.find('.')); }

}  // namespace

// Delegates with an empty object, so each row's parse gets a null section.
Scenario::Scenario() : Scenario(FromJson(nlohmann::json::object(), "default scenario")) {}

Scenario Scenario::FromFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ScenarioError(path + ": cannot open the scenario file");
  std::stringstream text;
  text << in.rdbuf();
  return FromText(text.str(), path);
}

Scenario Scenario::FromText(std::string_view text, const std::string &origin) {
  nlohmann::json document;
  try {
    document = ReadJsonDocument(text, origin);
  } catch (const JsonDocumentError &e) {
    throw ScenarioError(e.what());
  }
  return FromJson(document, origin);
}

Scenario Scenario::FromJson(const nlohmann::json &document, const std::string &origin) {
  Scenario scenario(0);
  try {
    if (!document.is_object()) ThrowExpected("(top level)", "an object", document);
    std::set<std::string> known;
    for (const ScenarioComponent &row : ScenarioComponents()) known.insert(TopKey(row.key));
    for (auto it = document.begin(); it != document.end(); ++it) {
      if (known.count(it.key()) == 0) {
        throw ScenarioError(UnknownKey(it.key(), std::vector<std::string>(known.begin(), known.end())));
      }
    }
    // Keys inside shared sections ("machine.msrs") are checked the same way.
    std::set<std::string> sharedChecked;
    for (const ScenarioComponent &row : ScenarioComponents()) {
      const std::string key = row.key;
      const std::string top = TopKey(key);
      if (top == key || sharedChecked.count(top) || !document.contains(top)) continue;
      sharedChecked.insert(top);
      const nlohmann::json &section = document[top];
      if (!section.is_object()) ThrowExpected(top, "an object", section);
      std::set<std::string> inner;
      for (const ScenarioComponent &other : ScenarioComponents()) {
        if (TopKey(other.key) == top && std::string(other.key) != top) inner.insert(std::string(other.key).substr(top.size() + 1));
      }
      for (auto it = section.begin(); it != section.end(); ++it) {
        if (inner.count(it.key()) == 0) {
          throw ScenarioError(UnknownKey(top + "." + it.key(), std::vector<std::string>(inner.begin(), inner.end())));
        }
      }
    }
    for (const ScenarioComponent &row : ScenarioComponents()) {
      const std::string key = row.key;
      const std::string top = TopKey(key);
      const nlohmann::json *section = nullptr;
      if (auto it = document.find(top); it != document.end()) {
        if (top == key) {
          section = &*it;
        } else if (auto inner = it->find(key.substr(top.size() + 1)); inner != it->end()) {
          section = &*inner;
        }
      }
      if (section != nullptr && row.writesImageVariables) scenario.imageVariableKeys_.push_back(key);
      Installer installer = row.parse(section, key);
      if (installer) scenario.installers_.push_back(std::move(installer));
    }
  } catch (const ScenarioError &e) {
    throw ScenarioError(origin + ": " + e.what());
  }
  return scenario;
}

void Scenario::Install(Platform &platform) const {
  for (const Installer &installer : installers_) installer(platform);
}

}  // namespace dxesim
