// Install, reinstall and uninstall; notifications and their re-location
// through LocateProtocol/LocateHandle; the searches.
#include "DatabaseFixture.h"

#include <cstring>

namespace Dxe::Test {
namespace {

using ProtocolDatabaseTest = DatabaseTest;

// Turns a plain number into an event value. The tests only hand it to the database and compare it
// with what was recorded, so no real event has to stand behind it and it must not be dereferenced.
EFI_EVENT FakeEvent(uintptr_t Value) { return reinterpret_cast<EFI_EVENT>(Value); }

// Follows one handle from the install that creates it to the uninstall that ends it, with the
// refused calls in between. The steps build on each other, so their order matters.
TEST_F(ProtocolDatabaseTest, InstallCreatesHandlesAndRefusesDuplicates)
{
  UINT32 A = 0, B = 0;
  EFI_HANDLE Handle = nullptr;
  // A null handle going in asks for a new one, which comes back through the same pointer.
  ASSERT_EQ(Db.InstallProtocolInterface(&Handle, &gTestBusIoGuid, EFI_NATIVE_INTERFACE, &A), EFI_SUCCESS);
  ASSERT_NE(Handle, nullptr);
  EXPECT_TRUE(Db.IsHandle(Handle));

  // The same GUID twice on one handle is refused; another GUID joins it.
  EXPECT_EQ(Db.InstallProtocolInterface(&Handle, &gTestBusIoGuid, EFI_NATIVE_INTERFACE, &B), EFI_INVALID_PARAMETER);
  // The handle parameter is both input and output, so a copy goes in. Comparing it with the
  // original afterwards shows that the second GUID joined the old handle and did not create
  // another.
  EFI_HANDLE Same = Handle;
  EXPECT_EQ(Db.InstallProtocolInterface(&Same, &gTestOtherGuid, EFI_NATIVE_INTERFACE, &B), EFI_SUCCESS);
  EXPECT_EQ(Same, Handle);

  VOID *Found = nullptr;
  EXPECT_EQ(Db.HandleProtocol(Handle, &gTestBusIoGuid, &Found), EFI_SUCCESS);
  EXPECT_EQ(Found, &A);
  // Found still holds &A from the lookup before, so the null check that follows proves that a
  // failed lookup clears its output.
  EXPECT_EQ(Db.HandleProtocol(Handle, &gTestChildIoGuid, &Found), EFI_UNSUPPORTED);
  EXPECT_EQ(Found, nullptr);

  // Bad arguments.
  EFI_HANDLE Bogus = &A;
  // Bogus is not null, so it does not ask for a new handle, and the database never issued it. It
  // has to be refused, not adopted.
  EXPECT_EQ(Db.InstallProtocolInterface(&Bogus, &gTestChildIoGuid, EFI_NATIVE_INTERFACE, &A),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Db.InstallProtocolInterface(nullptr, &gTestChildIoGuid, EFI_NATIVE_INTERFACE, &A),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Db.InstallProtocolInterface(&Same, nullptr, EFI_NATIVE_INTERFACE, &A), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Db.HandleProtocol(Bogus, &gTestBusIoGuid, &Found), EFI_INVALID_PARAMETER);

  // The handle goes away with its last interface.
  EXPECT_EQ(Db.UninstallProtocolInterface(Handle, &gTestBusIoGuid, &B), EFI_NOT_FOUND);
  // The call above named B although this GUID was installed with A, so it found nothing: GUID and
  // interface pointer must both match. This call removes the right pair, and gTestOtherGuid alone
  // keeps the handle valid.
  EXPECT_EQ(Db.UninstallProtocolInterface(Handle, &gTestBusIoGuid, &A), EFI_SUCCESS);
  EXPECT_TRUE(Db.IsHandle(Handle));
  EXPECT_EQ(Db.UninstallProtocolInterface(Handle, &gTestOtherGuid, &B), EFI_SUCCESS);
  EXPECT_FALSE(Db.IsHandle(Handle));
  EXPECT_EQ(Db.HandleCount(), 0u);
}

// Checks the rollback of the list calls: after each failure the handle, the caller's variable and
// the handle count must be what they were before.
TEST_F(ProtocolDatabaseTest, MultipleInstallIsAllOrNothing)
{
  UINT32 A = 0, B = 0;
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(Db.InstallMultipleProtocolInterfaces(&Handle, {{&gTestBusIoGuid, &A}, {&gTestOtherGuid, &B}}),
            EFI_SUCCESS);
  VOID *Found = nullptr;
  EXPECT_EQ(Db.HandleProtocol(Handle, &gTestOtherGuid, &Found), EFI_SUCCESS);

  // A duplicate in the middle of the list leaves the handle as it was.
  EFI_HANDLE Same = Handle;
  // The first pair would succeed by itself, as the handle has no gTestChildIoGuid yet. The second
  // collides with the install above, so the first must be undone, which the next lookup confirms.
  EXPECT_EQ(Db.InstallMultipleProtocolInterfaces(&Same, {{&gTestChildIoGuid, &A}, {&gTestBusIoGuid, &B}}),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Db.HandleProtocol(Handle, &gTestChildIoGuid, &Found), EFI_UNSUPPORTED);

  // A new handle that fails is not left behind, and the caller's value is
  // restored.
  EFI_HANDLE Fresh = nullptr;
  // Here the collision lies within the list: the first pair needs a new handle and the second
  // repeats its GUID. The count of 1 below is the handle from the start of the test.
  EXPECT_EQ(Db.InstallMultipleProtocolInterfaces(&Fresh, {{&gTestChildIoGuid, &A}, {&gTestChildIoGuid, &B}}),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Fresh, nullptr);
  EXPECT_EQ(Db.HandleCount(), 1u);

  // Uninstall of several: one that is not there puts the others back.
  EXPECT_EQ(Db.UninstallMultipleProtocolInterfaces(Handle, {{&gTestBusIoGuid, &A}, {&gTestOtherGuid, &A}}),
            EFI_INVALID_PARAMETER);
  // In the failed call the first pair matched, but the second named A where B was installed. The
  // bus interface must therefore be back with its old pointer, not merely some entry under that
  // GUID.
  EXPECT_EQ(Db.HandleProtocol(Handle, &gTestBusIoGuid, &Found), EFI_SUCCESS);
  EXPECT_EQ(Found, &A);
  EXPECT_EQ(Db.UninstallMultipleProtocolInterfaces(Handle, {{&gTestBusIoGuid, &A}, {&gTestOtherGuid, &B}}),
            EFI_SUCCESS);
  EXPECT_EQ(Db.HandleCount(), 0u);
}

#pragma pack(push, 1)
// A device path is a run of nodes with no gaps, each giving its own length. Packing keeps the
// compiler from padding between them: 6 + 6 + 4 = 16 bytes.
struct TwoNodePath {
  PCI_DEVICE_PATH Pci[2];
  EFI_DEVICE_PATH_PROTOCOL End;
};
// The one-node form, 6 + 4 = 10 bytes. Its node has the same layout as the first node of
// TwoNodePath, so one path can be a prefix of the other.
struct OneNodePath {
  PCI_DEVICE_PATH Pci;
  EFI_DEVICE_PATH_PROTOCOL End;
};
#pragma pack(pop)

// Takes the device first and the function second, while the structure stores the function first.
// The length bytes {6, 0} are 6, low byte first: a 4-byte header and one byte each for function
// and device.
constexpr PCI_DEVICE_PATH PciNode(UINT8 Device, UINT8 Function)
{
  return PCI_DEVICE_PATH{{HARDWARE_DEVICE_PATH, HW_PCI_DP, {6, 0}}, Function, Device};
}
// The end node is a bare header, hence the length of 4.
constexpr EFI_DEVICE_PATH_PROTOCOL EndNode() { return {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}}; }

// Checks that no two handles may carry equal device paths, and that a lookup picks the handle
// whose path is the longest prefix of the path given.
TEST_F(ProtocolDatabaseTest, DevicePathsAreUniqueAndLocatedByLongestPrefix)
{
  OneNodePath Bridge{PciNode(1, 0), EndNode()};
  // Equal bytes at another address. The refusal further down shows that paths are compared by
  // content, not by pointer.
  OneNodePath BridgeCopy = Bridge;
  TwoNodePath Device{{PciNode(1, 0), PciNode(0, 0)}, EndNode()};
  // Shares its first node with Device and differs in the second. It is never installed and serves
  // only as a path to search for.
  TwoNodePath Deeper{{PciNode(1, 0), PciNode(3, 1)}, EndNode()};
  UINT32 Io = 0;

  EFI_HANDLE BridgeHandle = nullptr;
  ASSERT_EQ(Db.InstallMultipleProtocolInterfaces(&BridgeHandle,
                                                 {{&gEfiDevicePathProtocolGuid, &Bridge}, {&gTestBusIoGuid, &Io}}),
            EFI_SUCCESS);
  // Another handle with the same path is one device twice: refused.
  EFI_HANDLE Twin = nullptr;
  EXPECT_EQ(Db.InstallMultipleProtocolInterfaces(&Twin, {{&gEfiDevicePathProtocolGuid, &BridgeCopy}}),
            EFI_ALREADY_STARTED);
  EXPECT_EQ(Twin, nullptr);
  EFI_HANDLE DeviceHandle = nullptr;
  // This path begins with the bridge's path but goes on, so it counts as a different one and is
  // accepted.
  ASSERT_EQ(Db.InstallMultipleProtocolInterfaces(&DeviceHandle, {{&gEfiDevicePathProtocolGuid, &Device}}),
            EFI_SUCCESS);

  // The deepest handle on the path wins; the remaining path is what is left.
  EFI_DEVICE_PATH_PROTOCOL *Path = &Deeper.Pci[0].Header;
  EFI_HANDLE Found = nullptr;
  // The call moves Path forward past the part that matched. The bridge's single node matches the
  // start of Deeper, while Device differs at the second node, so Path advances by one node of 6
  // bytes.
  ASSERT_EQ(Db.LocateDevicePath(&gEfiDevicePathProtocolGuid, &Path, &Found), EFI_SUCCESS);
  EXPECT_EQ(Found, BridgeHandle);
  EXPECT_EQ(reinterpret_cast<UINT8 *>(Path), reinterpret_cast<UINT8 *>(&Deeper.Pci[1]));

  Path = &Device.Pci[0].Header;
  // Now the whole path belongs to an installed handle, so only the end node remains.
  ASSERT_EQ(Db.LocateDevicePath(&gEfiDevicePathProtocolGuid, &Path, &Found), EFI_SUCCESS);
  EXPECT_EQ(Found, DeviceHandle);
  EXPECT_EQ(Path, &Device.End);

  // Restricted to handles that carry the protocol asked for.
  Path = &Device.Pci[0].Header;
  // Path is reset first because the previous call moved it to the end node. DeviceHandle matches
  // more nodes but has no gTestBusIoGuid, so the shorter match wins.
  ASSERT_EQ(Db.LocateDevicePath(&gTestBusIoGuid, &Path, &Found), EFI_SUCCESS);
  EXPECT_EQ(Found, BridgeHandle);

  OneNodePath Elsewhere{PciNode(2, 0), EndNode()};
  Path = &Elsewhere.Pci.Header;
  // The first node already differs (device 2 instead of 1), so no installed path is a prefix.
  EXPECT_EQ(Db.LocateDevicePath(&gEfiDevicePathProtocolGuid, &Path, &Found), EFI_NOT_FOUND);
  EXPECT_EQ(Db.LocateDevicePath(&gEfiDevicePathProtocolGuid, nullptr, &Found), EFI_INVALID_PARAMETER);
}

// Each registration keeps its own position among the instances of its GUID. The test moves two of
// them independently, so every expected value depends on the lookups made before it.
TEST_F(ProtocolDatabaseTest, NotificationsAndRelocationThroughTheRegistration)
{
  UINT32 First = 1, Second = 2, Third = 3, Renewed = 4;
  // Installed before anyone registers: it causes no signal but must still be handed out later.
  EFI_HANDLE Early = NewHandle(gTestBusIoGuid, &First);

  VOID *RegA = nullptr, *RegB = nullptr;
  ASSERT_EQ(Db.RegisterProtocolNotify(&gTestBusIoGuid, FakeEvent(0xA0), &RegA), EFI_SUCCESS);
  ASSERT_EQ(Db.RegisterProtocolNotify(&gTestBusIoGuid, FakeEvent(0xB0), &RegB), EFI_SUCCESS);
  EXPECT_TRUE(Signalled.empty());

  // Each install signals every registration of its GUID, in the order
  // they registered; other GUIDs signal nothing.
  EFI_HANDLE H2 = NewHandle(gTestBusIoGuid, &Second);
  NewHandle(gTestOtherGuid, &Third);
  EFI_HANDLE H3 = NewHandle(gTestBusIoGuid, &Third);
  // Two installs of the GUID times two registrations give four signals. The gTestOtherGuid install
  // between them adds none.
  EXPECT_EQ(Signalled, (std::vector<EFI_EVENT>{FakeEvent(0xA0), FakeEvent(0xB0), FakeEvent(0xA0), FakeEvent(0xB0)}));

  // A registration hands out every instance once, the earlier one first.
  VOID *Found = nullptr;
  std::vector<VOID *> Seen;
  // Each success moves RegA on by one instance. First appears although it is older than the
  // registration, and the failing call that ends the loop sets Found to null.
  while (Db.LocateProtocol(&gTestBusIoGuid, RegA, &Found) == EFI_SUCCESS) {
    Seen.push_back(Found);
  }
  EXPECT_EQ(Seen, (std::vector<VOID *>{&First, &Second, &Third}));
  EXPECT_EQ(Found, nullptr);

  // The other registration keeps its own place; LocateHandle moves it on
  // one handle at a time, and not when the buffer was too small.
  EFI_HANDLE Buffer[4] = {};
  UINTN Size = 0;
  // The size asked for is one handle although three instances are waiting, because this search
  // returns one per call.
  EXPECT_EQ(Db.LocateHandle(ByRegisterNotify, nullptr, RegB, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, sizeof(EFI_HANDLE));
  Size = sizeof(Buffer);
  ASSERT_EQ(Db.LocateHandle(ByRegisterNotify, nullptr, RegB, &Size, Buffer), EFI_SUCCESS);
  EXPECT_EQ(Size, sizeof(EFI_HANDLE));
  // RegB is still at the beginning: neither the loop over RegA nor the call that failed for lack
  // of space has moved it.
  EXPECT_EQ(Buffer[0], Early);
  // LocateProtocol and LocateHandle share the position of a registration, so this continues after
  // Early with the second instance.
  ASSERT_EQ(Db.LocateProtocol(&gTestBusIoGuid, RegB, &Found), EFI_SUCCESS);
  EXPECT_EQ(Found, &Second);

  // A reinstall signals again and the registration finds the new interface;
  // an uninstalled instance is never handed out.
  Signalled.clear();
  ASSERT_EQ(Db.ReinstallProtocolInterface(H2, &gTestBusIoGuid, &Second, &Renewed), EFI_SUCCESS);
  EXPECT_EQ(Signalled, (std::vector<EFI_EVENT>{FakeEvent(0xA0), FakeEvent(0xB0)}));
  // RegA had run out of instances. The reinstalled interface counts as a new one, so there is
  // something to find again.
  ASSERT_EQ(Db.LocateProtocol(&gTestBusIoGuid, RegA, &Found), EFI_SUCCESS);
  EXPECT_EQ(Found, &Renewed);
  // RegB has seen First and Second, so Third and Renewed are left. Removing Third must make the
  // next lookup skip to Renewed, and the one after that find nothing.
  ASSERT_EQ(Db.UninstallProtocolInterface(H3, &gTestBusIoGuid, &Third), EFI_SUCCESS);
  ASSERT_EQ(Db.LocateProtocol(&gTestBusIoGuid, RegB, &Found), EFI_SUCCESS);
  EXPECT_EQ(Found, &Renewed);
  EXPECT_EQ(Db.LocateProtocol(&gTestBusIoGuid, RegB, &Found), EFI_NOT_FOUND);

  // A closed event's registrations are dropped.
  Db.UnregisterProtocolNotify(FakeEvent(0xA0));
  Signalled.clear();
  NewHandle(gTestBusIoGuid, &Third);
  EXPECT_EQ(Signalled, (std::vector<EFI_EVENT>{FakeEvent(0xB0)}));
  // An instance was installed just above that RegA never saw, so this failure comes from the
  // dropped registration and not from a lack of instances.
  EXPECT_EQ(Db.LocateProtocol(&gTestBusIoGuid, RegA, &Found), EFI_NOT_FOUND);

  EXPECT_EQ(Db.RegisterProtocolNotify(&gTestBusIoGuid, nullptr, &RegA), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Db.RegisterProtocolNotify(nullptr, FakeEvent(1), &RegA), EFI_INVALID_PARAMETER);
}

// A listener must not hear of an interface that is taken back a moment later, so signals have to
// wait until the whole list is in.
TEST_F(ProtocolDatabaseTest, MultipleInstallSignalsOnlyOnceAllAreIn)
{
  UINT32 A = 0, B = 0;
  VOID *Reg = nullptr;
  ASSERT_EQ(Db.RegisterProtocolNotify(&gTestBusIoGuid, FakeEvent(0xC0), &Reg), EFI_SUCCESS);
  EFI_HANDLE Handle = nullptr;
  // The first pair is acceptable and the repeated GUID makes the second fail. Signalling pair by
  // pair would leave an entry in Signalled here.
  EXPECT_EQ(Db.InstallMultipleProtocolInterfaces(&Handle, {{&gTestBusIoGuid, &A}, {&gTestBusIoGuid, &B}}),
            EFI_INVALID_PARAMETER);
  EXPECT_TRUE(Signalled.empty());
  VOID *Found = nullptr;
  // The registration must not keep the withdrawn interface as a waiting instance either.
  EXPECT_EQ(Db.LocateProtocol(&gTestBusIoGuid, Reg, &Found), EFI_NOT_FOUND);
}

// Builds its own database instead of using the fixture, because it needs the callback that carries
// the details of an install.
TEST(ProtocolDatabaseNotifyTest, NotifyInstalledTellsWhatWasInstalled)
{
  // The SMM core's form: notify functions learn the protocol, interface
  // and handle of each install, and registrations go one at a time.
  struct Told {
    // One record per callback: the event given at registration, then what was installed and where.
    EFI_EVENT Key;
    EFI_GUID Guid;
    VOID *Interface;
    EFI_HANDLE Handle;
  };
  std::vector<Told> Log;
  // Only the last service is supplied and the other five are null, so the test is limited to calls
  // that work without them. The callback holds Log by reference, so Log is declared first and
  // outlives the database.
  ProtocolDatabase Db(ProtocolDatabase::Services{
      nullptr, nullptr, nullptr, nullptr, nullptr,
      [&](EFI_EVENT Key, const EFI_GUID &Guid, VOID *Interface, EFI_HANDLE Handle) {
        Log.push_back({Key, Guid, Interface, Handle});
      }});
  VOID *Reg1 = nullptr, *Reg2 = nullptr;
  ASSERT_EQ(Db.RegisterProtocolNotify(&gTestBusIoGuid, FakeEvent(1), &Reg1), EFI_SUCCESS);
  ASSERT_EQ(Db.RegisterProtocolNotify(&gTestBusIoGuid, FakeEvent(2), &Reg2), EFI_SUCCESS);
  UINT32 A = 0;
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(Db.InstallProtocolInterface(&Handle, &gTestBusIoGuid, EFI_NATIVE_INTERFACE, &A), EFI_SUCCESS);
  // One install with two registrations gives two records, in the order of registration.
  ASSERT_EQ(Log.size(), 2u);
  EXPECT_EQ(Log[0].Key, FakeEvent(1));
  EXPECT_TRUE(Log[0].Guid == gTestBusIoGuid);
  EXPECT_EQ(Log[0].Interface, &A);
  EXPECT_EQ(Log[0].Handle, Handle);

  // Removal goes by the registration value, not by the event, and a second removal finds nothing.
  // The next install is then told to event 2 only.
  ASSERT_EQ(Db.RemoveRegistration(Reg1), EFI_SUCCESS);
  EXPECT_EQ(Db.RemoveRegistration(Reg1), EFI_NOT_FOUND);
  Log.clear();
  EFI_HANDLE Second = nullptr;
  ASSERT_EQ(Db.InstallProtocolInterface(&Second, &gTestBusIoGuid, EFI_NATIVE_INTERFACE, &A), EFI_SUCCESS);
  ASSERT_EQ(Log.size(), 1u);
  EXPECT_EQ(Log[0].Key, FakeEvent(2));
  EXPECT_EQ(Log[0].Handle, Second);
}

// Runs the same searches through both forms, the caller's buffer and the pool buffer, then checks
// the per-handle GUID list and that no pool memory is left over.
TEST_F(ProtocolDatabaseTest, LocateHandleAndBuffers)
{
  UINT32 A = 0, B = 0;
  EFI_HANDLE H1 = NewHandle(gTestBusIoGuid, &A);
  EFI_HANDLE H2 = NewHandle(gTestOtherGuid, &B);
  EFI_HANDLE H3 = NewHandle(gTestBusIoGuid, &B);

  struct Case {
    const char *Name;
    EFI_LOCATE_SEARCH_TYPE Type;
    EFI_GUID *Protocol;
    EFI_STATUS Status;
    // Compared including the order; empty for the cases that fail.
    std::vector<EFI_HANDLE> Expected;
  };
  const Case Cases[] = {
      {"all handles, creation order", AllHandles, nullptr, EFI_SUCCESS, {H1, H2, H3}},
      {"by protocol, install order", ByProtocol, &gTestBusIoGuid, EFI_SUCCESS, {H1, H3}},
      {"no instance", ByProtocol, &gTestChildIoGuid, EFI_NOT_FOUND, {}},
      {"by protocol needs a GUID", ByProtocol, nullptr, EFI_INVALID_PARAMETER, {}},
      {"unknown registration", ByRegisterNotify, nullptr, EFI_INVALID_PARAMETER, {}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // Size 0 with a null buffer asks for the size needed. A search that fails must report its own
    // status here, not a short buffer.
    UINTN Size = 0;
    EFI_STATUS First = Db.LocateHandle(C.Type, C.Protocol, nullptr, &Size, nullptr);
    if (C.Status != EFI_SUCCESS) {
      EXPECT_EQ(First, C.Status);
    } else {
      // A too-small buffer is told the size it needs.
      ASSERT_EQ(First, EFI_BUFFER_TOO_SMALL);
      ASSERT_EQ(Size, C.Expected.size() * sizeof(EFI_HANDLE));
      std::vector<EFI_HANDLE> Buffer(C.Expected.size());
      // Passes the Size written by the first call, which is exactly enough: three handles for the
      // first case, two for the second.
      ASSERT_EQ(Db.LocateHandle(C.Type, C.Protocol, nullptr, &Size, Buffer.data()), EFI_SUCCESS);
      EXPECT_EQ(Buffer, C.Expected);
    }

    // Starts at a value no case expects, so that the zero checked after a failure must have been
    // written by the call.
    UINTN Count = 99;
    EFI_HANDLE *Pooled = nullptr;
    EXPECT_EQ(Db.LocateHandleBuffer(C.Type, C.Protocol, nullptr, &Count, &Pooled), C.Status);
    if (C.Status == EFI_SUCCESS) {
      ASSERT_NE(Pooled, nullptr);
      EXPECT_EQ(std::vector<EFI_HANDLE>(Pooled, Pooled + Count), C.Expected);
      // The buffer belongs to the caller. Without this the count of live pool buffers at the end
      // would not be zero.
      EXPECT_EQ(Pool.Free(Pooled), EFI_SUCCESS);
    } else {
      EXPECT_EQ(Count, 0u);
      EXPECT_EQ(Pooled, nullptr);
    }
  }
  UINTN Size = 8;
  // A null buffer is only accepted with size 0. Eight bytes are also too few for three handles, so
  // the status shows that the null pointer is reported first.
  EXPECT_EQ(Db.LocateHandle(AllHandles, nullptr, nullptr, &Size, nullptr), EFI_INVALID_PARAMETER);

  // ProtocolsPerHandle lists the GUIDs in install order in a pool buffer.
  EFI_HANDLE Same = H1;
  ASSERT_EQ(Db.InstallProtocolInterface(&Same, &gTestChildIoGuid, EFI_NATIVE_INTERFACE, &B), EFI_SUCCESS);
  EFI_GUID **Guids = nullptr;
  UINTN GuidCount = 0;
  ASSERT_EQ(Db.ProtocolsPerHandle(H1, &Guids, &GuidCount), EFI_SUCCESS);
  ASSERT_EQ(GuidCount, 2u);
  EXPECT_TRUE(*Guids[0] == gTestBusIoGuid);
  EXPECT_TRUE(*Guids[1] == gTestChildIoGuid);
  // The GUIDs outlive the interfaces they were read from.
  EFI_GUID *Kept = Guids[1];
  // Kept was copied out of the array, and it must stay readable after its interface is gone.
  // Freeing the array afterwards releases the list, not the GUIDs it points to.
  EXPECT_EQ(Db.UninstallProtocolInterface(H1, &gTestChildIoGuid, &B), EFI_SUCCESS);
  EXPECT_TRUE(*Kept == gTestChildIoGuid);
  EXPECT_EQ(Pool.Free(Guids), EFI_SUCCESS);
  EXPECT_EQ(Db.ProtocolsPerHandle(&A, &Guids, &GuidCount), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Pool.Live(), 0u);

  VOID *Found = nullptr;
  // Without a registration there is no position to advance: the first instance is returned.
  EXPECT_EQ(Db.LocateProtocol(&gTestBusIoGuid, nullptr, &Found), EFI_SUCCESS);
  EXPECT_EQ(Found, &A);
  EXPECT_EQ(Db.LocateProtocol(&gTestOtherGuid, nullptr, nullptr), EFI_INVALID_PARAMETER);
}

}  // namespace
}  // namespace Dxe::Test
