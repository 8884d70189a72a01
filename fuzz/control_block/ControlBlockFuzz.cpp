// libFuzzer target: the debugger's control block with arbitrary fields. The
// input is the whole heap buffer with handle 0xA014 (its Size is the input's
// length), handed over in a HOB; a boot with debug print on and DR3 marking
// the debugger prints the resume-script library's messages through it.
// Checks: the boot completes; AddressSanitizer sees no access outside the
// buffer; the driver changes nothing in the block but BufferUsed and the
// text area, and a block whose text area does not fit is left untouched.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "sim/image/DriverImage.h"
#include "fuzz/whole_boot/FuzzBoot.h"
#include "heap/HeapList.h"
#include "sim/modules/HobList.h"
#include "sim/platform/Module.h"

namespace {

constexpr uint32_t kControlBlockHandle = 0xA014;
constexpr size_t kTextArea = 0x201;
constexpr size_t kMaxBlock = 4096;

// After the boot's prints, compares the imported block with the input.
class BlockCheck : public dxesim::Module {
 public:
  // The input lives as long as the boot.
  explicit BlockCheck(std::span<const uint8_t> input) : input_(input) {}
  const char *Name() const override { return "control_block_check"; }
  void AfterBoot(dxesim::Platform &platform) override {
    HEAP_LOCATE_REQUEST request{kControlBlockHandle, 0, nullptr};
    fuzzboot::Check(fuzzboot::LocateHeapBuffer(platform, &request) == 0, "the control block was not imported");
    fuzzboot::Check(request.Size == input_.size(), "the control block has another size");
    const auto *block = static_cast<const uint8_t *>(request.Buffer);
    const size_t bufferSize = input_.size() >= 8 ? size_t(input_[6] | input_[7] << 8) : 0;
    const bool fits = bufferSize != 0 && kTextArea + bufferSize <= input_.size();
    for (size_t i = 0; i < input_.size(); i++) {
      const bool driversOwn = fits && ((i >= 8 && i < 10) || (i >= kTextArea && i < kTextArea + bufferSize));
      if (!driversOwn) fuzzboot::Check(block[i] == input_[i], "the driver changed a byte of the block it does not own");
    }
  }

 private:
  std::span<const uint8_t> input_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > kMaxBlock) return 0;
  const std::span<const uint8_t> input(data, size);
  // The same for every input: the block goes in as a HOB of its own below.
  static const nlohmann::json keys = {
      {"settings", {{"DebugPrintEnable", 1}}},
      {"machine", {{"registers", {{"dr3", 1}}}}},
      {"s3_table", {{"size", 0x400}, {"boundary_offset", 0x100}, {"end_offset", 0x180}}},
  };
  dxesim::VariableStore store;
  fuzzboot::Boots run;
  fuzzboot::RunBoots(run, store, keys, 1, [&](dxesim::Platform &platform) {
    dxesim::HeapHobDesc block;
    block.handle = kControlBlockHandle;
    block.data.assign(input.begin(), input.end());
    dxesim::HobListOf(platform).Append(std::move(block));
    platform.AddModule(std::make_unique<BlockCheck>(input));
  });
  fuzzboot::Check(run.outcomes.at(0).end.reason == dxesim::EndReason::Completed, "the boot did not complete");
  return 0;
}
