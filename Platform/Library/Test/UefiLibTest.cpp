// UefiLib, MemoryAllocationLib and PcdLib against the fake services: what
// each call asks of the boot and runtime services, and what it does when
// they fail.
#include <Library/MemoryAllocationLib.h>
#include <Library/PcdLib.h>
#include <Library/UefiLib.h>
#include <Guid/HobList.h>

#include <gtest/gtest.h>

#include <cstring>

#include "FakeFirmware.h"

namespace {

// Serves in turn as protocol, event name, variable vendor and table key. The tests can share it
// because each builds its own FakeFirmware.
const EFI_GUID TestGuid = {0x12345678, 0x9ABC, 0xDEF0, {1, 1, 2, 3, 5, 8, 13, 21}};

// Does nothing, because the tests check which function and context were recorded with an event,
// not what the function does.
void EFIAPI Notify(EFI_EVENT Event, VOID *Context) {}

TEST(UefiLib, ProtocolNotifyEventRegistersAndSignalsOnce)
{
  FakeFirmware Firmware;
  VOID *Registration = nullptr;
  int Context = 0;
  EFI_EVENT Event = EfiCreateProtocolNotifyEvent(const_cast<EFI_GUID *>(&TestGuid), TPL_CALLBACK, Notify, &Context,
                                                 &Registration);
  ASSERT_NE(Event, nullptr);
  auto &E = Firmware.EventOf(Event);
  EXPECT_EQ(E.Type, static_cast<UINT32>(EVT_NOTIFY_SIGNAL));
  EXPECT_EQ(E.Tpl, static_cast<EFI_TPL>(TPL_CALLBACK));
  EXPECT_EQ(E.Context, &Context);
  EXPECT_EQ(E.Signals, 1) << "signalled once for instances installed earlier";
  ASSERT_EQ(Firmware.Notifies.size(), 1u);
  EXPECT_TRUE(Firmware.Notifies[0].first == TestGuid);
  EXPECT_NE(Registration, nullptr);

  // From here the registration fails after the event has been created, which is the path where the
  // library has to clean up behind itself.
  Firmware.RegisterNotifyStatus = EFI_OUT_OF_RESOURCES;
  EFI_EVENT Failed = EfiCreateProtocolNotifyEvent(const_cast<EFI_GUID *>(&TestGuid), TPL_CALLBACK, Notify, nullptr,
                                                  &Registration);
  EXPECT_EQ(Failed, nullptr);
  EXPECT_TRUE(Firmware.Events.back().Closed) << "the event of a failed registration is closed";
  // A null GUID ends in the same null result as a failed service, so the caller cannot tell the
  // two apart.
  EXPECT_EQ(EfiCreateProtocolNotifyEvent(nullptr, TPL_CALLBACK, Notify, nullptr, &Registration), nullptr);
}

TEST(UefiLib, NamedEventsAndEventGroups)
{
  FakeFirmware Firmware;
  VOID *Registration = nullptr;
  EXPECT_EQ(EfiNamedEventListen(&TestGuid, TPL_NOTIFY, Notify, nullptr, &Registration), EFI_SUCCESS);
  EXPECT_NE(Registration, nullptr);
  // Listening does not signal the event at once, unlike EfiCreateProtocolNotifyEvent, so a name
  // signalled earlier goes unnoticed.
  EXPECT_EQ(Firmware.EventOf(Firmware.Notifies[0].second).Signals, 0);
  // The registration key is optional here, while the protocol notify call above insists on it.
  EXPECT_EQ(EfiNamedEventListen(&TestGuid, TPL_NOTIFY, Notify, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(EfiNamedEventSignal(&TestGuid), EFI_SUCCESS);
  // A named signal is a protocol installed and removed again. The fake records the pair, and the
  // empty protocol list shows that nothing stays behind.
  ASSERT_EQ(Firmware.InstalledThenRemoved.size(), 1u);
  EXPECT_TRUE(Firmware.InstalledThenRemoved[0] == TestGuid);
  EXPECT_TRUE(Firmware.Protocols.empty());

  EXPECT_EQ(EfiEventGroupSignal(&gEfiEndOfDxeEventGroupGuid), EFI_SUCCESS);
  ASSERT_EQ(Firmware.SignalledGroups.size(), 1u);
  EXPECT_TRUE(Firmware.SignalledGroups[0] == gEfiEndOfDxeEventGroupGuid);
  // Signalling a group takes a temporary member event, which is the last one created and must be
  // closed afterwards.
  EXPECT_TRUE(Firmware.Events.back().Closed);

  EFI_EVENT ReadyToBoot = nullptr, Legacy = nullptr, LegacyEx = nullptr;
  EXPECT_EQ(EfiCreateEventReadyToBoot(&ReadyToBoot), EFI_SUCCESS);
  EXPECT_TRUE(Firmware.EventOf(ReadyToBoot).Group == gEfiEventReadyToBootGuid);
  EXPECT_NE(Firmware.EventOf(ReadyToBoot).Notify, nullptr) << "a group event always has a notify function";
  EXPECT_EQ(EfiCreateEventLegacyBoot(&Legacy), EFI_SUCCESS);
  EXPECT_TRUE(Firmware.EventOf(Legacy).Group == gEfiEventLegacyBootGuid);
  // Left without a value because only its address is compared, as proof that the context pointer
  // reaches the event unchanged.
  int Context;
  EXPECT_EQ(EfiCreateEventLegacyBootEx(TPL_NOTIFY, Notify, &Context, &LegacyEx), EFI_SUCCESS);
  EXPECT_EQ(Firmware.EventOf(LegacyEx).Notify, Notify);
  EXPECT_EQ(Firmware.EventOf(LegacyEx).Context, &Context);
  EXPECT_EQ(Firmware.EventOf(LegacyEx).Tpl, static_cast<EFI_TPL>(TPL_NOTIFY));
  EXPECT_EQ(EfiCreateEventReadyToBootEx(TPL_CALLBACK, Notify, nullptr, nullptr), EFI_INVALID_PARAMETER);
}

TEST(UefiLib, ConfigurationTablesBindingsAndManagedDevices)
{
  FakeFirmware Firmware;
  int Table;
  // A different table comes first, so the lookup has to step over an entry that does not match
  // before it finds TestGuid.
  Firmware.AddConfigurationTable(gEfiHobListGuid, nullptr);
  Firmware.AddConfigurationTable(TestGuid, &Table);
  VOID *Found = nullptr;
  EXPECT_EQ(EfiGetSystemConfigurationTable(&TestGuid, &Found), EFI_SUCCESS);
  EXPECT_EQ(Found, &Table);
  // Found still points at Table from the lookup above, so the null check below proves that a
  // failed search clears the output.
  EXPECT_EQ(EfiGetSystemConfigurationTable(&gEfiGlobalVariableGuid, &Found), EFI_NOT_FOUND);
  EXPECT_EQ(Found, nullptr);

  EFI_DRIVER_BINDING_PROTOCOL Binding{};
  EXPECT_EQ(EfiLibInstallDriverBinding(Firmware.ImageHandle, &Firmware.SystemTable, &Binding, Firmware.ImageHandle),
            EFI_SUCCESS);
  EXPECT_EQ(Binding.ImageHandle, Firmware.ImageHandle);
  EXPECT_EQ(Binding.DriverBindingHandle, Firmware.ImageHandle);
  ASSERT_EQ(Firmware.Protocols.size(), 1u);
  EXPECT_EQ(Firmware.Protocols[0].Interface, &Binding);

  // Each row sets what OpenProtocol answers, and gives the status expected from the library and
  // the number of closes. Only an open that succeeded may be closed; closing after a refusal would
  // touch another owner's open.
  struct Case {
    EFI_STATUS Open, Expected;
    int Closes;
  } Cases[] = {
      {EFI_ALREADY_STARTED, EFI_SUCCESS, 0},  // this driver holds it
      {EFI_SUCCESS, EFI_UNSUPPORTED, 1},      // nobody held it; our open is undone
      {EFI_ACCESS_DENIED, EFI_UNSUPPORTED, 0},  // another driver holds it
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Open);
    Firmware.OpenByDriverStatus = C.Open;
    // The counter runs on across calls, so it is reset to make each row count its own closes
    // alone.
    Firmware.CloseCalls = 0;
    EXPECT_EQ(EfiTestManagedDevice(reinterpret_cast<EFI_HANDLE>(0x77), Firmware.ImageHandle,
                                   const_cast<EFI_GUID *>(&TestGuid)),
              C.Expected);
    EXPECT_EQ(Firmware.CloseCalls, C.Closes);
  }
}

TEST(UefiLib, GetVariable2ReadsWholeVariables)
{
  FakeFirmware Firmware;
  Firmware.SetVariable(u"Setup", TestGuid, {1, 2, 3, 4, 5}, EFI_VARIABLE_BOOTSERVICE_ACCESS);
  Firmware.SetVariable(u"Timeout", gEfiGlobalVariableGuid, {5, 0}, EFI_VARIABLE_NON_VOLATILE);

  VOID *Value = nullptr;
  UINTN Size = 0;
  UINT32 Attributes = 0;
  ASSERT_EQ(GetVariable3(u"Setup", &TestGuid, &Value, &Size, &Attributes), EFI_SUCCESS);
  EXPECT_EQ(Size, 5u);
  EXPECT_EQ(memcmp(Value, "\1\2\3\4\5", 5), 0);
  EXPECT_EQ(Attributes, static_cast<UINT32>(EFI_VARIABLE_BOOTSERVICE_ACCESS));
  // The value comes in a pool buffer that the caller owns. The check for an empty pool near the
  // end depends on both of these frees.
  FreePool(Value);
  ASSERT_EQ(GetEfiGlobalVariable2(u"Timeout", &Value, nullptr), EFI_SUCCESS);
  EXPECT_EQ(static_cast<UINT8 *>(Value)[0], 5);
  FreePool(Value);

  // Value and Size start with leftovers, so the checks after the failed read show that both
  // outputs are cleared, not merely left alone.
  Value = &Size;
  Size = 99;
  EXPECT_EQ(GetVariable2(u"Missing", &TestGuid, &Value, &Size), EFI_NOT_FOUND);
  EXPECT_EQ(Value, nullptr);
  EXPECT_EQ(Size, 0u);

  // The variable grows between the size probe and the read: the error is
  // returned and the buffer does not leak.
  Firmware.GrowVariableOnRead = 3;
  EXPECT_EQ(GetVariable2(u"Setup", &TestGuid, &Value, &Size), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Value, nullptr);
  // Zero makes the very next allocation fail, so the size probe succeeds and the buffer for the
  // value cannot be had.
  Firmware.FailAllocationIn = 0;
  EXPECT_EQ(GetVariable2(u"Setup", &TestGuid, &Value, &Size), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(Firmware.Pool.empty());
  EXPECT_EQ(GetVariable2(nullptr, &TestGuid, &Value, &Size), EFI_INVALID_PARAMETER);
}

TEST(MemoryAllocationLib, PoolByTypeZeroCopyAndReallocate)
{
  FakeFirmware Firmware;
  // Pairs each allocator with the memory type it must request and says whether its buffer must be
  // zeroed. The rows marked false make no claim about the contents.
  struct Case {
    VOID *(EFIAPI *Allocate)(UINTN);
    EFI_MEMORY_TYPE Type;
    bool Zeroed;
  } Cases[] = {
      {AllocatePool, EfiBootServicesData, false},        {AllocateRuntimePool, EfiRuntimeServicesData, false},
      {AllocateReservedPool, EfiReservedMemoryType, false}, {AllocateZeroPool, EfiBootServicesData, true},
      {AllocateRuntimeZeroPool, EfiRuntimeServicesData, true}, {AllocateReservedZeroPool, EfiReservedMemoryType, true},
  };
  for (const auto &C : Cases) {
    auto *Buffer = static_cast<UINT8 *>(C.Allocate(24));
    ASSERT_NE(Buffer, nullptr);
    EXPECT_EQ(Firmware.Pool[Buffer].second, C.Type);
    if (C.Zeroed) {
      for (int Index = 0; Index < 24; Index++) {
        EXPECT_EQ(Buffer[Index], 0);
      }
    }
    FreePool(Buffer);
  }

  const char Text[] = "copy me";
  // sizeof counts the terminator, so eight bytes are copied and the result can be compared as a
  // string.
  auto *Copy = static_cast<char *>(AllocateRuntimeCopyPool(sizeof(Text), Text));
  EXPECT_STREQ(Copy, Text);
  EXPECT_EQ(Firmware.Pool[Copy].second, EfiRuntimeServicesData);

  auto *Grown = static_cast<char *>(ReallocatePool(sizeof(Text), 16, Copy));
  ASSERT_NE(Grown, nullptr);
  EXPECT_STREQ(Grown, Text);
  EXPECT_EQ(Grown[15], 0) << "the new tail is zero";
  EXPECT_EQ(Firmware.Pool.count(Copy), 0u) << "the old buffer is freed";
  // Shrinking copies only the four bytes that fit in the new buffer. The terminator is lost, hence
  // memcmp and not a string comparison.
  auto *Shrunk = static_cast<char *>(ReallocatePool(16, 4, Grown));
  EXPECT_EQ(memcmp(Shrunk, "copy", 4), 0);
  Firmware.FailAllocationIn = 0;
  EXPECT_EQ(ReallocatePool(4, 64, Shrunk), nullptr);
  EXPECT_EQ(Firmware.Pool.count(Shrunk), 1u) << "a failed reallocation keeps the old buffer";
  FreePool(Shrunk);
  // With no old buffer the call is a plain allocation, and there is nothing to copy or free.
  auto *Fresh = static_cast<UINT8 *>(ReallocatePool(0, 8, nullptr));
  ASSERT_NE(Fresh, nullptr);
  FreePool(Fresh);

  Firmware.FailAllocationIn = 0;
  EXPECT_EQ(AllocateCopyPool(4, "abc"), nullptr);
  // Covers the whole test: each buffer above was freed either by the test or by a successful
  // reallocation, and the failed copy left none.
  EXPECT_TRUE(Firmware.Pool.empty());
}

TEST(MemoryAllocationLib, PagesAndAlignedPages)
{
  FakeFirmware Firmware;
  EXPECT_EQ(AllocatePages(0), nullptr);
  VOID *Page = AllocateReservedPages(2);
  ASSERT_NE(Page, nullptr);
  EXPECT_EQ(reinterpret_cast<UINTN>(Page) % EFI_PAGE_SIZE, 0u);
  EXPECT_EQ(Firmware.PageTypes.back(), EfiReservedMemoryType);
  FreePages(Page, 2);
  EXPECT_EQ(Firmware.FreedPages.back(), (std::pair<UINT64, UINTN>{reinterpret_cast<UINTN>(Page), 2}));

  for (UINTN Alignment : {SIZE_64KB, 2u * SIZE_64KB}) {
    SCOPED_TRACE(Alignment);
    // Forgets the pages freed earlier, so that the sum below counts only what this one aligned
    // allocation gives back.
    Firmware.FreedPages.clear();
    VOID *Aligned = AllocateAlignedRuntimePages(3, Alignment);
    ASSERT_NE(Aligned, nullptr);
    EXPECT_EQ(reinterpret_cast<UINTN>(Aligned) % Alignment, 0u);
    EXPECT_EQ(Firmware.PageTypes.back(), EfiRuntimeServicesData);
    // What was over-allocated is given back, around the aligned part.
    UINTN Returned = 0;
    for (auto &[Address, Pages] : Firmware.FreedPages) {
      Returned += Pages;
      // A returned range may touch the aligned block but not overlap it: it ends at or before the
      // block's start, or begins at or after the end of its three pages.
      bool Before = Address + EFI_PAGES_TO_SIZE(Pages) <= reinterpret_cast<UINTN>(Aligned);
      bool After = Address >= reinterpret_cast<UINTN>(Aligned) + EFI_PAGES_TO_SIZE(3);
      EXPECT_TRUE(Before || After);
    }
    // With 4 KB pages, a 64 KB alignment is 16 pages: three pages are kept and 16 go back, so 19
    // were taken. For 128 KB the figures are 32 back and 35 taken.
    EXPECT_EQ(Returned, EFI_SIZE_TO_PAGES(Alignment));
  }
  // An alignment of zero is accepted and asks for no special alignment, whereas zero pages give
  // null just as in AllocatePages.
  EXPECT_NE(AllocateAlignedPages(1, 0), nullptr);
  EXPECT_EQ(AllocateAlignedPages(0, SIZE_64KB), nullptr);
  Firmware.FailAllocationIn = 0;
  EXPECT_EQ(AllocateAlignedPages(1, SIZE_64KB), nullptr);
}

// The protocol is a table of plain function pointers without a context argument, so the functions
// are static and share one static map. The map outlives a test, so the test assigns its contents
// afresh before reading.
struct FakePcd {
  static inline std::map<UINTN, UINT64> Values;
  // Narrow getters keep the low bits of the stored value: token 5 holds 0x11223344 and reads as
  // 0x44 here. A token not yet in the map is added with the value zero.
  static UINT8 EFIAPI Get8(UINTN T) { return static_cast<UINT8>(Values[T]); }
  static UINT16 EFIAPI Get16(UINTN T) { return static_cast<UINT16>(Values[T]); }
  static UINT32 EFIAPI Get32(UINTN T) { return static_cast<UINT32>(Values[T]); }
  static UINT64 EFIAPI Get64(UINTN T) { return Values[T]; }
  static BOOLEAN EFIAPI GetBool(UINTN T) { return Values[T] != 0; }
  static UINTN EFIAPI GetSize(UINTN T) { return 8; }
  static EFI_STATUS EFIAPI Set8(UINTN T, UINT8 V) { Values[T] = V; return EFI_SUCCESS; }
  static EFI_STATUS EFIAPI Set32(UINTN T, UINT32 V) { Values[T] = V; return EFI_SUCCESS; }
  // Checks the size alone and stores nothing. A request above eight bytes fails and writes the
  // limit back through Size, so 12 comes back as 8.
  static EFI_STATUS EFIAPI SetPtr(UINTN T, UINTN *Size, VOID *Buffer)
  {
    if (*Size > 8) {
      *Size = 8;
      return EFI_INVALID_PARAMETER;
    }
    return EFI_SUCCESS;
  }
};

TEST(PcdLib, LocatesTheProtocolLazily)
{
  FakeFirmware Firmware;
  // Without the protocol a read gives zero while a set reports an error. Each of the two calls
  // searches once, which accounts for the count of two.
  EXPECT_EQ(PcdGet32(5), 0u);
  EXPECT_EQ(PcdSet8S(5, 1), EFI_NOT_FOUND);
  EXPECT_EQ(Firmware.LocateCalls, 2) << "looked up again while absent";

  // Members not assigned below stay null, so the test may only use PCD calls that end in one of
  // these functions.
  PCD_PROTOCOL Pcd{};
  Pcd.Get8 = FakePcd::Get8;
  Pcd.Get16 = FakePcd::Get16;
  Pcd.Get32 = FakePcd::Get32;
  Pcd.Get64 = FakePcd::Get64;
  Pcd.GetBool = FakePcd::GetBool;
  Pcd.GetSize = FakePcd::GetSize;
  Pcd.Set8 = FakePcd::Set8;
  Pcd.Set32 = FakePcd::Set32;
  Pcd.SetPtr = FakePcd::SetPtr;
  Firmware.AddProtocol(nullptr, gPcdProtocolGuid, &Pcd);
  FakePcd::Values = {{5, 0x11223344}, {6, 1}};
  EXPECT_EQ(PcdGet32(5), 0x11223344u);
  EXPECT_EQ(PcdGet8(5), 0x44);
  EXPECT_TRUE(PcdGetBool(6));
  EXPECT_EQ(PcdSet32S(7, 0xCAFE), EFI_SUCCESS);
  EXPECT_EQ(PcdGet64(7), 0xCAFEu);
  // Taken after the protocol has been found, so that any further lookup by the next call would
  // show as a difference.
  int Locates = Firmware.LocateCalls;
  EXPECT_EQ(PcdGetSize(7), 8u);
  EXPECT_EQ(Firmware.LocateCalls, Locates) << "found once, kept";
  UINTN Size = 12;
  EXPECT_EQ(PcdSetPtrS(8, &Size, "twelve bytes"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Size, 8u);
  // The fake reads through Size without a check, so a null size has to be turned away by the
  // library before it reaches the protocol.
  EXPECT_EQ(LibPcdSetPtrS(8, nullptr, "x"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(FixedPcdGet64(PCI_EXPRESS_BASE_ADDRESS), 0x80000000ULL);
  EXPECT_EQ(FixedPcdGet16(ACPI_PM_BASE), 0x400);
}

}  // namespace
