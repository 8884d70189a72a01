// libFuzzer target: the HOB list as arbitrary bytes through a whole boot
// (FindHobList, the heap import, the published list, the debugger back end's
// lookup) and a lookup of every handle afterwards. An input is a sequence of
// HOBs, each 2 bytes HobType and 2 bytes HobLength (little-endian) and then
// HobLength - 4 bytes of body, zero-padded when the input runs out; a
// HobLength below 8 is kept and ends the input there. A GUID-extension HOB
// whose body starts with 0x01 gets the heap-transfer GUID as its name, so the
// fuzzer reaches the import without guessing 16 bytes. The harness ends the
// list with an end HOB and puts it in an allocation of exactly its size.
// Checks: the boot completes; every lookup finds exactly the first
// well-formed importable heap HOB of its handle, with its size and data.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "sim/image/DriverImage.h"
#include "fuzz/whole_boot/FuzzBoot.h"
#include "heap/HeapList.h"
#include "sim/platform/Module.h"
#include "sim/trace/PlatformGuids.h"

namespace {

constexpr uint16_t kGuidExtension = 0x0004;
constexpr uint16_t kEndOfList = 0xFFFF;
constexpr size_t kHeapHobHeader = 40;
constexpr uint32_t kHeapSignature = 0x50414548;
constexpr size_t kMaxList = 8192;

uint16_t U16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t U32(const uint8_t *p) { return uint32_t(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24); }

struct Expected {
  uint32_t handle;
  std::vector<uint8_t> data;
};

// What a sound import makes of the list: the first heap HOB per handle that
// holds its whole data, has the signature and the import flag.
std::vector<Expected> ExpectedBuffers(const std::vector<uint8_t> &list, std::vector<uint32_t> *handles) {
  std::vector<Expected> found;
  for (size_t at = 0; at + 8 <= list.size();) {
    const uint16_t type = U16(&list[at]);
    const uint16_t length = U16(&list[at + 2]);
    if (type == kEndOfList || length < 8) break;
    const uint8_t *hob = &list[at];
    if (type == kGuidExtension && length >= kHeapHobHeader && std::memcmp(hob + 8, &dxesim::kHeapTransferHobGuid, 16) == 0) {
      const uint32_t handle = U32(hob + 28), size = U32(hob + 32);
      handles->push_back(handle);
      if (U32(hob + 24) == kHeapSignature && hob[37] == 1 && kHeapHobHeader + uint64_t(size) <= length) {
        bool seen = false;
        for (const Expected &e : found) seen = seen || e.handle == handle;
        if (!seen) found.push_back({handle, std::vector<uint8_t>(hob + 40, hob + 40 + size)});
      }
    }
    at += length;
  }
  return found;
}

class LookupCheck : public dxesim::Module {
 public:
  LookupCheck(std::vector<Expected> expected, std::vector<uint32_t> handles)
      : expected_(std::move(expected)), handles_(std::move(handles)) {}
  const char *Name() const override { return "heap_lookup_check"; }
  void AfterBoot(dxesim::Platform &platform) override {
    for (uint32_t handle : handles_) {
      HEAP_LOCATE_REQUEST request{handle, 0xFFFFFFFF, reinterpret_cast<void *>(1)};
      const UINT32 result = fuzzboot::LocateHeapBuffer(platform, &request);
      const Expected *want = nullptr;
      for (const Expected &e : expected_) want = want != nullptr ? want : (e.handle == handle ? &e : nullptr);
      if (want == nullptr) {
        fuzzboot::Check(result == 2 && request.Buffer == nullptr && request.Size == 0, "a lookup found a bad HOB");
        continue;
      }
      fuzzboot::Check(result == 0 && request.Size == want->data.size(), "a lookup missed a good HOB");
      fuzzboot::Check(want->data.empty() || std::memcmp(request.Buffer, want->data.data(), want->data.size()) == 0,
                      "a lookup returned other data");
    }
  }

 private:
  std::vector<Expected> expected_;
  std::vector<uint32_t> handles_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<uint8_t> list;
  for (size_t at = 0; at + 4 <= size && list.size() < kMaxList;) {
    const uint16_t length = U16(data + at + 2);
    const size_t start = list.size();
    list.insert(list.end(), data + at, data + at + 4);
    if (length < 8) break;
    list.resize(start + length, 0);
    const size_t body = std::min<size_t>(length - 4, size - at - 4);
    std::memcpy(&list[start + 4], data + at + 4, body);
    if (U16(&list[start]) == kGuidExtension && length >= 24 && list[start + 8] == 0x01) {
      std::memcpy(&list[start + 8], &dxesim::kHeapTransferHobGuid, 16);
    }
    at += 4 + body;
  }
  const uint8_t end[8] = {0xFF, 0xFF, 8, 0, 0, 0, 0, 0};
  list.insert(list.end(), end, end + 8);

  std::vector<uint32_t> handles;
  std::vector<Expected> expected = ExpectedBuffers(list, &handles);
  auto exact = std::make_unique<uint8_t[]>(list.size());
  std::memcpy(exact.get(), list.data(), list.size());

  dxesim::VariableStore store;
  fuzzboot::Boots run;
  // The same for every input: the list goes in as a configuration table below.
  static const nlohmann::json keys = {{"hob_list_in_config_table", false}};
  fuzzboot::RunBoots(run, store, keys, 1, [&](dxesim::Platform &platform) {
    platform.Fw().AddConfigurationTable(dxesim::kHobListGuid, exact.get());
    // One boot: the lists move into its check.
    platform.AddModule(std::make_unique<LookupCheck>(std::move(expected), std::move(handles)));
  });
  fuzzboot::Check(run.outcomes.at(0).end.reason == dxesim::EndReason::Completed, "the boot did not complete");
  return 0;
}
