#include "sim/trace/KeptNames.h"

#include <mutex>
#include <set>
#include <string>

namespace dxesim {

const char *KeptName(std::string_view name) {
  if (name.empty()) return nullptr;
  for (char c : name) {
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return nullptr;
  }
  // Nodes of a set stay where they are: the pointers stay valid.
  static std::mutex lock;
  static std::set<std::string, std::less<>> kept;
  std::lock_guard<std::mutex> hold(lock);
  auto found = kept.find(name);
  if (found == kept.end()) found = kept.emplace(name).first;
  return found->c_str();
}

}  // namespace dxesim
