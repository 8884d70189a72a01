// Events and task priority: notify order, no re-entry, CloseEvent, groups.
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "SimFixture.h"

namespace dxesim::test {
namespace {

// Checks event dispatch by having each notify append its name to this shared list, whose order is
// then compared with the expected one. RecordCallBack is the notify function for the events, and
// the context given at creation tells it which name to add and what else to do. To queue notifies,
// a test raises the TPL, signals, and restores the old TPL, which runs what is pending. The list
// is global, so the fixture empties it before each test.
std::vector<std::string> gRan;

// An event keeps a plain pointer to this as its context, so it must outlive any run of that event.
struct Notify {
  std::string name;
  std::function<void()> action;
};

// The name goes in before the action runs, so notifies nested inside the action appear after it in
// the list.
void EFIAPI RecordCallBack(EFI_EVENT, void *context) {
  auto *notify = static_cast<Notify *>(context);
  gRan.push_back(notify->name);
  if (notify->action) notify->action();
}

class EventTest : public PlatformTest {
 protected:
  EventTest() { gRan.clear(); }
  // Uses EXPECT because ASSERT cannot return from a function that yields a value; a failed
  // creation shows up as a null event.
  EFI_EVENT Make(EFI_TPL tpl, Notify *notify) {
    EFI_EVENT event = nullptr;
    EXPECT_EQ(Bs()->CreateEvent(EVT_NOTIFY_SIGNAL, tpl, RecordCallBack, notify, &event), EFI_SUCCESS);
    return event;
  }
};

TEST_F(EventTest, PendingNotifiesRunHighestTplFirstThenInSignalOrder) {
  Notify a{"a"}, b{"b"}, c{"c"}, d{"d"};
  EFI_EVENT ea = Make(TPL_CALLBACK, &a), eb = Make(TPL_NOTIFY, &b), ec = Make(TPL_CALLBACK, &c),
            ed = Make(TPL_NOTIFY, &d);
  // No notify can run at this level, so the signals below only queue.
  EFI_TPL old = Bs()->RaiseTPL(TPL_HIGH_LEVEL);
  EXPECT_EQ(old, TPL_APPLICATION);
  for (EFI_EVENT e : {ea, eb, ec, ed}) Bs()->SignalEvent(e);
  // Signalling twice while pending queues once.
  Bs()->SignalEvent(ea);
  EXPECT_TRUE(gRan.empty());
  Bs()->RestoreTPL(old);
  // b and d have the higher TPL and go first. Within a level the order is that of signalling, and
  // the second signal of a neither adds a run nor moves it behind c.
  EXPECT_EQ(gRan, (std::vector<std::string>{"b", "d", "a", "c"}));
  EXPECT_EQ(platform.Fw().CurrentTpl(), TPL_APPLICATION);
}

TEST_F(EventTest, SignalRunsTheNotifyAtOnceOnlyFromBelowItsLevel) {
  Notify cb{"callback"}, nt{"notify"};
  EFI_EVENT callback = Make(TPL_CALLBACK, &cb), notify = Make(TPL_NOTIFY, &nt);
  Bs()->SignalEvent(callback);  // from TPL_APPLICATION: before SignalEvent returns
  EXPECT_EQ(gRan, (std::vector<std::string>{"callback"}));
  // Now equal to the callback's level, so that one waits for RestoreTPL, while the notify at
  // TPL_NOTIFY still runs inside SignalEvent.
  EFI_TPL old = Bs()->RaiseTPL(TPL_CALLBACK);
  Bs()->SignalEvent(callback);
  Bs()->SignalEvent(notify);
  EXPECT_EQ(gRan, (std::vector<std::string>{"callback", "notify"}));
  Bs()->RestoreTPL(old);
  EXPECT_EQ(gRan, (std::vector<std::string>{"callback", "notify", "callback"}));
}

TEST_F(EventTest, ANotifyIsNeverReenteredAtItsOwnLevel) {
  Notify a{"a"}, b{"b"}, n{"n"};
  EFI_EVENT ea = Make(TPL_CALLBACK, &a), eb = Make(TPL_CALLBACK, &b), en = Make(TPL_NOTIFY, &n);
  int runs = 0;
  a.action = [&] {
    EXPECT_EQ(platform.Fw().CurrentTpl(), TPL_CALLBACK);
    // Only the first run signals; without this guard a would queue itself again on every run and
    // never finish.
    if (++runs == 1) {
      Bs()->SignalEvent(ea);  // itself: waits until this run is over
      Bs()->SignalEvent(eb);  // same level: waits
      Bs()->SignalEvent(en);  // higher level: runs inside
    }
    gRan.push_back("a end");
  };
  Bs()->SignalEvent(ea);
  // n interrupts the first run of a. After "a end" the queued a comes before b because it was
  // signalled first.
  EXPECT_EQ(gRan, (std::vector<std::string>{"a", "n", "a end", "a", "a end", "b"}));
  const auto notifies = trace.OfKind("event_notify");
  ASSERT_EQ(notifies.size(), 4u);
  EXPECT_FALSE(notifies[0]->Text("notify").empty());
  // The second record belongs to n although n finishes before the first a does, so records are
  // made when a notify starts.
  EXPECT_EQ(notifies[1]->Number("tpl"), TPL_NOTIFY);
}

TEST_F(EventTest, CloseEventRemovesItsPendingNotifyAndTheHandle) {
  Notify a{"a"}, b{"b"};
  EFI_EVENT ea = Make(TPL_CALLBACK, &a), eb = Make(TPL_CALLBACK, &b);
  EFI_TPL old = Bs()->RaiseTPL(TPL_NOTIFY);
  Bs()->SignalEvent(ea);
  Bs()->SignalEvent(eb);
  EXPECT_EQ(Bs()->CloseEvent(ea), EFI_SUCCESS);
  EXPECT_EQ(platform.Fw().PendingNotifies(), 1u);
  Bs()->RestoreTPL(old);
  EXPECT_EQ(gRan, (std::vector<std::string>{"b"}));
  EXPECT_EQ(Bs()->CloseEvent(ea), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs()->SignalEvent(ea), EFI_INVALID_PARAMETER);
  // An event made after the close is another: the closed one stays unknown.
  Notify c{"c"};
  EFI_EVENT ec = Make(TPL_CALLBACK, &c);
  EXPECT_NE(ec, ea);
  EXPECT_EQ(Bs()->SignalEvent(ea), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs()->SignalEvent(ec), EFI_SUCCESS);
  EXPECT_EQ(gRan, (std::vector<std::string>{"b", "c"}));
  int local = 0;
  EXPECT_EQ(Bs()->CloseEvent(&local), EFI_INVALID_PARAMETER);
}

TEST_F(EventTest, CreateEventChecksTypeLevelAndNotifyAsUefiDoes) {
  // The notify and out flags say whether a function and a place for the handle are passed; status
  // is the expected result.
  struct Case {
    const char *what;
    UINT32 type;
    EFI_TPL tpl;
    bool notify;
    bool out;
    EFI_STATUS status;
  } cases[] = {
      {"signal at callback", EVT_NOTIFY_SIGNAL, TPL_CALLBACK, true, true, EFI_SUCCESS},
      {"signal at notify", EVT_NOTIFY_SIGNAL, TPL_NOTIFY, true, true, EFI_SUCCESS},
      {"no notify type needs nothing", 0, 0, false, true, EFI_SUCCESS},
      {"signal at application", EVT_NOTIFY_SIGNAL, TPL_APPLICATION, true, true, EFI_INVALID_PARAMETER},
      {"signal at high level", EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL, true, true, EFI_INVALID_PARAMETER},
      {"signal without function", EVT_NOTIFY_SIGNAL, TPL_CALLBACK, false, true, EFI_INVALID_PARAMETER},
      {"signal and wait", EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT, TPL_CALLBACK, true, true, EFI_INVALID_PARAMETER},
      {"unknown type bit", 0x00000004, TPL_CALLBACK, true, true, EFI_INVALID_PARAMETER},
      {"no place for the event", EVT_NOTIFY_SIGNAL, TPL_CALLBACK, true, false, EFI_INVALID_PARAMETER},
  };
  Notify n{"n"};
  for (const Case &c : cases) {
    // Starts as null so that the second check also proves a refused call left the handle
    // unwritten.
    EFI_EVENT event = nullptr;
    EXPECT_EQ(Bs()->CreateEvent(c.type, c.tpl, c.notify ? RecordCallBack : nullptr, &n, c.out ? &event : nullptr),
              c.status)
        << c.what;
    EXPECT_EQ(event != nullptr, c.status == EFI_SUCCESS && c.out) << c.what;
  }
}

// Members of one level run newest first, as OVMF dispatches Ready To Boot.
TEST_F(EventTest, SignallingOneEventOfAGroupSignalsTheWholeGroupNewestFirst) {
  const EFI_GUID group = {0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  Notify a{"a"}, b{"b"}, c{"c"}, other{"other"};
  EFI_EVENT ea = nullptr, eb = nullptr, ec = nullptr;
  ASSERT_EQ(Bs()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RecordCallBack, &a, &group, &ea), EFI_SUCCESS);
  ASSERT_EQ(Bs()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RecordCallBack, &b, &group, &eb), EFI_SUCCESS);
  // Created between b and c but outside the group, so its absence from the lists shows that only
  // members are signalled.
  Make(TPL_CALLBACK, &other);
  ASSERT_EQ(Bs()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RecordCallBack, &c, &group, &ec), EFI_SUCCESS);
  // Signalling the middle member still starts with c, so the order follows creation and not the
  // event signalled.
  Bs()->SignalEvent(eb);
  EXPECT_EQ(gRan, (std::vector<std::string>{"c", "b", "a"}));
  gRan.clear();
  platform.Fw().SignalEventGroup(group);
  EXPECT_EQ(gRan, (std::vector<std::string>{"c", "b", "a"}));
  EFI_EVENT bad = nullptr;
  // This type already stands for a group of its own, so combining it with a group GUID is refused.
  EXPECT_EQ(Bs()->CreateEventEx(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, RecordCallBack, &a, &group, &bad),
            EFI_INVALID_PARAMETER);
}

