// The host-bridge and root-bridge records: one host record per host bridge,
// one root record (bridge form) per root bridge, paired with the board's
// records, and each root's value from its "H[%d]R[%d](%a)BSH" variable.
#include "PciBus.h"

namespace {

EFI_GUID gRootValueGuid = PCI_ROOT_VALUE_VARIABLE_GUID;

// The board name is five bytes that need not end in NUL: the copy handed to
// the formatter is always terminated.
VOID BoundedBoardName(const BoardPciRecord *Board, CHAR8 (&Name)[BOARD_PCI_NAME_SIZE + 1])
{
  PciZero(Name, sizeof(Name));
  if (Board != nullptr) {
    PciCopy(Name, Board->Name, BOARD_PCI_NAME_SIZE);
  }
}

VOID ReadRootValue(PciDeviceRecord *Root, UINTN HostIndex, UINTN RootIndex)
{
  // 80 bytes of buffer: 40 characters with the terminator.
  CHAR16 VariableName[40];
  PciZero(VariableName, sizeof(VariableName));
  CHAR8 Name[BOARD_PCI_NAME_SIZE + 1];
  BoundedBoardName(Root->BoardRecord, Name);
  StrPrintN(VariableName, sizeof(VariableName) / sizeof(CHAR16), u"H[%d]R[%d](%a)BSH", static_cast<INT32>(HostIndex),
            static_cast<INT32>(RootIndex), Name);
  UINT16 Value = 0;
  UINTN Size = sizeof(Value);
  EFI_STATUS Status = LibRuntimeServices->GetVariable(VariableName, &gRootValueGuid, nullptr, &Size, &Value);
  Root->RootValue = EFI_ERROR(Status) ? 0 : Value;
}

PciHostRecord *HostOfParent(EFI_HANDLE ParentHandle)
{
  for (UINTN H = 0; H < gPciBus.HostCount; H++) {
    if (gPciBus.HostRecords[H].HostHandle == ParentHandle) {
      return &gPciBus.HostRecords[H];
    }
  }
  return nullptr;
}

}  // namespace

