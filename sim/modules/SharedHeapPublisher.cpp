#include "sim/modules/SharedHeapPublisher.h"

#include <cstring>
#include <stdexcept>

#include "sim/firmware/Firmware.h"
#include "sim/platform/Platform.h"
#include "sim/platform/ScenarioReader.h"
#include "sim/trace/JsonDocument.h"
#include "sim/trace/PlatformGuids.h"

namespace dxesim {

SharedHeapListDesc SharedHeapListFromJson(const nlohmann::json &scenario) {
  SharedHeapListDesc desc;
  if (!scenario.contains("shared_heap_list")) return desc;
  const nlohmann::json &list = scenario["shared_heap_list"];
  if (!list.is_object()) throw std::invalid_argument("shared_heap_list must be an object");
  for (const auto &item : list.items()) {
    if (item.key() != "published_by_other_module" && item.key() != "first_word" && item.key() != "nodes") {
      throw std::invalid_argument("shared_heap_list has an unknown key \"" + item.key() + "\"");
    }
  }
  if (list.contains("published_by_other_module")) {
    if (!list["published_by_other_module"].is_boolean()) {
      throw std::invalid_argument("shared_heap_list.published_by_other_module must be true or false");
    }
    desc.published_by_other_module = list["published_by_other_module"].get<bool>();
  }
  if (list.contains("first_word")) {
    if (!list["first_word"].is_number_unsigned()) {
      throw std::invalid_argument("shared_heap_list.first_word must be an unsigned number");
    }
    desc.first_word = list["first_word"].get<uint64_t>();
  }
  if (list.contains("nodes")) {
    if (!list["nodes"].is_array()) throw std::invalid_argument("shared_heap_list.nodes must be an array");
    for (const nlohmann::json &entry : list["nodes"]) {
      try {
        if (!entry.is_object()) throw std::invalid_argument("entry " + QuoteJson(entry) + ": must be an object");
        if (entry.contains("hob_length")) {
          throw std::invalid_argument("entry " + QuoteJson(entry) + ": a node has no hob_length");
        }
        desc.nodes.push_back(HeapBufferFromJson(entry));
      } catch (const std::invalid_argument &error) {
        throw std::invalid_argument(std::string("shared_heap_list.nodes ") + error.what());
      }
    }
  }
  if (!desc.published_by_other_module && !desc.nodes.empty()) {
    throw std::invalid_argument("shared_heap_list.nodes need \"published_by_other_module\": true");
  }
  return desc;
}

SharedHeapPublisher::SharedHeapPublisher(const SharedHeapListDesc &desc) {
  protocol_.FirstWord = desc.first_word;
  // The head must point at itself before the first insertion, and a list without nodes stays that
  // way.
  InitializeListHead(&protocol_.HeapList);
  for (const HeapHobDesc &hob : desc.nodes) {
    // Without an explicit size the data's length counts. If the size is larger than the data, the
    // rest of the block stays zero, because make_unique clears the array.
    const uint32_t size = hob.size.value_or(uint32_t(hob.data.size()));
    const size_t bytes = sizeof(HEAP_BUFFER_NODE) + size;
    // Allocating 64-bit words aligns the node for its header and links. The count rounds up: 41
    // bytes take (41 + 7) / 8 = 6 words.
    auto memory = std::make_unique<uint64_t[]>((bytes + 7) / 8);
    auto *node = reinterpret_cast<HEAP_BUFFER_NODE *>(memory.get());
    // The reserved value is split with the low byte first, so 0x1234 is stored as 0x34, 0x12.
    node->Header = {hob.signature, hob.handle, size, hob.pool_selector, hob.import_flag,
                    {uint8_t(hob.reserved), uint8_t(hob.reserved >> 8)}};
    if (!hob.data.empty()) std::memcpy(node + 1, hob.data.data(), hob.data.size());
    InsertTailList(&protocol_.HeapList, &node->Link);
    // Moving the pointer hands over ownership without moving the block, so the link just made
    // stays valid. Index i here matches the node's position in the list as built.
    nodes_.push_back(std::move(memory));
  }
}

const uint8_t *SharedHeapPublisher::NodeData(size_t i) const {
  // An index past the last node throws std::out_of_range.
  return reinterpret_cast<const uint8_t *>(nodes_.at(i).get()) + sizeof(HEAP_BUFFER_NODE);
}

void SharedHeapPublisherModule::BeforeEntry(Platform &platform) {
  EFI_HANDLE handle = nullptr;
  platform.Fw().InstallProtocolInterface(&handle, &dxesim::kSharedHeapListProtocolGuid, EFI_NATIVE_INTERFACE,
                                         publisher_.Interface());
}

Installer ParseSharedHeapListSection(const nlohmann::json *section, const std::string &path) {
  SharedHeapListDesc desc;
  if (section != nullptr) {
    try {
      // The parser expects a whole scenario, so the section is wrapped under its key again.
      desc = SharedHeapListFromJson(nlohmann::json{{"shared_heap_list", *section}});
    } catch (const std::invalid_argument &error) {
      throw ScenarioError("key '" + path + "': " + error.what());
    }
  }
  if (!desc.published_by_other_module) return [](Platform &) {};
  return [desc](Platform &platform) { platform.AddModule(std::make_unique<SharedHeapPublisherModule>(desc)); };
}

}  // namespace dxesim
