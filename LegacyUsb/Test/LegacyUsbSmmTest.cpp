// The LegacyUsbSmm image on the host SMM and DXE cores: what its start
// leaves behind, the legacy request through software SMI 0x31 raised at
// port 0xB2, the choice of keyboard and mouse sinks and the hand-off stop.
#include "LegacyUsbBench.h"

#include <Hw/HwInterface.h>
#include <Protocol/UsbLegacyStop.h>

#include <dlfcn.h>

namespace {

using namespace LegacyUsbTest;

struct Image {
  Image() : Module(dlopen(LEGACY_USB_SMM_IMAGE, RTLD_NOW | RTLD_LOCAL)) {}
  ~Image()
  {
    if (Module != nullptr) {
      dlclose(Module);
    }
  }
  EFI_IMAGE_ENTRY_POINT Entry() const
  {
    return Module == nullptr ? nullptr : reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(dlsym(Module, "_ModuleEntryPoint"));
  }
  void *Module;
};

// Runs the image's entry point in SMM, as the SMM core's dispatcher does.
EFI_STATUS Start(Bench &On, const Image &Driver)
{
  EXPECT_NE(Driver.Entry(), nullptr) << dlerror();
  EFI_STATUS Status = EFI_LOAD_ERROR;
  if (Driver.Entry() != nullptr) {
    On.M.Core.RunInSmm([&] { Status = Driver.Entry()(On.Dxe.ImageHandle(), On.Dxe.SystemTable()); });
  }
  return Status;
}

class LegacyUsbSmm : public ::testing::Test {
 protected:
  EFI_STATUS StartDriver()
  {
    Driver = std::make_unique<Image>();
    return Start(B, *Driver);
  }
  UsbLegacyStopProtocol *StopProtocol()
  {
    VOID *Interface = nullptr;
    if (B.M.Smst()->SmmLocateProtocol(&gUsbLegacyStopProtocolGuid, nullptr, &Interface) != EFI_SUCCESS) {
      return nullptr;
    }
    return static_cast<UsbLegacyStopProtocol *>(Interface);
  }
  // A request block in memory the operating system owns.
  UsbApiRequest *Request(size_t Index, uint8_t Function)
  {
    auto *R = reinterpret_cast<UsbApiRequest *>(B.Usb->Scratch() + Index * 0x100);
    memset(R, 0, sizeof(*R));
    R->Function = Function;
    R->Status = 0xAA;
    return R;
  }

  Bench B;
  std::unique_ptr<Image> Driver;  // unloaded before the machine goes
};

TEST_F(LegacyUsbSmm, StartJoinsTheSharedRecordAndServesSoftwareSmi31)
{
  auto &Usb = B.AddUsbSupport({.Controllers = {{USB_HC_XHCI, 0x00A0}, {USB_HC_EHCI, 0x00E8}}});
  ASSERT_EQ(B.HandOff.Install(B.M.Smst()), EFI_SUCCESS);
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);

  // The stop protocol and the four entry points in the DXE driver's protocol.
  UsbLegacyStopProtocol *Stop = StopProtocol();
  ASSERT_NE(Stop, nullptr);
  EXPECT_NE(Stop->UsbLegacyStop, nullptr);
  UsbSupportProtocol *P = Usb.Protocol();
  EXPECT_NE(P->KbcAccessControl, nullptr);
  EXPECT_NE(P->LegacyControl, nullptr);
  EXPECT_EQ(P->LegacyStop, Stop->UsbLegacyStop);
  EXPECT_NE(P->ApiDispatch, nullptr);
  // The DXE driver's DMA range holds the shared record.
  UINT64 Base = 0, Limit = 0;
  ASSERT_EQ(P->GetReservedMemoryRange(&Base, &Limit), EFI_SUCCESS);
  EXPECT_LE(Base, reinterpret_cast<uintptr_t>(Usb.Data()));
  EXPECT_GE(Limit, reinterpret_cast<uintptr_t>(Usb.Data() + 1) - 1);