// A driver making and closing events by the thousand gets closed events'
// slots again; a group still runs newest first, wherever its events sit.
TEST_F(EventTest, EventsMadeByTheThousandStillRunTheirGroupNewestFirst) {
  const EFI_GUID group = {0x9ABCDEF0, 3, 4, {5, 6, 7, 8, 9, 10, 11, 12}};
  Notify filler{"filler"}, a{"a"}, b{"b"}, c{"c"};
  std::vector<EFI_EVENT> made;
  for (int i = 0; i < 5000; i++) made.push_back(Make(TPL_CALLBACK, &filler));
  std::mt19937 random(0x2929);
  std::vector<size_t> order(made.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = i;
  std::shuffle(order.begin(), order.end(), random);
  // Closed in a seeded order, each group member made after one more close.
  EFI_EVENT ea = nullptr, eb = nullptr, ec = nullptr;
  Notify *members[] = {&a, &b, &c};
  EFI_EVENT *handles[] = {&ea, &eb, &ec};
  for (int m = 0; m < 3; m++) {
    ASSERT_EQ(Bs()->CloseEvent(made[order[m]]), EFI_SUCCESS);
    ASSERT_EQ(Bs()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RecordCallBack, members[m], &group, handles[m]),
              EFI_SUCCESS);
  }
  EXPECT_EQ(platform.Fw().OpenEvents(), 5000u);
  platform.Fw().SignalEventGroup(group);
  EXPECT_EQ(gRan, (std::vector<std::string>{"c", "b", "a"}));
}

}  // namespace
}  // namespace dxesim::test
