// ConnectController/DisconnectController with a bus driver that makes child
// handles, a driver for the children and a driver that supports nothing.
#include "DatabaseFixture.h"

#include <Protocol/BusSpecificDriverOverride.h>

namespace Dxe::Test {
namespace {

using Log = std::vector<std::string>;

class DriverModelTest : public DatabaseTest {
 protected:
  DriverModelTest()
      : Bus(Db, Events, "Bus", 0x10, gTestBusIoGuid),
        Leaf(Db, Events, "Leaf", 0x20, gTestChildIoGuid),
        Rival(Db, Events, "Rival", 0x30, gTestOtherGuid)
  {
    Bus.Produces = &gTestChildIoGuid;
    Bus.ChildCount = 2;
    Root = NewHandle(gTestBusIoGuid, &Io);
  }

  UINT32 Io = 0;
  Log Events;
  FakeDriver Bus;
  FakeDriver Leaf;
  FakeDriver Rival;
  EFI_HANDLE Root = nullptr;
};

TEST_F(DriverModelTest, DriversAreTriedByDescendingVersion)
{
  EFI_DEVICE_PATH_PROTOCOL Remaining{HARDWARE_DEVICE_PATH, HW_PCI_DP, {6, 0}};
  ASSERT_EQ(Db.ConnectController(Root, nullptr, &Remaining, FALSE), EFI_SUCCESS);
  // After a start the scan begins again without the driver that started.
  EXPECT_EQ(Events, (Log{"Rival.Supported", "Leaf.Supported", "Bus.Supported", "Bus.Start", "Rival.Supported",
                         "Leaf.Supported"}));
  ASSERT_EQ(Bus.Remaining.size(), 1u);
  EXPECT_EQ(Bus.Remaining[0], &Remaining);
  ASSERT_EQ(Bus.Children.size(), 2u);
  // Not recursive: nothing ran on the children.
  EXPECT_TRUE(Leaf.Remaining.empty());

  // Connecting again starts nothing new.
  Events.clear();
  EXPECT_EQ(Db.ConnectController(Root, nullptr, nullptr, FALSE), EFI_NOT_FOUND);
  EXPECT_EQ(std::count(Events.begin(), Events.end(), "Bus.Start"), 0);
}

TEST_F(DriverModelTest, DriverInstalledDuringStartIsTriedOnTheSameController)
{
  // A start that brings in another driver (an option-ROM image, say): the
  // connect begins again so the newcomer gets its chance.
  Bus.ChildCount = 0;
  UINT32 Other = 0;
  EFI_HANDLE Same = Root;
  ASSERT_EQ(Db.InstallProtocolInterface(&Same, &gTestOtherGuid, EFI_NATIVE_INTERFACE, &Other), EFI_SUCCESS);
  Rival.Consumes = &gTestChildIoGuid;  // out of the way
  std::unique_ptr<FakeDriver> Late;
  Bus.OnStart = [&] { Late = std::make_unique<FakeDriver>(Db, Events, "Late", 0x05, gTestOtherGuid); };
  ASSERT_EQ(Db.ConnectController(Root, nullptr, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(std::count(Events.begin(), Events.end(), "Bus.Start"), 1);
  EXPECT_EQ(std::count(Events.begin(), Events.end(), "Late.Start"), 1);
}

TEST_F(DriverModelTest, NamedDriversComeFirst)
{
  Bus.ChildCount = 0;
  EFI_HANDLE Order[] = {Bus.Handle(), nullptr};
  ASSERT_EQ(Db.ConnectController(Root, Order, nullptr, FALSE), EFI_SUCCESS);
  ASSERT_GE(Events.size(), 2u);
  EXPECT_EQ(Events[0], "Bus.Supported");
  EXPECT_EQ(Events[1], "Bus.Start");
}

// A bus driver's override naming the images in Names, in order; with
// Endless it never reports the end of its list.
struct Override {
  EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_PROTOCOL Protocol;  // first: This casts back
  std::vector<EFI_HANDLE> Names;
  bool Endless = false;
  int Calls = 0;

  static EFI_STATUS EFIAPI GetDriver(EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_PROTOCOL *This, EFI_HANDLE *Image)
  {
    auto *O = reinterpret_cast<Override *>(This);
    O->Calls++;
    if (O->Endless) {
      *Image = O->Names.front();
      return EFI_SUCCESS;
    }
    auto It = *Image == nullptr ? O->Names.begin() : std::find(O->Names.begin(), O->Names.end(), *Image) + 1;
    if (It >= O->Names.end()) {
      return EFI_NOT_FOUND;
    }
    *Image = *It;
    return EFI_SUCCESS;
  }
};

TEST_F(DriverModelTest, BusOverridePrefersTheDriversItNames)
{
  Bus.ChildCount = 0;
  FakeDriver Low(Db, Events, "Low", 0x01, gTestBusIoGuid);
  for (bool Endless : {false, true}) {
    SCOPED_TRACE(Endless ? "endless list" : "list with an end");
    Override Named{{&Override::GetDriver}, {Low.Handle()}, Endless};
    EFI_HANDLE Handle = Root;
    ASSERT_EQ(Db.InstallProtocolInterface(&Handle, &gEfiBusSpecificDriverOverrideProtocolGuid, EFI_NATIVE_INTERFACE,
                                          &Named),
              EFI_SUCCESS);
    Events.clear();
    ASSERT_EQ(Db.ConnectController(Root, nullptr, nullptr, FALSE), EFI_SUCCESS);
    ASSERT_GE(Events.size(), 2u);
    EXPECT_EQ(Events[0], "Low.Supported");
    EXPECT_EQ(Events[1], "Low.Start");
    EXPECT_EQ(std::count(Events.begin(), Events.end(), "Bus.Start"), 0);
    EXPECT_LE(Named.Calls, 16);
    ASSERT_EQ(Db.DisconnectController(Root, nullptr, nullptr), EFI_SUCCESS);
    ASSERT_EQ(Db.UninstallProtocolInterface(Root, &gEfiBusSpecificDriverOverrideProtocolGuid, &Named), EFI_SUCCESS);
  }
}

TEST_F(DriverModelTest, RecursiveConnectReachesTheChildren)
{
  ASSERT_EQ(Db.ConnectController(Root, nullptr, nullptr, TRUE), EFI_SUCCESS);
  ASSERT_EQ(Bus.Children.size(), 2u);
  EXPECT_EQ(std::count(Events.begin(), Events.end(), "Leaf.Start"), 2);
  for (EFI_HANDLE Child : Bus.Children) {
    VOID *Interface = nullptr;
    EXPECT_EQ(Db.OpenProtocol(Child, &gTestChildIoGuid, &Interface, Leaf.Handle(), Child,
                              EFI_OPEN_PROTOCOL_BY_DRIVER),
              EFI_ALREADY_STARTED);
  }

  // An end node as remaining path: the controller alone, no recursion.
  EFI_HANDLE Lone = NewHandle(gTestBusIoGuid, &Io);
  Bus.ChildCount = 1;
  EFI_DEVICE_PATH_PROTOCOL End{END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};
  Events.clear();
  ASSERT_EQ(Db.ConnectController(Lone, nullptr, &End, TRUE), EFI_SUCCESS);
  EXPECT_EQ(std::count(Events.begin(), Events.end(), "Leaf.Start"), 0);

  // No driver for a handle: not found, unless an end node asked for none.
  EFI_HANDLE Orphan = NewHandle(gTestOtherGuid, &Io);
  Rival.Consumes = &gTestChildIoGuid;  // now nobody takes gTestOtherGuid
  EXPECT_EQ(Db.ConnectController(Orphan, nullptr, nullptr, TRUE), EFI_NOT_FOUND);
  EXPECT_EQ(Db.ConnectController(Orphan, nullptr, &End, TRUE), EFI_SUCCESS);
  EXPECT_EQ(Db.ConnectController(&Io, nullptr, nullptr, TRUE), EFI_INVALID_PARAMETER);
}

TEST_F(DriverModelTest, DisconnectStopsChildrenBeforeTheController)
{
  ASSERT_EQ(Db.ConnectController(Root, nullptr, nullptr, TRUE), EFI_SUCCESS);
  std::vector<EFI_HANDLE> Children = Bus.Children;
  Events.clear();
  ASSERT_EQ(Db.DisconnectController(Root, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Events, (Log{"Bus.Stop(2)", "Leaf.Stop(0)", "Leaf.Stop(0)", "Bus.Stop(0)"}));
  for (EFI_HANDLE Child : Children) {
    EXPECT_FALSE(Db.IsHandle(Child));
  }
  // Nobody manages it any more: still success.
  EXPECT_EQ(Db.DisconnectController(Root, nullptr, nullptr), EFI_SUCCESS);
}

TEST_F(DriverModelTest, DisconnectOneChildAtATime)
{
  ASSERT_EQ(Db.ConnectController(Root, nullptr, nullptr, FALSE), EFI_SUCCESS);
  EFI_HANDLE First = Bus.Children[0];
  EFI_HANDLE Second = Bus.Children[1];
  Events.clear();
  ASSERT_EQ(Db.DisconnectController(Root, Bus.Handle(), First), EFI_SUCCESS);
  // Another child is left: the bus keeps running.
  EXPECT_EQ(Events, (Log{"Bus.Stop(1)"}));
  Events.clear();
  ASSERT_EQ(Db.DisconnectController(Root, Bus.Handle(), Second), EFI_SUCCESS);
  EXPECT_EQ(Events, (Log{"Bus.Stop(1)", "Bus.Stop(0)"}));
  EXPECT_EQ(Db.DisconnectController(Root, Bus.Handle(), &Io), EFI_INVALID_PARAMETER);
}

TEST_F(DriverModelTest, UninstallUnderARunningBus)
{
  ASSERT_EQ(Db.ConnectController(Root, nullptr, nullptr, TRUE), EFI_SUCCESS);

  // A child driver that will not stop keeps its child, so the bus cannot
  // stop and the controller's interface stays.
  Leaf.StopStatus = EFI_DEVICE_ERROR;
  EXPECT_EQ(Db.UninstallProtocolInterface(Root, &gTestBusIoGuid, &Io), EFI_ACCESS_DENIED);
  VOID *Interface = nullptr;
  EXPECT_EQ(Db.HandleProtocol(Root, &gTestBusIoGuid, &Interface), EFI_SUCCESS);

  // Once it lets go, everything below comes down and the interface goes.
  Leaf.StopStatus = EFI_SUCCESS;
  EXPECT_EQ(Db.UninstallProtocolInterface(Root, &gTestBusIoGuid, &Io), EFI_SUCCESS);
  EXPECT_FALSE(Db.IsHandle(Root));
  for (EFI_HANDLE Child : Bus.Children) {
    EXPECT_FALSE(Db.IsHandle(Child));
  }
}

}  // namespace
}  // namespace Dxe::Test