  // The DXE side's copy of the tables: 22 slots per type, ClearEndpointState
  // only on xHCI, and the class tables in their filling order.
  UsbGlobalData *D = Usb.Data();
  for (int Type = 0; Type < USB_HC_TYPE_COUNT; Type++) {
    SCOPED_TRACE(Type);
    EXPECT_NE(D->HcOps[Type].Start, nullptr);
    EXPECT_NE(D->HcOps[Type].GlobalSuspend, nullptr);
    EXPECT_EQ(D->HcOps[Type].ClearEndpointState == nullptr, Type != 3);
  }
  const uint8_t Main[] = {USB_DEVICE_HUB, USB_DEVICE_GENERIC, USB_DEVICE_HID, USB_DEVICE_MASS_STORAGE,
                          USB_DEVICE_SMART_CARD, 0, 0};
  const uint8_t Late[] = {USB_DEVICE_HID, USB_DEVICE_MASS_STORAGE, USB_DEVICE_SMART_CARD, 0, 0, 0, 0};
  for (int Index = 0; Index < USB_CLASS_DRIVER_SLOTS; Index++) {
    EXPECT_EQ(D->ClassDrivers[Index].Type, Main[Index]) << Index;
    EXPECT_EQ(D->LateClassDrivers[Index].Type, Late[Index]) << Index;
  }

  // Two cleared pages of runtime-services data below 4 GB, outside SMRAM.
  for (const UINT8 *Page : {D->SectorPage, D->SmallPage}) {
    ASSERT_NE(Page, nullptr);
    const auto At = reinterpret_cast<uintptr_t>(Page);
    EXPECT_LT(At, 0x100000000u);
    EXPECT_TRUE(At + EFI_PAGE_SIZE <= SmramBase || At >= SmramEnd);
    EXPECT_EQ(At % EFI_PAGE_SIZE, 0u);
  }
  EXPECT_EQ(B.HandOff.Registered(), 1u);

  // A request the DXE driver left in PendingRequest is served once ...
  UsbApiRequest *Pending = Request(0, 0x20);
  D->PendingRequest = Pending;
  B.RaiseSwSmi(0x31);
  EXPECT_EQ(Pending->Status, USB_API_SUCCESS);
  EXPECT_EQ(D->PendingRequest, nullptr);
  // ... and the next SMI takes the block the EBDA points at.
  UsbApiRequest *Legacy = Request(1, 0x7E);
  Pending->Status = 0xAA;
  B.SetEbdaRequest(0x9FC0, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(Legacy)));
  B.RaiseSwSmi(0x31);
  EXPECT_EQ(Legacy->Status, USB_API_UNSUPPORTED);
  EXPECT_EQ(Pending->Status, 0xAA);
  // Another software SMI value is not the driver's.
  Legacy->Status = 0xAA;
  B.RaiseSwSmi(0x32);
  EXPECT_EQ(Legacy->Status, 0xAA);
}

TEST_F(LegacyUsbSmm, WithoutTheUsbSupportProtocolNothingIsRegistered)
{
  ASSERT_EQ(B.HandOff.Install(B.M.Smst()), EFI_SUCCESS);
  B.SetXhciMode(1);
  B.PublishSmmRuntime();
  // An EBDA request pointer that would be served if the handler existed.
  auto *Block = static_cast<UsbApiRequest *>(nullptr);
  EFI_PHYSICAL_ADDRESS Page = 0xFFFFFFFF;
  ASSERT_EQ(B.Dxe.BootServices()->AllocatePages(AllocateMaxAddress, EfiBootServicesData, 1, &Page), EFI_SUCCESS);
  Block = reinterpret_cast<UsbApiRequest *>(static_cast<uintptr_t>(Page));
  memset(Block, 0, sizeof(*Block));
  Block->Function = 0x20;
  Block->Status = 0xAA;
  B.SetEbdaRequest(0x9FC0, static_cast<uint32_t>(Page));

  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  EXPECT_EQ(StopProtocol(), nullptr);
  EXPECT_EQ(B.HandOff.Registered(), 0u);
  const uint64_t Smis = B.M.Core.SmiCount();
  B.M.Clock.Advance(100'000'000);  // no keyboard service timer
  EXPECT_EQ(B.M.Core.SmiCount(), Smis);
  B.RaiseSwSmi(0x31);
  EXPECT_EQ(Block->Status, 0xAA);
}

