// The variable services on the platform's store.
#include <vector>

#include "sim/trace/PlatformGuids.h"
#include "SimFixture.h"

namespace dxesim::test {
namespace {

// Calls the UEFI GetVariable and SetVariable services and checks status, returned size and bytes,
// then looks at the effect from behind: in store, which the services work on, and in trace, which
// records the calls. The fixture puts one five-byte variable in the store before each test, so a
// test starts with it present whatever another test deleted.
constexpr UINT32 kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// A writable array, as the UEFI prototypes take a non-const CHAR16 pointer and a C++ string
// literal does not convert to one.
CHAR16 kName[] = u"KivSetupSSP";

class VariableTest : public PlatformTest {
 protected:
  VariableTest() { store.Put({u"KivSetupSSP", dxesim::kSetupSspVariableGuid, kNvBsRt, {1, 2, 3, 4, 5}}); }
};

TEST_F(VariableTest, GetVariableReportsAbsenceAndTheSizeItNeeds) {
  struct Case {
    const char *what;
    const CHAR16 *name;
    UINTN size;
    bool withData;
    EFI_STATUS status;
    UINTN sizeAfter;
  } cases[] = {
      {"exact size", kName, 5, true, EFI_SUCCESS, 5},
      {"larger buffer", kName, 64, true, EFI_SUCCESS, 5},
      {"one byte short", kName, 4, true, EFI_BUFFER_TOO_SMALL, 5},
      {"size query", kName, 0, false, EFI_BUFFER_TOO_SMALL, 5},
      {"no buffer for a large size", kName, 5, false, EFI_INVALID_PARAMETER, 5},
      {"absent", u"Setup", 64, true, EFI_NOT_FOUND, 64},
      {"empty name", u"", 64, true, EFI_NOT_FOUND, 64},
  };
  for (const Case &c : cases) {
    // The 0xEE fill shows how far a call wrote: after a five-byte read the sixth byte must still
    // be 0xEE, and after a failure the first one must be.
    std::vector<uint8_t> buffer(64, 0xEE);
    // In and out: capacity going in, the variable's size coming back. Capacity 4 returns as 5 with
    // EFI_BUFFER_TOO_SMALL, while 64 stays 64 when the name is not found.
    UINTN size = c.size;
    UINT32 attributes = 0;
    EXPECT_EQ(Rt()->GetVariable(const_cast<CHAR16 *>(c.name), dxesim::MutableGuid(dxesim::kSetupSspVariableGuid), &attributes, &size,
                                c.withData ? buffer.data() : nullptr),
              c.status)
        << c.what;
    EXPECT_EQ(size, c.sizeAfter) << c.what;
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 6), (std::vector<uint8_t>{1, 2, 3, 4, 5, 0xEE}));
      EXPECT_EQ(attributes, kNvBsRt);
    } else {
      EXPECT_EQ(buffer[0], 0xEE) << c.what << ": nothing copied";
    }
  }
  UINTN size = 5;
  uint8_t data[5];
  EXPECT_EQ(Rt()->GetVariable(kName, dxesim::MutableGuid(dxesim::kSetupVariableGuid), nullptr, &size, data), EFI_NOT_FOUND)
      << "same name, other GUID";
  // The failed lookup before this leaves size at 5, so it still states the capacity of data.
  EXPECT_EQ(Rt()->GetVariable(kName, dxesim::MutableGuid(dxesim::kSetupSspVariableGuid), nullptr, &size, data), EFI_SUCCESS)
      << "attributes are optional";
}

