// A fresh driver image bound to the fakes, with the library's routines and state.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include <memory>
#include <string>

#include "S3Fakes.h"
#include "s3lib/S3Lib.h"
#include "sim/trace/PlatformGuids.h"
#include "tests/support/DriverFunction.h"

namespace s3test {


inline constexpr UINT32 kSignature = 0x5433534B;
inline constexpr UINT32 kBoundaryMarker = 0x01558844;
inline constexpr UINTN kTableSize = 0x400;

class S3LibTest : public ::testing::Test {
 protected:
  void SetUp() override { Fresh(); }

  // A freshly loaded image with new fakes (one image is loaded at a time).
  void Fresh(bool withPcd = true) {
    fakes.reset();
    image.reset();
    image = dxesim::DriverImage::LoadPrivateCopy();
    fakes = std::make_unique<S3Fakes>();
    fakes->Attach(*image);
    if (withPcd) fakes->Install(dxesim::kPcdProtocolGuid, &fakes->Pcd);
  }

  EFI_STATUS Construct() { return DRIVER_FUNCTION(*image, S3LibConstructor)(nullptr, &fakes->SystemTable); }
  void Destruct() { DRIVER_FUNCTION(*image, S3LibDestructor)(nullptr, &fakes->SystemTable); }
  void *FindPcd() { return DRIVER_FUNCTION(*image, FindPcdProtocol)(); }

  KIV_S3_LIB_PRIVATE_DATA *PrivateData() { return *image->Get<KIV_S3_LIB_PRIVATE_DATA *>("mKivS3LibPrivateData"); }
  EFI_EVENT LockEvent() { return *image->Get<EFI_EVENT>("mBootScriptLockEvent"); }
  EFI_EVENT CloseEvent() { return *image->Get<EFI_EVENT>("mCloseTableEvent"); }

  // What a module that builds the table does: a valid table in pool, its
  // address in the private data.
  UINT8 *BuildTable(UINT64 boundaryOffset = 0x100, UINT64 endOffset = 0x180) {
    UINT8 *table = fakes->Allocate(kTableSize);
    std::memcpy(table, &kSignature, 4);
    std::memcpy(table + 32, &boundaryOffset, 8);
    std::memcpy(table + 40, &endOffset, 8);
    std::memcpy(table + boundaryOffset, &kBoundaryMarker, 4);
    PrivateData()->Table = table;
    return table;
  }

  // A first module constructed with the table built, the communication buffer
  // in token 576 and the SMM Communication protocol installed; the records of
  // the start-up cleared.
  UINT8 *PrepareClose() {
    fakes->Tokens[576] = reinterpret_cast<UINT64>(commBuffer);
    std::memset(commBuffer, 0xCC, sizeof(commBuffer));
    fakes->Install(dxesim::kSmmCommunicationProtocolGuid, &fakes->Smm);
    EXPECT_EQ(Construct(), EFI_SUCCESS);
    UINT8 *table = BuildTable();
    fakes->Calls.clear();
    fakes->Messages.clear();
    return table;
  }

  std::unique_ptr<dxesim::DriverImage> image;
  std::unique_ptr<S3Fakes> fakes;
  UINT8 commBuffer[64];
};

}  // namespace s3test
