// An earlier module that carries the heap library and has already published
// SHARED_HEAP_LIST_PROTOCOL with its own nodes, so the driver must borrow its
// list instead of importing the HOBs.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "heap/HeapLayouts.h"
#include "sim/modules/HobList.h"
#include "sim/platform/Installer.h"
#include "sim/platform/Module.h"

namespace dxesim {

struct SharedHeapListDesc {
  bool published_by_other_module = false;
  uint64_t first_word = 1;
  // Each node in the shared layout; "hob_length" has no meaning here.
  std::vector<HeapHobDesc> nodes;
};

// Scenario key "shared_heap_list": {"published_by_other_module": bool,
// "first_word": number, "nodes": [heap buffer entries]}. Absent: not published.
SharedHeapListDesc SharedHeapListFromJson(const nlohmann::json &scenario);

// The other module's protocol instance and its nodes, at fixed addresses for
// the life of the boot.
class SharedHeapPublisher {
 public:
  explicit SharedHeapPublisher(const SharedHeapListDesc &desc);
  SharedHeapPublisher(const SharedHeapPublisher &) = delete;
  SharedHeapPublisher &operator=(const SharedHeapPublisher &) = delete;

  // The interface to install under the SHARED_HEAP_LIST_PROTOCOL GUID.
  SHARED_HEAP_LIST_PROTOCOL *Interface() { return &protocol_; }
  size_t NodeCount() const { return nodes_.size(); }
  // Address of node i's data, as a lookup should report it.
  const uint8_t *NodeData(size_t i) const;

 private:
  SHARED_HEAP_LIST_PROTOCOL protocol_{};
  std::vector<std::unique_ptr<uint64_t[]>> nodes_;
};

// The earlier module itself: installs its interface before the driver starts.
class SharedHeapPublisherModule : public Module {
 public:
  static constexpr const char *kName = "shared_heap_publisher";
  explicit SharedHeapPublisherModule(const SharedHeapListDesc &desc) : publisher_(desc) {}
  const char *Name() const override { return kName; }
  void BeforeEntry(Platform &platform) override;
  SharedHeapPublisher &Publisher() { return publisher_; }

 private:
  SharedHeapPublisher publisher_;
};

// Scenario row "shared_heap_list".
Installer ParseSharedHeapListSection(const nlohmann::json *section, const std::string &path);

}  // namespace dxesim
