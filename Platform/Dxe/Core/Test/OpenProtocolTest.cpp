// OpenProtocol/CloseProtocol attribute rules, the records they leave, and
// uninstall/reinstall against the records.
#include "DatabaseFixture.h"

namespace Dxe::Test {
namespace {

// Checks who may open a protocol beside whom, and what each open leaves behind. Two fake drivers
// compete for one device handle. A table runs a first open, then a second one, and compares the
// status, the returned interface, the open records and whether the first driver was stopped.
// Further tests set those records against close, uninstall and reinstall, including drivers that
// refuse to stop or only claim to have stopped. The device, the child and the drivers are shared
// by all table rows, so each row closes what it opened.
constexpr UINT32 BY_HANDLE = EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL;
constexpr UINT32 GET = EFI_OPEN_PROTOCOL_GET_PROTOCOL;
constexpr UINT32 TEST = EFI_OPEN_PROTOCOL_TEST_PROTOCOL;
constexpr UINT32 CHILD = EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER;
constexpr UINT32 DRIVER = EFI_OPEN_PROTOCOL_BY_DRIVER;
constexpr UINT32 EXCLUSIVE = EFI_OPEN_PROTOCOL_EXCLUSIVE;
constexpr UINT32 NONE = 0xFFFFFFFF;  // no first open

// Who opens: the two drivers, no agent, or (as controller) the device
// itself, its child, or nothing.
enum Who { Driver1, Driver2, Nobody, Device, Child };

// Both drivers consume the same protocol with the same version, so neither has an advantage over
// the other. They are never connected here; the tests open the protocol in their name.
class OpenProtocolTest : public DatabaseTest {
 protected:
  OpenProtocolTest()
      : One(Db, Log, "One", 0x10, gTestBusIoGuid), Two(Db, Log, "Two", 0x10, gTestBusIoGuid)
  {
    Dev = NewHandle(gTestBusIoGuid, &Io);
    Kid = NewHandle(gTestChildIoGuid, &Io);
  }
  // Nobody takes the default branch and becomes a null handle, which stands for a missing agent or
  // controller.
  EFI_HANDLE Of(Who W) const
  {
    switch (W) {
      case Driver1:
        return One.Handle();
      case Driver2:
        return Two.Handle();
      case Device:
        return Dev;
      case Child:
        return Kid;
      default:
        return nullptr;
    }
  }
  // Copies the device's open records and gives the buffer back to the pool at once, so callers own
  // a plain vector and the live count can return to zero.
  std::vector<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> Records()
  {
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
    UINTN Count = 0;
    EXPECT_EQ(Db.OpenProtocolInformation(Dev, &gTestBusIoGuid, &Entries, &Count), EFI_SUCCESS);
    std::vector<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> Result(Entries, Entries + Count);
    Pool.Free(Entries);
    return Result;
  }