EFI_STATUS InitHostBridges(EFI_HANDLE Controller)
{
  VOID *Interface = nullptr;
  if (EFI_ERROR(LibBootServices->HandleProtocol(Controller, &gEfiPciRootBridgeIoProtocolGuid, &Interface))) {
    return EFI_INVALID_PARAMETER;
  }
  if (gPciBus.HostRecords != nullptr && gPciBus.HostRecords[0].Initialized) {
    return EFI_SUCCESS;
  }

  UINTN HandleCount = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status = LibBootServices->LocateHandleBuffer(ByProtocol, &gEfiPciHostBridgeResourceAllocationProtocolGuid,
                                                          nullptr, &HandleCount, &Handles);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  BoardPciRecord **HostBoards = nullptr;
  UINTN HostBoardCount = 0;
  Status = GetHostBoardRecords(&HostBoards, &HostBoardCount);
  if (EFI_ERROR(Status)) {
    LibBootServices->FreePool(Handles);
    return Status;
  }

  gPciBus.HostRecords = static_cast<PciHostRecord *>(AllocateZeroBsPool(HandleCount * sizeof(PciHostRecord)));
  if (gPciBus.HostRecords == nullptr) {
    LibBootServices->FreePool(Handles);
    LibBootServices->FreePool(HostBoards);
    return EFI_OUT_OF_RESOURCES;
  }
  gPciBus.HostCount = HandleCount;
  for (UINTN H = 0; H < HandleCount && !EFI_ERROR(Status); H++) {
    PciHostRecord *Host = &gPciBus.HostRecords[H];
    Host->HostHandle = Handles[H];
    // A board that describes fewer host bridges than there are leaves the
    // surplus ones without a board record.
    if (H < HostBoardCount) {
      Host->BoardHost = HostBoards[H];
      UINT64 Index = 0;
      GetBoardRecordIndex(HostBoards[H], &Index);
      Host->BoardHostIndex = Index;
    }
    // The host records are packed: protocols are looked up into aligned
    // locals and then stored, never written through a misaligned pointer.
    VOID *ResAlloc = nullptr;
    Status = LibBootServices->HandleProtocol(Handles[H], &gEfiPciHostBridgeResourceAllocationProtocolGuid, &ResAlloc);
    if (EFI_ERROR(Status)) {
      break;
    }
    Host->ResAlloc = static_cast<EFI_PCI_HOST_BRIDGE_RESOURCE_ALLOCATION_PROTOCOL *>(ResAlloc);
    if (H == 0) {
      VOID *Platform = nullptr;
      if (EFI_ERROR(LibBootServices->LocateProtocol(&gEfiPciPlatformProtocolGuid, nullptr, &Platform))) {
        Platform = nullptr;
      }
      Host->Platform = static_cast<EFI_PCI_PLATFORM_PROTOCOL *>(Platform);
    } else {
      Host->Platform = gPciBus.HostRecords[0].Platform;
    }
    Host->Initialized = 1;
  }
  LibBootServices->FreePool(HostBoards);
  if (EFI_ERROR(Status)) {
    LibBootServices->FreePool(Handles);
    return Status;
  }

  for (UINTN H = 0; H < gPciBus.HostCount && !EFI_ERROR(Status); H++) {
    PciHostRecord *Host = &gPciBus.HostRecords[H];
    BoardPciRecord **RootBoards = nullptr;
    UINTN RootBoardCount = 0;
    EFI_HANDLE RootHandle = nullptr;
    for (UINTN J = 0;; J++) {
      Status = Host->ResAlloc->GetNextRootBridge(Host->ResAlloc, &RootHandle);
      if (Status == EFI_NOT_FOUND) {
        Status = EFI_SUCCESS;
        break;
      }
      if (EFI_ERROR(Status)) {
        break;
      }
      PciDeviceRecord *Root = NewDeviceRecord(TRUE, nullptr);
      PointerVector Roots = LoadVector(&Host->Roots);
      if (Root == nullptr || EFI_ERROR(VectorReserve(&Roots))) {
        Status = EFI_OUT_OF_RESOURCES;
        break;
      }
      Roots.Items[Roots.Count++] = Root;
      StoreVector(&Host->Roots, Roots);

      EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *RootBridgeIo = nullptr;
      Status = LibBootServices->OpenProtocol(RootHandle, &gEfiPciRootBridgeIoProtocolGuid,
                                             reinterpret_cast<VOID **>(&RootBridgeIo),
                                             gPciBus.DriverBinding.DriverBindingHandle, RootHandle,
                                             EFI_OPEN_PROTOCOL_BY_DRIVER);
      if (EFI_ERROR(Status)) {
        break;
      }
      Root->RootBridgeIo = RootBridgeIo;
      EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
      Status = LibBootServices->HandleProtocol(RootHandle, &gEfiDevicePathProtocolGuid, reinterpret_cast<VOID **>(&Path));
      if (EFI_ERROR(Status)) {
        break;
      }
      Root->DevicePath = Path != nullptr ? DevPathDuplicate(Path) : nullptr;
      if (Path != nullptr && Root->DevicePath == nullptr) {
        // Without its own path every child's path would lose the root's prefix.
        Status = EFI_OUT_OF_RESOURCES;
        break;
      }
      Root->Kind = PCI_KIND_ROOT_BRIDGE;
      Root->Host = Host;
      Root->Parent = nullptr;
      Root->Handle = RootHandle;

      PciHostRecord *Owner = HostOfParent(RootBridgeIo->ParentHandle);
      if (Owner == nullptr) {
        Owner = Host;
      }
      if (J == 0 && Owner->BoardHost != nullptr &&
          !EFI_ERROR(GetChildBoardRecords(&RootBoards, &RootBoardCount, Owner->BoardHostIndex))) {
        Status = SortRootBoardRecords(&RootBoards, &RootBoardCount);
        if (EFI_ERROR(Status)) {
          break;
        }
      }
      // A root bridge beyond the board's root records has none: no routing,
      // and an empty name in its variable.
      if (J < RootBoardCount) {
        Root->BoardRecord = RootBoards[J];
        UINT64 Index = 0;
        GetBoardRecordIndex(RootBoards[J], &Index);
        Root->BoardRecordIndex = Index;
      }
      ReadRootValue(Root, H, J);
    }
    if (RootBoards != nullptr) {
      LibBootServices->FreePool(RootBoards);
    }
  }
  LibBootServices->FreePool(Handles);
  return Status;
}
