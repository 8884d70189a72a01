// KivS3SaveCloseTableCallBack and CheckS3Table: the handover at Ready To Boot
// and every way a close ends early.
#include "S3LibFixture.h"
#include "sim/trace/PlatformGuids.h"
#include "tests/support/DriverFunction.h"

namespace s3test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Strings = std::vector<std::string>;

UINT16 Read16(const UINT8 *at) {
  UINT16 value;
  std::memcpy(&value, at, 2);
  return value;
}

TEST_F(S3LibTest, GoodCloseHandsTheExactMessageToSmmThenFreesTheTable) {
  UINT8 *table = PrepareClose();
  KIV_S3_LIB_PRIVATE_DATA *data = PrivateData();
  EFI_EVENT closeEvent = CloseEvent();

  fakes->SignalGroup(dxesim::kReadyToBootEventGroupGuid);

  EXPECT_THAT(fakes->CallNames(), ElementsAre("CloseEvent", "Get64(576)", "LocateProtocol(SmmCommunication)",
                                        "Communicate", "FreePool"));
  EXPECT_THAT(fakes->Messages, ElementsAre("KivS3SaveCloseTableCallBack\n"));
  EXPECT_THAT(fakes->Halts, IsEmpty());

  std::vector<UINT8> expected = {0xF0, 0x61, 0x40, 0x5C, 0x51, 0xD0, 0x43, 0x4F,  // HeaderGuid
                                 0xBC, 0x23, 0x5E, 0x5E, 0x89, 0xB3, 0xCE, 0xC0,
                                 16,   0,    0,    0,    0,    0,    0,    0,     // MessageLength
                                 1,    0,    0,    0,                             // Request
                                 0,    0,    0,    0};                            // zero
  UINT64 address = reinterpret_cast<UINT64>(data);
  for (int shift = 0; shift < 64; shift += 8) expected.push_back(static_cast<UINT8>(address >> shift));
  ASSERT_EQ(fakes->Communicates.size(), 1u);
  const CommunicateCall &call = fakes->Communicates[0];
  EXPECT_EQ(call.This, &fakes->Smm);
  EXPECT_EQ(call.Buffer, commBuffer);
  EXPECT_EQ(call.Size, 40u);
  EXPECT_EQ(call.Message, expected);
  EXPECT_EQ(call.TableSignatureSeen, kSignature);  // the table was still there during the call
  // Nothing past the 40 bytes is touched.
  EXPECT_EQ(std::vector<UINT8>(commBuffer + 40, commBuffer + 64), std::vector<UINT8>(24, 0xCC));

  EXPECT_EQ(Read16(table + 0x180), S3_TABLE_END_MARKER);
  EXPECT_EQ(data->Closed, 1);
  EXPECT_THAT(fakes->Freed, ElementsAre(table));
  EXPECT_EQ(data->Table, table);  // left holding the old address
  EXPECT_EQ(CloseEvent(), nullptr);

  // A second Ready To Boot finds the event closed; the tear-down does not close it again.
  fakes->Calls.clear();
  fakes->SignalGroup(dxesim::kReadyToBootEventGroupGuid);
  EXPECT_THAT(fakes->CallNames(), IsEmpty());
  EXPECT_NE(closeEvent, nullptr);
  Destruct();
  EXPECT_THAT(fakes->CallNames(), ElementsAre("CloseEvent"));  // only the still-armed lock event
}

TEST_F(S3LibTest, EndMarkerGoesExactlyAtEndOffset) {
  UINT8 *table = PrepareClose();
  UINT64 endOffset = 0x200;
  std::memcpy(table + 40, &endOffset, 8);

  fakes->SignalGroup(dxesim::kReadyToBootEventGroupGuid);

  EXPECT_EQ(table[0x1FF], 0xAA);
  EXPECT_EQ(table[0x200], 0xFF);
  EXPECT_EQ(table[0x201], 0xFF);
  EXPECT_EQ(table[0x202], 0xAA);
  EXPECT_EQ(PrivateData()->Closed, 1);
}