  // Only its address matters, as the interface pointer expected back from an open.
  UINT32 Io = 0;
  // Declared before the drivers, which keep a pointer to it.
  std::vector<std::string> Log;
  FakeDriver One;
  FakeDriver Two;
  EFI_HANDLE Dev = nullptr;
  EFI_HANDLE Kid = nullptr;
};

TEST_F(OpenProtocolTest, AttributeRules)
{
  struct Case {
    const char *Name;
    UINT32 FirstAttributes;  // opened by Driver1 on the device as controller first
    EFI_STATUS FirstStop;    // what Driver1's Stop answers
    UINT32 Attributes;
    Who Agent;
    Who Controller;
    EFI_STATUS Status;
    bool InterfaceBack;      // *Interface holds the interface afterwards
    size_t Records;
    // Zero also stands for no such record, as when the first driver was stopped or never opened
    // with the device as controller.
    UINT32 FirstCount;       // open count of the first record afterwards
    bool FirstStopped;
  };
  const EFI_STATUS OK = EFI_SUCCESS;
  const EFI_STATUS REFUSE = EFI_DEVICE_ERROR;
  // When driver|exclusive stops the driver, One's Stop closes its record and Two's takes its
  // place: one record, first count 0, stopped. If One refuses, its own record remains: one record,
  // first count 1, and still stopped is true, because Stop logs the call before it returns the
  // error.
  const Case Cases[] = {
      {"by handle, no agent: no record", NONE, OK, BY_HANDLE, Nobody, Nobody, OK, true, 0, 0, false},
      {"get with agent: recorded", NONE, OK, GET, Driver2, Device, OK, true, 1, 0, false},
      {"same get twice: counted", GET, OK, GET, Driver1, Device, OK, true, 1, 2, false},
      {"test beside get", GET, OK, TEST, Driver2, Nobody, OK, false, 2, 1, false},
      {"child controller", NONE, OK, CHILD, Driver1, Child, OK, true, 1, 0, false},
      {"child controller must be another handle", NONE, OK, CHILD, Driver1, Device, EFI_INVALID_PARAMETER, false, 0,
       0, false},
      {"by driver needs an agent", NONE, OK, DRIVER, Nobody, Device, EFI_INVALID_PARAMETER, false, 0, 0, false},
      {"by driver needs a controller", NONE, OK, DRIVER, Driver1, Nobody, EFI_INVALID_PARAMETER, false, 0, 0, false},
      {"exclusive needs an agent", NONE, OK, EXCLUSIVE, Nobody, Nobody, EFI_INVALID_PARAMETER, false, 0, 0, false},
      {"no such attribute", NONE, OK, GET | TEST, Driver1, Device, EFI_INVALID_PARAMETER, false, 0, 0, false},
      {"same driver again", DRIVER, OK, DRIVER, Driver1, Device, EFI_ALREADY_STARTED, true, 1, 1, false},
      {"second driver", DRIVER, OK, DRIVER, Driver2, Device, EFI_ACCESS_DENIED, false, 1, 1, false},
      {"get beside a driver", DRIVER, OK, GET, Driver2, Device, OK, true, 2, 1, false},
      {"child beside a driver", DRIVER, OK, CHILD, Driver1, Child, OK, true, 2, 1, false},
      {"driver|exclusive stops the driver", DRIVER, OK, DRIVER | EXCLUSIVE, Driver2, Device, OK, true, 1, 0, true},
      {"driver|exclusive, driver refuses", DRIVER, REFUSE, DRIVER | EXCLUSIVE, Driver2, Device, EFI_ACCESS_DENIED,
       false, 1, 1, true},
      {"exclusive stops the driver", DRIVER, OK, EXCLUSIVE, Driver2, Nobody, OK, true, 1, 0, true},
      {"exclusive after exclusive", EXCLUSIVE, OK, EXCLUSIVE, Driver2, Nobody, EFI_ACCESS_DENIED, false, 1, 1, false},
      {"exclusive by the same agent again", EXCLUSIVE, OK, EXCLUSIVE, Driver1, Device, EFI_ACCESS_DENIED, false, 1, 1,
       false},
      {"driver after exclusive", EXCLUSIVE, OK, DRIVER, Driver2, Device, EFI_ACCESS_DENIED, false, 1, 1, false},
      {"driver|exclusive again", DRIVER | EXCLUSIVE, OK, DRIVER | EXCLUSIVE, Driver1, Device, EFI_ALREADY_STARTED,
       true, 1, 1, false},
      {"driver after driver|exclusive", DRIVER | EXCLUSIVE, OK, DRIVER, Driver2, Device, EFI_ACCESS_DENIED, false, 1,
       1, false},
      {"get beside exclusive", DRIVER | EXCLUSIVE, OK, GET, Driver2, Device, OK, true, 2, 1, false},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // Set on every row, so a refusal from an earlier row does not carry over.
    One.StopStatus = C.FirstStop;
    Log.clear();
    VOID *Interface = nullptr;
    if (C.FirstAttributes != NONE) {
      ASSERT_EQ(Db.OpenProtocol(Dev, &gTestBusIoGuid, &Interface, One.Handle(), Dev, C.FirstAttributes),
                EFI_SUCCESS);
    }
    Interface = &Log;  // overwritten on every path but a bad parameter
    EFI_STATUS Status =
        Db.OpenProtocol(Dev, &gTestBusIoGuid, &Interface, Of(C.Agent), Of(C.Controller), C.Attributes);
    EXPECT_EQ(Status, C.Status);
    // EFI_ALREADY_STARTED still hands out the interface, while EFI_ACCESS_DENIED must leave null.
    // A test open and a bad parameter are left out of the comparison.
    if (C.Attributes != TEST && C.Status != EFI_INVALID_PARAMETER) {
      EXPECT_EQ(Interface, C.InterfaceBack ? static_cast<VOID *>(&Io) : nullptr);
    }
    auto After = Records();
    EXPECT_EQ(After.size(), C.Records);
    UINT32 FirstCount = 0;
    for (auto &R : After) {
      // Both handles must match: in the child controller row One is the agent but Kid is the
      // controller, so the first count stays 0.
      if (R.AgentHandle == One.Handle() && R.ControllerHandle == Dev) {
        FirstCount = R.OpenCount;
      }
    }
    EXPECT_EQ(FirstCount, C.FirstCount);
    // The count in the log text is 0 because the driver is asked to release the device itself and
    // has no children.
    bool Stopped = std::find(Log.begin(), Log.end(), "One.Stop(0)") != Log.end();
    EXPECT_EQ(Stopped, C.FirstStopped);

    // Close everything for the next case.
    for (auto &R : After) {
      // One close per record is enough even where the count is 2, as in the row that repeats the
      // same get.
      EXPECT_EQ(Db.CloseProtocol(Dev, &gTestBusIoGuid, R.AgentHandle, R.ControllerHandle), EFI_SUCCESS);
    }
    EXPECT_TRUE(Records().empty());
  }
  // Every buffer handed out for the record lists has come back.
  EXPECT_EQ(Pool.Live(), 0u);
}

// Uses Kid as controller for the close checks, which keeps them apart from the record that the
// test open leaves with Dev as controller.
TEST_F(OpenProtocolTest, UnknownProtocolAndCloseRules)
{
  // Starts out non-null, so the null found after the failed open proves that the call cleared it.
  VOID *Interface = &Io;
  EXPECT_EQ(Db.OpenProtocol(Dev, &gTestOtherGuid, &Interface, One.Handle(), Dev, GET), EFI_UNSUPPORTED);
  EXPECT_EQ(Interface, nullptr);
  // A missing place for the interface is an error for a get, but not for a test open, which
  // returns none.
  EXPECT_EQ(Db.OpenProtocol(Dev, &gTestBusIoGuid, nullptr, One.Handle(), Dev, GET), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Db.OpenProtocol(Dev, &gTestBusIoGuid, nullptr, One.Handle(), Dev, TEST), EFI_SUCCESS);

  // One close drops the record whatever its count.
  ASSERT_EQ(Db.OpenProtocol(Dev, &gTestBusIoGuid, &Interface, One.Handle(), Kid, GET), EFI_SUCCESS);
  ASSERT_EQ(Db.OpenProtocol(Dev, &gTestBusIoGuid, &Interface, One.Handle(), Kid, GET), EFI_SUCCESS);
  // The agent is part of the match: Two never opened this, so One's record must survive the call
  // and be there for the next line.
  EXPECT_EQ(Db.CloseProtocol(Dev, &gTestBusIoGuid, Two.Handle(), Kid), EFI_NOT_FOUND);
  EXPECT_EQ(Db.CloseProtocol(Dev, &gTestBusIoGuid, One.Handle(), Kid), EFI_SUCCESS);
  EXPECT_EQ(Db.CloseProtocol(Dev, &gTestBusIoGuid, One.Handle(), Kid), EFI_NOT_FOUND);
  // A null agent is a bad parameter, whereas a protocol the handle does not carry is merely not
  // found.
  EXPECT_EQ(Db.CloseProtocol(Dev, &gTestBusIoGuid, nullptr, Kid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Db.CloseProtocol(Dev, &gTestOtherGuid, One.Handle(), Kid), EFI_NOT_FOUND);
  EXPECT_EQ(Db.OpenProtocolInformation(Dev, &gTestOtherGuid, nullptr, nullptr), EFI_INVALID_PARAMETER);
}

// Goes through the kinds of record in turn: lookups, a driver that refuses, a driver that lets go,
// and a child.
TEST_F(OpenProtocolTest, UninstallAgainstOpenRecords)
{
  VOID *Interface = nullptr;
  // Lookups alone do not hold the interface.
  ASSERT_EQ(Db.OpenProtocol(Dev, &gTestBusIoGuid, &Interface, One.Handle(), Dev, GET), EFI_SUCCESS);
  ASSERT_EQ(Db.OpenProtocol(Dev, &gTestBusIoGuid, nullptr, Two.Handle(), Dev, TEST), EFI_SUCCESS);
  // A second device for the steps below, since Dev is about to disappear.
  EFI_HANDLE Other = NewHandle(gTestBusIoGuid, &Io);
  EXPECT_EQ(Db.UninstallProtocolInterface(Dev, &gTestBusIoGuid, &Io), EFI_SUCCESS);
  // The handle carried only this protocol, so it vanishes together with the interface.
  EXPECT_FALSE(Db.IsHandle(Dev));

  // A driver whose Stop fails keeps the interface: refused, and the driver
  // keeps managing the device.
  ASSERT_EQ(Db.OpenProtocol(Other, &gTestBusIoGuid, &Interface, One.Handle(), Other, DRIVER), EFI_SUCCESS);
  One.StopStatus = EFI_DEVICE_ERROR;
  Log.clear();
  EXPECT_EQ(Db.UninstallProtocolInterface(Other, &gTestBusIoGuid, &Io), EFI_ACCESS_DENIED);
  EXPECT_EQ(Log.front(), "One.Stop(0)");
  ASSERT_EQ(Db.HandleProtocol(Other, &gTestBusIoGuid, &Interface), EFI_SUCCESS);
  // EFI_ALREADY_STARTED shows that One's driver open is in force after the refused uninstall; a
  // lost record would have let this open succeed.
  EXPECT_EQ(Db.OpenProtocol(Other, &gTestBusIoGuid, &Interface, One.Handle(), Other, DRIVER), EFI_ALREADY_STARTED);
  // Reinstalling has to get the driver off the old interface too, so it meets the same refusal.
  // &Log serves merely as a different address for the new interface.
  EXPECT_EQ(Db.ReinstallProtocolInterface(Other, &gTestBusIoGuid, &Io, &Log), EFI_ACCESS_DENIED);

  // A driver that lets go: stopped, then the interface goes.
  One.StopStatus = EFI_SUCCESS;
  // Emptied so that the comparison below sees this uninstall alone: exactly one Stop.
  Log.clear();
  EXPECT_EQ(Db.UninstallProtocolInterface(Other, &gTestBusIoGuid, &Io), EFI_SUCCESS);
  EXPECT_EQ(Log, (std::vector<std::string>{"One.Stop(0)"}));
  EXPECT_FALSE(Db.IsHandle(Other));

  // A child's open holds the parent's interface until the child closes it.
  EFI_HANDLE Parent = NewHandle(gTestBusIoGuid, &Io);
  // One is the agent and Kid the controller, the same shape of open a bus driver makes for each
  // child.
  ASSERT_EQ(Db.OpenProtocol(Parent, &gTestBusIoGuid, &Interface, One.Handle(), Kid, CHILD), EFI_SUCCESS);
  EXPECT_EQ(Db.UninstallProtocolInterface(Parent, &gTestBusIoGuid, &Io), EFI_ACCESS_DENIED);
  ASSERT_EQ(Db.CloseProtocol(Parent, &gTestBusIoGuid, One.Handle(), Kid), EFI_SUCCESS);
  EXPECT_EQ(Db.UninstallProtocolInterface(Parent, &gTestBusIoGuid, &Io), EFI_SUCCESS);
}

// Reports success without closing anything, so the caller can learn the truth only from the open
// records.
EFI_STATUS EFIAPI ClaimStopped(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE, UINTN, EFI_HANDLE *)
{
  return EFI_SUCCESS;
}

TEST_F(OpenProtocolTest, DriverThatClaimsSuccessButKeepsItsOpenIsARefusal)
{
  // Its Stop answers success without closing: asked again it would loop.
  FakeDriver Mule(Db, Log, "Mule", 1, gTestBusIoGuid);
  // Replaced after the constructor has installed the binding; the database was given the address
  // of this structure, so the new function is the one it calls.
  Mule.Binding.Stop = &ClaimStopped;
  VOID *Interface = nullptr;
  ASSERT_EQ(Db.OpenProtocol(Dev, &gTestBusIoGuid, &Interface, Mule.Handle(), Dev, DRIVER), EFI_SUCCESS);
  // The success status alone must not count: the record is still there, so the uninstall is
  // refused.
  EXPECT_EQ(Db.UninstallProtocolInterface(Dev, &gTestBusIoGuid, &Io), EFI_ACCESS_DENIED);
  // Taking the device over by an exclusive open also depends on the stop, and has to end in the
  // same refusal.
  EXPECT_EQ(Db.OpenProtocol(Dev, &gTestBusIoGuid, &Interface, Two.Handle(), Dev, DRIVER | EXCLUSIVE),
            EFI_ACCESS_DENIED);
}

}  // namespace
}  // namespace Dxe::Test