TEST_F(LegacyUsbSmm, ARequestBlockInSmramIsNeitherReadNorWritten)
{
  auto &Usb = B.AddUsbSupport();
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  // A block owned by the test inside SMRAM, holding a request that would
  // otherwise get its status byte written.
  EFI_PHYSICAL_ADDRESS Inside = 0;
  ASSERT_EQ(B.M.Core.Smram().AllocatePages(AllocateAnyPages, 1, &Inside), EFI_SUCCESS);
  auto *Block = reinterpret_cast<UsbApiRequest *>(static_cast<uintptr_t>(Inside));
  memset(Block, 0, sizeof(*Block));
  Block->Function = 0x20;
  Block->Status = 0xAA;
  // A first SMI settles what every SMI writes to SMRAM (save state).
  B.RaiseSwSmi(0x31);
  const std::vector<uint8_t> Before = B.SmramSnapshot();

  Usb.Data()->PendingRequest = Block;
  B.RaiseSwSmi(0x31);
  B.SetEbdaRequest(0x9FC0, static_cast<uint32_t>(Inside));
  B.RaiseSwSmi(0x31);
  EXPECT_EQ(Block->Status, 0xAA);
  EXPECT_TRUE(B.SmramSnapshot() == Before) << "SMRAM changed";
}

// A shared record that reaches into SMRAM would let requests steer SMM
// writes there: the driver refuses it and leaves nothing behind.
TEST(LegacyUsbSmmStart, ASharedRecordInSmramIsRefused)
{
  // Inside, straddling the low edge, straddling the high edge.
  for (uint64_t Address : {SmramBase + 0x1000, SmramBase - 0x10, SmramEnd - 0x10}) {
    SCOPED_TRACE(Address);
    Bench Local;
    Local.AddUsbSupport();
    Local.Usb->Protocol()->GlobalData = reinterpret_cast<UsbGlobalData *>(static_cast<uintptr_t>(Address));
    ASSERT_EQ(Local.HandOff.Install(Local.M.Smst()), EFI_SUCCESS);
    Image Driver;
    EXPECT_EQ(Start(Local, Driver), EFI_SECURITY_VIOLATION);
    EXPECT_EQ(Local.Usb->Protocol()->ApiDispatch, nullptr);
    EXPECT_EQ(Local.HandOff.Registered(), 0u);
    VOID *Stop = nullptr;
    EXPECT_NE(Local.M.Smst()->SmmLocateProtocol(&gUsbLegacyStopProtocolGuid, nullptr, &Stop), EFI_SUCCESS);
  }
}

// Which sinks carry keys and mice, and what the shared flags then say.
TEST(LegacyUsbSmmStart, SinkChoiceAndItsFlags)
{
  struct Case {
    const char *What;
    uint8_t UseBuiltIn;
    bool KeyboardSink, Trap, TrapEnabled;
    uint32_t Flags;
  } Cases[] = {
      {"outside sinks, trap enabled", 0, true, true, true, USB_GLOBAL_OUTSIDE_SINKS | USB_GLOBAL_TRAP_ENABLED},
      {"outside sinks, trap disabled", 0, true, true, false, USB_GLOBAL_OUTSIDE_SINKS},
      {"outside sinks, no trap", 0, true, false, false, USB_GLOBAL_OUTSIDE_SINKS},
      {"no keyboard sink", 0, false, true, true, 0},
      {"built-in sinks asked for", 1, true, true, true, 0},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    Bench Local;
    Board::UsbStandInOptions Options;
    Options.UseBuiltInSinks = C.UseBuiltIn;
    Local.AddUsbSupport(Options);
    Local.Trap.Enabled = C.TrapEnabled;
    if (C.Trap) {
      ASSERT_EQ(Local.Trap.Install(Local.M.Smst()), EFI_SUCCESS);
    }
    if (C.KeyboardSink) {
      ASSERT_EQ(Local.KeyboardSink.Install(Local.M.Smst()), EFI_SUCCESS);
    }
    ASSERT_EQ(Local.MouseSink.Install(Local.M.Smst()), EFI_SUCCESS);
    Image Driver;
    ASSERT_EQ(Start(Local, Driver), EFI_SUCCESS);
    EXPECT_EQ(Local.Usb->Data()->Flags, C.Flags);
    // The outside sinks are not even looked at when built-in ones are asked for.
    EXPECT_EQ(Local.Trap.Queries, C.Trap && C.KeyboardSink && C.UseBuiltIn == 0 ? 1u : 0u);
  }
}