// Each way a close ends early: what it halts on, what it prints, and that the
// table is neither handed over nor freed.
TEST_F(S3LibTest, CloseThatEndsEarlyKeepsTheTable) {
  enum Setup { kWrongSignature, kNoBoundaryMarker, kNoCommBuffer, kNoSmmCommunication, kNullTable };
  struct Case {
    const char *name;
    Setup setup;
    std::vector<UINT32> halts;
    Strings messages;
    bool endMarker;
  } const cases[] = {
      {"wrong signature", kWrongSignature, {0x00090672},
       {"KivS3SaveCloseTableCallBack\n", "KivS3Lib table Signature check fail\n"}, false},
      {"no boundary marker", kNoBoundaryMarker, {0x00090677},
       {"KivS3SaveCloseTableCallBack\n", "KivS3Lib table boundary check fail\n"}, false},
      {"token 576 zero", kNoCommBuffer, {0x00090821}, {"KivS3SaveCloseTableCallBack\n"}, true},
      {"no SMM communication", kNoSmmCommunication, {0x00090835},
       {"KivS3SaveCloseTableCallBack\n", "KivS3SaveLib locate SmmCommunicationProtocol fail \n"}, true},
      {"null table", kNullTable, {}, {"KivS3SaveCloseTableCallBack\n", "mKivS3LibPrivateData is NULL\n"}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    if (c.setup != kNoSmmCommunication) fakes->Install(dxesim::kSmmCommunicationProtocolGuid, &fakes->Smm);
    fakes->Tokens[576] = c.setup == kNoCommBuffer ? 0 : reinterpret_cast<UINT64>(commBuffer);
    ASSERT_EQ(Construct(), EFI_SUCCESS);
    UINT8 *table = BuildTable();
    if (c.setup == kWrongSignature) table[3] = 'X';
    if (c.setup == kNoBoundaryMarker) table[0x100] = 0x45;
    if (c.setup == kNullTable) PrivateData()->Table = nullptr;
    fakes->Messages.clear();

    fakes->SignalGroup(dxesim::kReadyToBootEventGroupGuid);

    EXPECT_EQ(fakes->Halts, c.halts);
    EXPECT_EQ(fakes->Messages, c.messages);
    EXPECT_EQ(Read16(table + 0x180) == S3_TABLE_END_MARKER, c.endMarker);
    EXPECT_THAT(fakes->Communicates, IsEmpty());
    EXPECT_THAT(fakes->Freed, IsEmpty());
    EXPECT_EQ(PrivateData()->Closed, 0);

    // Not run again at a later Ready To Boot.
    fakes->Halts.clear();
    fakes->SignalGroup(dxesim::kReadyToBootEventGroupGuid);
    EXPECT_THAT(fakes->Halts, IsEmpty());
    EXPECT_EQ(CloseEvent(), nullptr);
  }
}

// The debugger corrects the table while the halt waits: the second reading
// passes silently and the close goes on.
TEST_F(S3LibTest, TableFixedWhileTheHaltWaitsIsClosedNormally) {
  struct Case {
    const char *name;
    size_t at;
    UINT8 broken;
    UINT8 fixed;
    UINT32 halt;
  } const cases[] = {
      {"signature", 0, 'X', 'K', 0x00090672},
      {"boundary marker", 0x100, 0x00, 0x44, 0x00090677},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    UINT8 *table = PrepareClose();
    table[c.at] = c.broken;
    fakes->OnHalt = [&](UINT32 code) {
      if (code == c.halt) table[c.at] = c.fixed;
    };

    fakes->SignalGroup(dxesim::kReadyToBootEventGroupGuid);

    EXPECT_THAT(fakes->Halts, ElementsAre(c.halt));
    EXPECT_THAT(fakes->Messages, ElementsAre("KivS3SaveCloseTableCallBack\n"));
    EXPECT_EQ(fakes->Communicates.size(), 1u);
    EXPECT_EQ(PrivateData()->Closed, 1);
  }
}

// Only EFI_SUCCESS counts for the SMM Communication look-up: a warning that
// still hands over the interface halts with the site's code, and once the
// debugger releases the halt the close goes on with that interface.
TEST_F(S3LibTest, SmmLookupWarningHaltsThenClosesWithTheInterface) {
  PrepareClose();
  fakes->Faults.push_back({"LocateProtocol", fakes->CallsTo("LocateProtocol") + 1, EFI_WARN_STALE_DATA});

  fakes->SignalGroup(dxesim::kReadyToBootEventGroupGuid);

  EXPECT_THAT(fakes->CallNames(), ElementsAre("CloseEvent", "Get64(576)", "LocateProtocol(SmmCommunication)",
                                        "Communicate", "FreePool"));
  EXPECT_THAT(fakes->Halts, ElementsAre(0x00090835u));
  EXPECT_THAT(fakes->Messages, ElementsAre("KivS3SaveCloseTableCallBack\n"));
  EXPECT_EQ(fakes->Communicates.size(), 1u);
  EXPECT_EQ(PrivateData()->Closed, 1);
}

TEST_F(S3LibTest, CheckS3TableFindsTheBoundaryMarkerAtAnyOffset) {
  auto check = DRIVER_FUNCTION(*image, CheckS3Table);
  ASSERT_EQ(Construct(), EFI_SUCCESS);
  // Unaligned offsets and the end of the table are read byte by byte.
  for (UINT64 offset : {UINT64{4}, UINT64{0x33}, UINT64{0x101}, UINT64{kTableSize - 4}}) {
    SCOPED_TRACE(offset);
    BuildTable(offset);
    EXPECT_EQ(check(), S3_TABLE_VALID);
    PrivateData()->Table[offset + 3] ^= 0x80;
    EXPECT_EQ(check(), S3_TABLE_INVALID);
  }
}

// The close needs the PCD protocol for the buffer of token 576. A module whose
// constructor never found it has no close event; called anyway, the close
// ends without a handover instead of calling through a null interface.
TEST_F(S3LibTest, CloseWithoutThePcdProtocolEndsWithoutAHandover) {
  Fresh(/*withPcd=*/false);
  fakes->Install(dxesim::kSmmCommunicationProtocolGuid, &fakes->Smm);
  KIV_S3_LIB_PRIVATE_DATA data{};
  *image->Get<KIV_S3_LIB_PRIVATE_DATA *>("mKivS3LibPrivateData") = &data;
  UINT8 *table = BuildTable();

  DRIVER_FUNCTION(*image, KivS3SaveCloseTableCallBack)(nullptr, nullptr);

  EXPECT_THAT(fakes->Messages,
              ElementsAre("KivS3SaveCloseTableCallBack\n", "KivS3Lib locate PcdProtocol fail\n"));
  EXPECT_THAT(fakes->Communicates, IsEmpty());
  EXPECT_THAT(fakes->Freed, IsEmpty());
  EXPECT_EQ(data.Closed, 0);
  EXPECT_EQ(Read16(table + 0x180), S3_TABLE_END_MARKER);
}

}  // namespace
}  // namespace s3test
