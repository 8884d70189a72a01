// What is outside the variable store: which modules act and when, machine
// state, faults. A scenario is checked whole before anything runs; every key
// is one of sim/runner/ModuleRegistry.cpp's rows (docs/dxesim.md lists them).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/platform/ScenarioReader.h"
#include "sim/runner/ModuleRegistry.h"

namespace dxesim {

class Scenario {
 public:
  // The usual platform: every component with its defaults.
  Scenario();
  // Errors are ScenarioError with the file's name first.
  static Scenario FromFile(const std::string &path);
  static Scenario FromText(std::string_view text, const std::string &origin = "scenario");
  static Scenario FromJson(const nlohmann::json &document, const std::string &origin = "scenario");

  // Puts every component into a fresh platform (devices, modules, faults).
  void Install(Platform &platform) const;

  // The keys given that write the image's variables before a boot
  // ("settings"): they need the image's symbols.
  const std::vector<std::string> &ImageVariableKeys() const { return imageVariableKeys_; }

 private:
  explicit Scenario(int) {}
  std::vector<Installer> installers_;
  std::vector<std::string> imageVariableKeys_;
};

}  // namespace dxesim
