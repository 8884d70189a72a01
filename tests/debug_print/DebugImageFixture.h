// A fresh driver image bound to a recording machine, with the debug settings
// and routines at hand.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "include/ByteAccess.h"
#include "debug_print/DebugPrint.h"
#include "sim/image/DriverImage.h"
#include "sim/trace/PlatformGuids.h"
#include "heap/HeapList.h"
#include "tests/support/FakeFirmware.h"
#include "tests/support/RecordingCpu.h"
#include "tests/support/DriverFunction.h"

namespace debugtest {

using testsupport::Access;
using testsupport::IoR;
using testsupport::IoW;
using testsupport::MmioR;
using testsupport::MmioW;
using testsupport::Op;
using testsupport::RecordingCpu;
using testsupport::Sig;

// A fresh image per fixture, also while another one is still loaded.
inline std::unique_ptr<dxesim::DriverImage> LoadFreshImage() { return dxesim::DriverImage::LoadPrivateCopy(); }

// Settings as written by the host before the entry point.
struct Settings {
  uint8_t printEnable = 0;
  uint8_t debuggerOutputEnable = 1;
  uint64_t filterMask = 0x100401008A300408ull;
  uint64_t markerPort = 0x80;
  uint64_t serialBase = 0x3F8;
};

class DebugImageTest : public ::testing::Test {
 protected:
  void SetUp() override { image_->BindCpu(machine_.Ops()); }

  void Apply(const Settings &settings) {
    *image_->Get<UINT8>("DebugPrintEnable") = settings.printEnable;
    *image_->Get<UINT8>("DebuggerOutputEnable") = settings.debuggerOutputEnable;
    *image_->Get<UINT64>("DebugFilterMask") = settings.filterMask;
    *image_->Get<UINT64>("DebugMarkerPort") = settings.markerPort;
    *image_->Get<UINT64>("DebugSerialBase") = settings.serialBase;
  }

  const DEBUG_OUTPUT_BACKEND &Backend(const char *name) { return *image_->Get<const DEBUG_OUTPUT_BACKEND>(name); }

  static std::vector<uint8_t> Bytes(const std::string &text) { return {text.begin(), text.end()}; }

  std::unique_ptr<dxesim::DriverImage> image_ = LoadFreshImage();
  RecordingCpu machine_;
};

// The control block as heap buffer 0xA014 of a shared heap list that another
// module published, which the image adopts at start-up.
struct ControlBlock {
  uint16_t bufferSize = 16;
  uint16_t bufferUsed = 0;
  uint8_t printEnable = 1;
  uint8_t bufferedMode = 0;
  uint64_t filterMask = 0x100401008A300408ull;
  uint32_t signature = 0xDB1099CC;
  // Size of the heap buffer; 0 means exactly the header and text area.
  uint32_t heapSize = 0;
};

class ControlBlockTest : public DebugImageTest {
 protected:
  // Publishes the list (holding the block unless `block` is null) and lets the image adopt it.
  void PublishHeapList(const ControlBlock *block) {
    uint32_t size = 0;
    if (block != nullptr) {
      size = block->heapSize != 0 ? block->heapSize : 0x201u + block->bufferSize;
    }
    node_.assign((32 + size + 7) / 8 + 1, 0);
    uint8_t *node = reinterpret_cast<uint8_t *>(node_.data());
    protocol_.First = 1;
    InitializeListHead(&protocol_.HeapList);
    if (block != nullptr) {
      HEAP_BUFFER_HEADER header{HEAP_BUFFER_SIGNATURE, DEBUGGER_CONTROL_BLOCK_HANDLE, size, 0, 1, {0, 0}};
      std::memcpy(node + 16, &header, sizeof header);
      uint8_t *data = node + 32;
      std::memcpy(data + 0x00, &block->signature, 4);
      std::memcpy(data + 0x06, &block->bufferSize, 2);
      std::memcpy(data + 0x08, &block->bufferUsed, 2);
      data[0x0A] = block->printEnable;
      data[0x12] = block->bufferedMode;
      std::memcpy(data + 0x18, &block->filterMask, 8);
      InsertTailList(&protocol_.HeapList, reinterpret_cast<LIST_ENTRY *>(node));
      machine_.knownRegions.push_back({data, size});
    }
    firmware_.Protocols.emplace_back(dxesim::kSharedHeapListProtocolGuid, &protocol_);
    firmware_.AttachTables(*image_);
    DRIVER_FUNCTION(*image_, StartSharedHeapList)();
    machine_.dr3 = 1;
  }

  uint8_t *BlockData() { return reinterpret_cast<uint8_t *>(node_.data()) + 32; }
  uint16_t BufferUsed() {
    uint16_t used;
    std::memcpy(&used, BlockData() + 8, 2);
    return used;
  }
  std::string TextArea(size_t count) { return std::string(reinterpret_cast<char *>(BlockData() + 0x201), count); }
  uint32_t TextAreaLow32() { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(BlockData() + 0x201)); }

 private:
  struct SharedHeapList {
    uint64_t First;
    LIST_ENTRY HeapList;
  };

  SharedHeapList protocol_{};
  std::vector<uint64_t> node_;
  testsupport::FakeFirmware firmware_;
};

}  // namespace debugtest