TEST_F(VariableTest, SetVariableWritesDeletesAndRefusesAsUefiDoes) {
  struct Case {
    const char *what;
    UINT32 attributes;
    std::vector<uint8_t> data;
    EFI_STATUS status;
    std::vector<uint8_t> stored;  // empty: the variable is gone
  } cases[] = {
      {"rewrite", kNvBsRt, {9, 9}, EFI_SUCCESS, {9, 9}},
      {"other attributes are refused", EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, {7},
       EFI_INVALID_PARAMETER, {1, 2, 3, 4, 5}},
      {"runtime without boot-service access", EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_RUNTIME_ACCESS, {7},
       EFI_INVALID_PARAMETER, {1, 2, 3, 4, 5}},
      {"unknown attribute bit", kNvBsRt | 0x80, {7}, EFI_INVALID_PARAMETER, {1, 2, 3, 4, 5}},
      {"size 0 deletes", kNvBsRt, {}, EFI_SUCCESS, {}},
      {"no access bits delete", 0, {7}, EFI_SUCCESS, {}},
  };
  // The stored attributes are 7 (1 + 2 + 4). Asking for 3 is a mismatch, 5 has runtime without
  // boot-service access and 0x87 has an unknown bit, so these three leave the old bytes in place;
  // 0 deletes although data is given.
  for (const Case &c : cases) {
    // Gives each case the same five bytes to start from; without this a rewrite or a delete would
    // carry over into the next case.
    store.Put({u"KivSetupSSP", dxesim::kSetupSspVariableGuid, kNvBsRt, {1, 2, 3, 4, 5}});
    std::vector<uint8_t> data = c.data;
    EXPECT_EQ(Rt()->SetVariable(kName, dxesim::MutableGuid(dxesim::kSetupSspVariableGuid), c.attributes, data.size(), data.data()), c.status)
        << c.what;
    const Variable *stored = store.Find(u"KivSetupSSP", dxesim::kSetupSspVariableGuid);
    if (c.stored.empty()) {
      EXPECT_EQ(stored, nullptr) << c.what;
    } else {
      ASSERT_NE(stored, nullptr) << c.what;
      EXPECT_EQ(stored->data, c.stored) << c.what;
    }
  }
  // Relies on the last case above having deleted the variable; a case added after it that leaves
  // the variable stored would change this result.
  EXPECT_EQ(Rt()->SetVariable(kName, dxesim::MutableGuid(dxesim::kSetupSspVariableGuid), kNvBsRt, 0, nullptr), EFI_NOT_FOUND)
      << "deleting an absent variable";
  std::vector<uint8_t> huge(Firmware::kMaxVariableSize + 1);
  EXPECT_EQ(Rt()->SetVariable(kName, dxesim::MutableGuid(dxesim::kSetupSspVariableGuid), kNvBsRt, huge.size(), huge.data()),
            EFI_INVALID_PARAMETER);
}

TEST_F(VariableTest, EveryWriteIsTracedWithItsBytesAndStatus) {
  uint8_t data[] = {0xAB, 0x01};
  Rt()->SetVariable(kName, dxesim::MutableGuid(dxesim::kSetupSspVariableGuid), kNvBsRt, sizeof data, data);
  // Boot-service access alone differs from the stored attributes 7, so this write is refused, yet
  // it must be traced too.
  Rt()->SetVariable(kName, dxesim::MutableGuid(dxesim::kSetupSspVariableGuid), EFI_VARIABLE_BOOTSERVICE_ACCESS, sizeof data, data);
  auto writes = trace.OfKind("variable_write");
  // The fixture's own Put is not counted here, as it does not go through the service.
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0]->ToJson(),
            "{\"boot\":1,\"seq\":2,\"kind\":\"variable_write\",\"name\":\"KivSetupSSP\",\"guid\":\"3A997502-647A-"
            "4C82-998E-52EF9486A247\",\"attributes\":\"0x7\",\"size\":2,\"data\":\"ab01\",\"status\":\"0x0\"}");
  EXPECT_EQ(writes[1]->Number("status"), EFI_INVALID_PARAMETER);
  auto services = trace.OfKind("service");
  ASSERT_EQ(services.size(), 2u);
  EXPECT_EQ(services[1]->Number("call"), 2u);
}

TEST_F(VariableTest, AResetKeepsOnlyNonVolatileVariables) {
  uint8_t data[] = {1};
  CHAR16 volatileName[] = u"Scratch";
  // Must succeed, or the lookup after the drop would find nothing for the wrong reason.
  ASSERT_EQ(Rt()->SetVariable(volatileName, dxesim::MutableGuid(dxesim::kSetupVariableGuid), EFI_VARIABLE_BOOTSERVICE_ACCESS, 1, data),
            EFI_SUCCESS);
  store.DropVolatile();
  EXPECT_EQ(store.Find(u"Scratch", dxesim::kSetupVariableGuid), nullptr);
  EXPECT_NE(store.Find(u"KivSetupSSP", dxesim::kSetupSspVariableGuid), nullptr);
}

}  // namespace
}  // namespace dxesim::test
