// The driver's code linked into the test: the request-block checks of the
// software-SMI handler, the unit pool, the skip list, the PM-timer delay
// and the other core services, on a started driver whose shared record and
// state the test can reach directly.
#include "LegacyUsbCoreFixture.h"

namespace {

using namespace LegacyUsbTest;

// ---- The request block ----

TEST_F(LegacyUsbCore, RequestBlocksTouchingSmramAreRefusedUntouched)
{
  Start();
  // The first SMRAM page is the test's, so a block may straddle into it.
  EFI_PHYSICAL_ADDRESS Low = SmramBase;
  ASSERT_EQ(B.M.Core.Smram().AllocatePages(AllocateAddress, 1, &Low), EFI_SUCCESS);
  EFI_PHYSICAL_ADDRESS Inside = 0;
  ASSERT_EQ(B.M.Core.Smram().AllocatePages(AllocateAnyPages, 1, &Inside), EFI_SUCCESS);
  const uint64_t Outside = reinterpret_cast<uintptr_t>(Usb->Scratch());

  enum Via { Pending, Ebda };
  struct Case {
    const char *What;
    Via From;
    uint64_t Address;
    EFI_STATUS Expected;
  } Cases[] = {
      {"inside, pending", Pending, Inside + 0x100, EFI_ACCESS_DENIED},
      {"inside, EBDA", Ebda, Inside + 0x100, EFI_ACCESS_DENIED},
      {"straddling the low edge, pending", Pending, SmramBase - 0x10, EFI_ACCESS_DENIED},
      {"straddling the low edge, EBDA", Ebda, SmramBase - 0x10, EFI_ACCESS_DENIED},
      {"straddling the high edge, pending", Pending, SmramEnd - 0x10, EFI_ACCESS_DENIED},
      {"straddling the high edge, EBDA", Ebda, SmramEnd - 0x10, EFI_ACCESS_DENIED},
      {"wrapping past the top, pending", Pending, 0xFFFFFFFFFFFFFFF0ull, EFI_ACCESS_DENIED},
      {"no block at all", Pending, 0, EFI_OUT_OF_RESOURCES},
      {"outside SMRAM, pending", Pending, Outside, EFI_SUCCESS},
      {"outside SMRAM, EBDA", Ebda, Outside + 0x40, EFI_SUCCESS},
      {"just below SMRAM, EBDA", Ebda, SmramBase - sizeof(UsbApiRequest), EFI_SUCCESS},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    const bool Mapped = C.Address != 0 && C.Address < SmramEnd + 0x1000;
    if (Mapped) {
      auto *Block = reinterpret_cast<UsbApiRequest *>(static_cast<uintptr_t>(C.Address));
      memset(Block, 0, sizeof(*Block));
      Block->Function = 0x20;
      Block->Status = 0xAA;
    }
    Data->PendingRequest = nullptr;
    B.SetEbdaRequest(0x9FC0, 0);
    if (C.From == Pending) {
      Data->PendingRequest = reinterpret_cast<UsbApiRequest *>(static_cast<uintptr_t>(C.Address));
    } else {
      B.SetEbdaRequest(0x9FC0, static_cast<uint32_t>(C.Address));
    }
    const std::vector<uint8_t> Before = B.SmramSnapshot();
    EXPECT_EQ(ServeSwSmi(), C.Expected);
    EXPECT_TRUE(B.SmramSnapshot() == Before) << "SMRAM changed";
    EXPECT_EQ(Data->PendingRequest, nullptr);  // taken once, whatever it held
    if (Mapped) {
      const auto *Block = reinterpret_cast<const UsbApiRequest *>(static_cast<uintptr_t>(C.Address));
      EXPECT_EQ(Block->Status, C.Expected == EFI_SUCCESS ? USB_API_SUCCESS : 0xAA);
    }
  }
}

TEST_F(LegacyUsbCore, AnEbdaSegmentPastTheFirstMegabyteIsNotRead)
{
  Start();
  // Segment 0xFFF0: the pointer's place would be past 1 MiB.
  uint16_t Segment = 0xFFF0;
  B.M.Memory->WriteLegacy(0x40E, &Segment, sizeof(Segment));
  EXPECT_EQ(ServeSwSmi(), EFI_OUT_OF_RESOURCES);
}

// ---- Function tables ----

UINT16 EFIAPI ForbiddenControlTransfer(HcRecord *, UsbDeviceRecord *, UINT16, UINT16, UINT16, VOID *, UINT16)
{
  ADD_FAILURE() << "SMM code called through the shared record's table";
  return 0;
}

struct ControlCall {
  UINT16 Request, Index, Value, Length, Timeout;
  VOID *Buffer;
};
ControlCall gLastControl;
UINT16 gControlMoves = 0;
UINT16 EFIAPI FakeControlTransfer(HcRecord *, UsbDeviceRecord *, UINT16 Request, UINT16 Index, UINT16 Value,
                                  VOID *Buffer, UINT16 Length)
{
  gLastControl = {Request, Index, Value, Length, gUsb.UsbData->TransferTimeout, Buffer};
  return gControlMoves;
}

TEST_F(LegacyUsbCore, ControlRequestUsesTheSmramTableAndItsOwnTimeout)
{
  Start({.Controllers = {{USB_HC_EHCI, 0x00E8}}, .TransferTimeout = 1500});
  HcRecord *Hc = Usb->Controller(0);
  gUsb.HcOps[2].ControlTransfer = FakeControlTransfer;
  Data->HcOps[2].ControlTransfer = ForbiddenControlTransfer;  // what the OS could plant
  UsbDeviceRecord *Device = &Data->Devices[1];
  UINT8 Buffer[18];

  struct Case {
    const char *What;
    UINT64 Setup;
    UINT16 Moves;
    UINT8 Result;
  } Cases[] = {
      {"GET_DESCRIPTOR, 18 bytes moved", 0x0012'0000'0100'0680ull, 18, USB_OP_SUCCESS},
      {"GET_DESCRIPTOR, nothing moved", 0x0012'0000'0100'0680ull, 0, USB_OP_FAILURE},
      {"SET_ADDRESS has no data stage", 0x0000'0000'0005'0500ull, 0, USB_OP_SUCCESS},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    gControlMoves = C.Moves;
    EXPECT_EQ(UsbControlRequest(Hc, Device, C.Setup, 100, Buffer), C.Result);
    EXPECT_EQ(gLastControl.Request, static_cast<UINT16>(C.Setup));
    EXPECT_EQ(gLastControl.Value, static_cast<UINT16>(C.Setup >> 16));
    EXPECT_EQ(gLastControl.Index, static_cast<UINT16>(C.Setup >> 32));
    EXPECT_EQ(gLastControl.Length, static_cast<UINT16>(C.Setup >> 48));
    EXPECT_EQ(gLastControl.Timeout, 100);
    EXPECT_EQ(Data->TransferTimeout, 1500);  // restored
  }
  // A record whose type code names no table is not served.
  Hc->Type = 0x50;
  EXPECT_EQ(UsbControlRequest(Hc, Device, 0x0012'0000'0100'0680ull, 100, Buffer), USB_OP_FAILURE);
}

TEST_F(LegacyUsbCore, TransferTimeoutZeroIsBounded)
{
  Start();
  Data->TransferTimeout = 0;
  EXPECT_EQ(UsbTransferTimeoutMs(), uint32_t{USB_UNBOUNDED_TRANSFER_LIMIT_MS});
  Data->TransferTimeout = 250;
  EXPECT_EQ(UsbTransferTimeoutMs(), 250u);
}

unsigned gStops = 0;
UINT8 EFIAPI CountingStop(HcRecord *Hc)
{
  gStops++;
  Hc->Flags &= ~HC_FLAG_RUNNING;
  return USB_OP_SUCCESS;
}

TEST_F(LegacyUsbCore, ControllerWalksStayInsideTheListAndOutsideSmram)
{
  const uint32_t Running = HC_FLAG_RUNNING;
  Start({.Controllers = {{USB_HC_XHCI, 0x00A0, 4, Running}, {USB_HC_EHCI, 0x00E8, 6, Running},
                         {USB_HC_XHCI, 0x0100, 4, 0}}});
  for (HcDriverOps &Ops : gUsb.HcOps) {
    Ops.Stop = CountingStop;
  }
  gStops = 0;
  StopControllersOfType(USB_HC_XHCI);
  EXPECT_EQ(gStops, 1u);  // only the running one

  // Controller numbers stay below 0x80 whatever the count says.
  Data->ControllerCount = 200;
  EXPECT_EQ(UsbControllerSlots(), size_t{USB_MAX_CONTROLLERS});

  // Null entries past the list, an entry pointing into SMRAM and an unknown
  // type: none of them is called.
  auto **List = reinterpret_cast<HcRecord **>(Usb->Scratch());
  memset(List, 0, 8 * sizeof(*List));
  for (size_t Index = 0; Index < 3; Index++) {
    List[Index] = Usb->Controller(Index);
  }
  Data->Controllers = List;
  Data->ControllerCount = 8;
  Usb->Controller(0)->Flags = Running;
  Usb->Controller(2)->Flags = Running;
  Usb->Controller(2)->Type = 0x50;
  EFI_PHYSICAL_ADDRESS InSmram = 0;
  ASSERT_EQ(B.M.Core.Smram().AllocatePages(AllocateAnyPages, 1, &InSmram), EFI_SUCCESS);
  Data->Controllers[1] = reinterpret_cast<HcRecord *>(static_cast<uintptr_t>(InSmram));
  gStops = 0;
  StopControllersOfType(USB_HC_XHCI);
  StopControllersOfType(USB_HC_EHCI);
  EXPECT_EQ(gStops, 1u);

  // A list that itself lies in SMRAM is not walked.
  Usb->Controller(0)->Flags = Running;
  Data->Controllers = reinterpret_cast<HcRecord **>(static_cast<uintptr_t>(InSmram));
  gStops = 0;
  StopControllersOfType(USB_HC_XHCI);
  EXPECT_EQ(gStops, 0u);
}

TEST_F(LegacyUsbCore, HandOffStopRemovesThePollTimerAndStopsPolledControllers)
{
  Start({.Controllers = {{USB_HC_UHCI, 0x00D0, 2, HC_FLAG_RUNNING | HC_FLAG_POLLED},
                         {USB_HC_OHCI, 0x00D8, 2, HC_FLAG_RUNNING}}});
  for (HcDriverOps &Ops : gUsb.HcOps) {
    Ops.Stop = CountingStop;
  }
  EFI_STATUS Status = EFI_NOT_STARTED;
  B.M.Core.RunInSmm([&] { Status = ArmPollTimer(); });
  ASSERT_EQ(Status, EFI_SUCCESS);
  ASSERT_NE(gUsb.PollTimerHandle, nullptr);
  EFI_HANDLE First = gUsb.PollTimerHandle;
  B.M.Core.RunInSmm([&] { Status = ArmPollTimer(); });  // a second polled controller
  EXPECT_EQ(Status, EFI_SUCCESS);
  EXPECT_EQ(gUsb.PollTimerHandle, First);

  uint64_t Smis = B.M.Core.SmiCount();
  B.M.Clock.Advance(48'000'000);
  EXPECT_EQ(B.M.Core.SmiCount() - Smis, 3u);

  // The OHCI controller has a USB SMI: it stays running.
  Usb->Controller(1)->UsbSmiHandle = reinterpret_cast<EFI_HANDLE>(1);
  gStops = 0;
  B.M.Core.RunInSmm([] { UsbLegacyStop(); });
  EXPECT_EQ(gUsb.PollTimerHandle, nullptr);
  EXPECT_EQ(gStops, 1u);
  EXPECT_EQ(Usb->Controller(0)->Flags & HC_FLAG_RUNNING, 0u);
  EXPECT_NE(Usb->Controller(1)->Flags & HC_FLAG_RUNNING, 0u);
  Smis = B.M.Core.SmiCount();
  B.M.Clock.Advance(48'000'000);
  EXPECT_EQ(B.M.Core.SmiCount(), Smis);
  // Armed once: a later start does not bring the timer back.
  B.M.Core.RunInSmm([&] { Status = ArmPollTimer(); });
  EXPECT_EQ(gUsb.PollTimerHandle, nullptr);
}

// ---- The unit pool ----

class Pool : public LegacyUsbCore {
 protected:
  void SetUp() override { Start(); }
  UINT8 *Base() { return Data->PoolBase; }
  UINT32 FreeUnits()
  {
    UINT32 Free = 0;
    for (UINT32 Unit = 0; Unit < Board::UsbSupportStandIn::PoolUnits; Unit++) {
      Free += (Data->PoolBitmap[Unit >> 5] >> (Unit & 31)) & 1;
    }
    return Free;
  }
  // Marks units [First, First + Count) used.
  void Take(UINT32 First, UINT32 Count)
  {
    for (UINT32 Unit = First; Unit < First + Count; Unit++) {
      Data->PoolBitmap[Unit >> 5] &= ~(1u << (Unit & 31));
    }
  }
};

TEST_F(Pool, UnitsAreTakenAndFreedInPairs)
{
  UINT8 *A = static_cast<UINT8 *>(UsbMemAlloc(1));
  UINT8 *C = static_cast<UINT8 *>(UsbMemAlloc(3));
  ASSERT_EQ(A, Base());
  ASSERT_EQ(C, Base() + 2 * 32);  // one unit took two
  EXPECT_EQ(FreeUnits(), 1024u - 6);
  memset(C, 0x5A, 4 * 32);
  EXPECT_EQ(UsbMemFree(C, 3), USB_OP_SUCCESS);  // three units free four
  EXPECT_EQ(FreeUnits(), 1024u - 2);
  for (int Byte = 0; Byte < 4 * 32; Byte++) {
    ASSERT_EQ(C[Byte], 0) << Byte;  // cleared when freed
  }
  EXPECT_EQ(UsbMemAlloc(0), nullptr);
}

TEST_F(Pool, SmallRequestsStayInsideABlockLargeOnesMayCross)
{
  // 128 units per block; the first half of block 0 is taken.
  Take(0, 64);
  // 128 units (4 KB): not units 64-191 across the block edge, but block 1.
  EXPECT_EQ(UsbMemAlloc(128), Base() + 128 * 32);
  // 130 units may run on from block 2 into block 3.
  EXPECT_EQ(UsbMemAlloc(130), Base() + 256 * 32);
  // The free tail of block 0 still serves a small request.
  EXPECT_EQ(UsbMemAlloc(64), Base() + 64 * 32);
  // Nothing of 1,024 units is left.
  EXPECT_EQ(UsbMemAlloc(1024), nullptr);
}

TEST_F(Pool, FreesOutsideThePoolChangeNothing)
{
  std::vector<UINT32> Bitmap(Data->PoolBitmap, Data->PoolBitmap + 32);
  struct Case {
    const char *What;
    UINT8 *Pointer;
    UINT16 Units;
  } Cases[] = {
      {"null", nullptr, 2},
      {"below the pool", Base() - 32, 2},
      {"past the free window", Base() + 0x8040, 2},
      {"unit 1024", Base() + 1024 * 32, 2},
      {"a run past the pool's end", Base() + 1022 * 32, 4},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    EXPECT_EQ(UsbMemFree(C.Pointer, C.Units), USB_OP_FAILURE);
    EXPECT_EQ(std::vector<UINT32>(Data->PoolBitmap, Data->PoolBitmap + 32), Bitmap);
  }
}

TEST_F(Pool, APoolDescribedIntoSmramIsNotUsed)
{
  EFI_PHYSICAL_ADDRESS InSmram = 0;
  ASSERT_EQ(B.M.Core.Smram().AllocatePages(AllocateAnyPages, 1, &InSmram), EFI_SUCCESS);
  auto *Smram = reinterpret_cast<UINT8 *>(static_cast<uintptr_t>(InSmram));
  memset(Smram, 0xFF, EFI_PAGE_SIZE);
  UINT32 *Bitmap = Data->PoolBitmap;
  Data->PoolBitmap = reinterpret_cast<UINT32 *>(Smram);
  EXPECT_EQ(UsbMemAlloc(2), nullptr);
  EXPECT_EQ(UsbMemFree(Base(), 2), USB_OP_FAILURE);
  Data->PoolBitmap = Bitmap;
  UINT8 *PoolBase = Data->PoolBase;
  Data->PoolBase = Smram;
  EXPECT_EQ(UsbMemAlloc(2), nullptr);
  for (int Byte = 0; Byte < EFI_PAGE_SIZE; Byte++) {
    ASSERT_EQ(Smram[Byte], 0xFF) << Byte;
  }
  Data->PoolBase = PoolBase;
  EXPECT_NE(UsbMemAlloc(2), nullptr);
  Data->PoolBlockCount = 0;
  EXPECT_EQ(UsbMemAlloc(2), nullptr);
}

}  // namespace

namespace {

using namespace LegacyUsbTest;

unsigned gInterrupts = 0;
UINT8 EFIAPI CountingInterrupt(HcRecord *)
{
  gInterrupts++;
  return USB_OP_SUCCESS;
}

TEST_F(LegacyUsbCore, UsbSmiOfAControllerServesItsType)
{
  Start({.Controllers = {{USB_HC_XHCI, 0x00A0}, {USB_HC_EHCI, 0x00E8}, {USB_HC_XHCI, 0x0100}}});
  for (HcDriverOps &Ops : gUsb.HcOps) {
    Ops.ProcessInterrupt = CountingInterrupt;
  }
  HcRecord *Xhci = Usb->Controller(0);
  EFI_STATUS Status = EFI_NOT_STARTED;
  B.M.Core.RunInSmm([&] { Status = RegisterUsbSmi(Xhci); });
  ASSERT_EQ(Status, EFI_SUCCESS);
  EFI_HANDLE Handle = Xhci->UsbSmiHandle;
  ASSERT_NE(Handle, nullptr);
  B.M.Core.RunInSmm([&] { Status = RegisterUsbSmi(Xhci); });
  EXPECT_EQ(Status, EFI_SUCCESS);
  EXPECT_EQ(Xhci->UsbSmiHandle, Handle);  // registered once

  // The SMI of that controller serves every controller of its type.
  gInterrupts = 0;
  B.M.Core.RaiseUsbSmi(UsbLegacy, Xhci->DevicePath);
  EXPECT_EQ(gInterrupts, 2u);
  gInterrupts = 0;
  B.M.Core.RaiseUsbSmi(UsbLegacy, Usb->Controller(1)->DevicePath);
  EXPECT_EQ(gInterrupts, 0u);  // no handler for the EHCI controller yet

  Usb->Controller(1)->Type = 0x50;
  B.M.Core.RunInSmm([&] { Status = RegisterUsbSmi(Usb->Controller(1)); });
  EXPECT_EQ(Status, EFI_UNSUPPORTED);
}

}  // namespace