TEST_F(LegacyUsbSmm, TrapControlInstalledLaterIsFoundThroughItsNotification)
{
  auto &Usb = B.AddUsbSupport();
  ASSERT_EQ(B.KeyboardSink.Install(B.M.Smst()), EFI_SUCCESS);
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  EXPECT_EQ(Usb.Data()->Flags, uint32_t{USB_GLOBAL_OUTSIDE_SINKS});
  ASSERT_EQ(B.Trap.Install(B.M.Smst()), EFI_SUCCESS);
  EXPECT_EQ(Usb.Data()->Flags, uint32_t{USB_GLOBAL_OUTSIDE_SINKS | USB_GLOBAL_TRAP_ENABLED});
}

// The keyboard service timer runs every 16 ms only with xHCI Mode 1 and
// readable setup; the hand-off (however it is reached) removes it.
TEST(LegacyUsbSmmStart, HandOffStopRemovesTheKeyboardServiceTimer)
{
  struct Case {
    const char *What;
    uint8_t XhciMode;
    bool SmmRuntime, HandOffBeforeStart;
    uint64_t SmisIn64Ms;
  } Cases[] = {
      {"xHCI Mode 1", 1, true, true, 4},
      {"hand-off protocol installed after the start", 1, true, false, 4},
      {"xHCI Mode 2", 2, true, true, 0},
      {"no SMM runtime services", 1, false, true, 0},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    Bench Local;
    Local.AddUsbSupport();
    Local.SetXhciMode(C.XhciMode);
    if (C.SmmRuntime) {
      Local.PublishSmmRuntime();
    }
    if (C.HandOffBeforeStart) {
      ASSERT_EQ(Local.HandOff.Install(Local.M.Smst()), EFI_SUCCESS);
    }
    Image Driver;
    ASSERT_EQ(Start(Local, Driver), EFI_SUCCESS);
    if (!C.HandOffBeforeStart) {
      ASSERT_EQ(Local.HandOff.Install(Local.M.Smst()), EFI_SUCCESS);
    }
    ASSERT_EQ(Local.HandOff.Registered(), 1u);

    uint64_t Smis = Local.M.Core.SmiCount();
    Local.M.Clock.Advance(64'000'000);
    EXPECT_EQ(Local.M.Core.SmiCount() - Smis, C.SmisIn64Ms);

    Local.M.Core.RunInSmm([&] { Local.HandOff.Fire(); });
    Smis = Local.M.Core.SmiCount();
    Local.M.Clock.Advance(64'000'000);
    EXPECT_EQ(Local.M.Core.SmiCount(), Smis);
  }
}

TEST_F(LegacyUsbSmm, StopProtocolStopsTheTimerToo)
{
  B.AddUsbSupport();
  B.SetXhciMode(1);
  B.PublishSmmRuntime();
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  UsbLegacyStopProtocol *Stop = StopProtocol();
  ASSERT_NE(Stop, nullptr);
  B.M.Core.RunInSmm([&] { Stop->UsbLegacyStop(); });
  const uint64_t Smis = B.M.Core.SmiCount();
  B.M.Clock.Advance(64'000'000);
  EXPECT_EQ(B.M.Core.SmiCount(), Smis);
}

}  // namespace
