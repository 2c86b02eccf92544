// The driver binding: Supported, Start and Stop, and the start of a root
// bridge's children (all of them, or the one path a RemainingDevicePath
// names).
#include "PciBus.h"

#include <Protocol/PciBusExtInfo.h>
#include <Protocol/PciEnumerationComplete.h>

namespace {

// The subtype is not looked at, so a node that ends just one instance of a multi-instance path
// also counts as the end.
BOOLEAN IsEndNode(const EFI_DEVICE_PATH_PROTOCOL *Node)
{
  return Node->Type == END_DEVICE_PATH_TYPE || Node->Type == 0xFF;
}

// The length is stored as two bytes, low byte first: 6 and 0 make 6. Checking it guarantees that
// the function and device bytes are there, and that the next node starts sizeof(PCI_DEVICE_PATH)
// further on.
BOOLEAN IsPciNode(const EFI_DEVICE_PATH_PROTOCOL *Node)
{
  UINT16 Length = static_cast<UINT16>(Node->Length[0] | (Node->Length[1] << 8));
  return Node->Type == HARDWARE_DEVICE_PATH && Node->SubType == HW_PCI_DP && Length == sizeof(PCI_DEVICE_PATH);
}

// PCI node: bytes 4 and 5 are the function and device numbers.
UINT8 NodeFunction(const EFI_DEVICE_PATH_PROTOCOL *Node) { return reinterpret_cast<const UINT8 *>(Node)[4]; }
UINT8 NodeDevice(const EFI_DEVICE_PATH_PROTOCOL *Node) { return reinterpret_cast<const UINT8 *>(Node)[5]; }

// StartRootBridge opens the root bridge with this agent and PciBusStop closes it with
// This->DriverBindingHandle, so the two must be the same handle.
EFI_HANDLE AgentHandle() { return gPciBus.DriverBinding.DriverBindingHandle; }

}  // namespace

// Tests the controller by opening its protocols the way a driver would and closing them again, so
// a successful probe leaves no new open behind. The remaining path may be null, an end node or a
// PCI node.
EFI_STATUS EFIAPI PciBusSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                  EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath)
{
  if (RemainingDevicePath != nullptr && !IsEndNode(RemainingDevicePath) && !IsPciNode(RemainingDevicePath)) {
    return EFI_UNSUPPORTED;
  }

  VOID *Interface = nullptr;
  EFI_STATUS Status = LibBootServices->OpenProtocol(Controller, &gEfiDevicePathProtocolGuid, &Interface,
                                                    This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  // This answer means the same agent already holds the protocol. The open belongs to the running
  // driver and must not be closed here.
  if (Status == EFI_ALREADY_STARTED) {
    return EFI_SUCCESS;
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  LibBootServices->CloseProtocol(Controller, &gEfiDevicePathProtocolGuid, This->DriverBindingHandle, Controller);

  // The first Start opens every root bridge BY_DRIVER, so every later root
  // bridge is accepted here.
  Status = LibBootServices->OpenProtocol(Controller, &gEfiPciRootBridgeIoProtocolGuid, &Interface,
                                         This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (Status == EFI_ALREADY_STARTED) {
    return EFI_SUCCESS;
  }
  // The close runs whether or not the open succeeded, and its result is dropped; the status
  // returned is that of the open.
  LibBootServices->CloseProtocol(Controller, &gEfiPciRootBridgeIoProtocolGuid, This->DriverBindingHandle,
                                 Controller);
  return Status;
}

// Runs once for each root bridge, but most of the setup is shared: the pointers in gPciBus are
// filled by the first call that needs them and kept for later ones. Protocols and settings must be
// in place before EnumerateAndAllocate, because new records copy them, and children are started
// only after enumeration has succeeded.
EFI_STATUS EFIAPI PciBusStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                              EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath)
{
  ReportProgressCode(PCI_PROGRESS_START);

  if (gPciBus.S3SaveState == nullptr) {
    if (EFI_ERROR(LibBootServices->LocateProtocol(&gEfiS3SaveStateProtocolGuid, nullptr,
                                                  reinterpret_cast<VOID **>(&gPciBus.S3SaveState)))) {
      // Clearing the pointer makes the next Start look for the protocol again.
      gPciBus.S3SaveState = nullptr;
      return EFI_DEVICE_ERROR;
    }
  }

  // Remembers that this call was the one to locate the board data, so that later Starts do not
  // build the routing tables again.
  BOOLEAN BoardDataLocatedNow = FALSE;
  if (gPciBus.BoardPciData == nullptr) {
    EFI_STATUS Status = LocateBoardPciData();
    if (EFI_ERROR(Status)) {
      return Status;
    }
    BoardDataLocatedNow = TRUE;
  }

  // These routines and the porting hooks below are optional: a failed lookup leaves null and Start
  // goes on. NewDeviceRecord copies both pointers into each record, so looking them up after
  // enumeration would be too late for the records already made.
  if (gPciBus.InitRoutinesIf == nullptr &&
      EFI_ERROR(LibBootServices->LocateProtocol(&gBoardPciInitRoutinesProtocolGuid, nullptr,
                                                reinterpret_cast<VOID **>(&gPciBus.InitRoutinesIf)))) {
    gPciBus.InitRoutinesIf = nullptr;
  }
  if (gPciBus.PortingHooksIf == nullptr &&
      EFI_ERROR(LibBootServices->LocateProtocol(&gPciPortingHooksProtocolGuid, nullptr,
                                                reinterpret_cast<VOID **>(&gPciBus.PortingHooksIf)))) {
    gPciBus.PortingHooksIf = nullptr;
  }

  // Flags stands for both buffers. They are either both present or both null, which is why a
  // failure of one allocation frees the other and clears both pointers.
  if (gPciBus.Flags == nullptr) {
    gPciBus.Settings = static_cast<PciSetupSettings *>(AllocateZeroBsPool(sizeof(PciSetupSettings)));
    gPciBus.Flags = static_cast<PciSetupFlags *>(AllocateZeroBsPool(sizeof(PciSetupFlags)));
    if (gPciBus.Settings == nullptr || gPciBus.Flags == nullptr) {
      if (gPciBus.Settings != nullptr) {
        LibBootServices->FreePool(gPciBus.Settings);
      }
      if (gPciBus.Flags != nullptr) {
        LibBootServices->FreePool(gPciBus.Flags);
      }
      gPciBus.Settings = nullptr;
      gPciBus.Flags = nullptr;
      return EFI_OUT_OF_RESOURCES;
    }
    // Has to run before enumeration, since each new record takes its own copy of Settings->Record.
    ReadPciSetup();
  }

  // An enumeration failure is Start's failure: the routing tables are built
  // only over a tree that was enumerated and allocated, and their status
  // cannot turn a failed enumeration into a success (the children of an
  // unallocated tree would be started, and the next Start would enumerate
  // again over the records already made).
  EFI_STATUS Status = EnumerateAndAllocate(Controller);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (BoardDataLocatedNow) {
    Status = BuildRoutingTables();
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }

  // One handle serves all root bridges. The install status is not checked; on failure the handle
  // stays null and the next Start tries again.
  if (gPciBus.ExtInfoHandle == nullptr) {
    // The first of the two closing nulls is the interface of the enumeration-complete protocol,
    // whose mere presence is the signal; the second ends the list.
    LibBootServices->InstallMultipleProtocolInterfaces(&gPciBus.ExtInfoHandle, &gPciBusExtInfoProtocolGuid,
                                                       &gPciBusExtInfo, &gEfiPciEnumerationCompleteProtocolGuid,
                                                       nullptr, nullptr);
  }

  return StartRootBridge(Controller, RemainingDevicePath);
}

// Finds the root record of Controller and starts its children. A null Node asks for all of them, a
// PCI node for one path, and an end node for none, which succeeds at once.
EFI_STATUS StartRootBridge(EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *Node)
{
  if (Node != nullptr) {
    if (IsEndNode(Node)) {
      return EFI_SUCCESS;
    }
    if (!IsPciNode(Node)) {
      return EFI_UNSUPPORTED;
    }
  }

  // This is the result when no root record has this handle: success if a path was given,
  // EFI_DEVICE_ERROR if not.
  EFI_STATUS Status = Node != nullptr ? EFI_SUCCESS : EFI_DEVICE_ERROR;
  for (UINTN H = 0; H < gPciBus.HostCount; H++) {
    PciHostRecord *Host = &gPciBus.HostRecords[H];
    PointerVector Roots = LoadVector(&Host->Roots);
    for (UINTN R = 0; R < Roots.Count; R++) {
      PciDeviceRecord *Root = static_cast<PciDeviceRecord *>(Roots.Items[R]);
      if (Root->Handle != Controller) {
        continue;
      }
      EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *RootBridgeIo = nullptr;
      EFI_STATUS OpenStatus = LibBootServices->OpenProtocol(
          Controller, &gEfiPciRootBridgeIoProtocolGuid, reinterpret_cast<VOID **>(&RootBridgeIo), AgentHandle(),
          Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
      // EFI_ALREADY_STARTED is normal when Start is repeated for the same root bridge, for
      // instance to start another child.
      if (EFI_ERROR(OpenStatus) && OpenStatus != EFI_ALREADY_STARTED) {
        return OpenStatus;
      }
      // The pointer kept in the record is replaced only if the open delivered one.
      if (RootBridgeIo != nullptr) {
        Root->RootBridgeIo = RootBridgeIo;
      }
      Status = StartChildDevices(Controller, AsBridge(Root), Node);
      break;
    }
  }
  return Status;
}

// Calls itself once for each bridge level. With a Node it installs only the device named by it and
// follows the path down; without one it installs the whole subtree. EFI_NOT_FOUND covers a bus
// without children, a path that matches none, and a bus whose children were all dropped.
EFI_STATUS StartChildDevices(EFI_HANDLE Controller, PciBridgeRecord *Bridge, EFI_DEVICE_PATH_PROTOCOL *Node)
{
  if (Node != nullptr && !IsPciNode(Node)) {
    return EFI_INVALID_PARAMETER;
  }
  PointerVector Children = LoadVector(&Bridge->Children);
  if (Children.Count == 0) {
    return EFI_NOT_FOUND;
  }

  if (Node != nullptr) {
    for (UINTN I = 0; I < Children.Count; I++) {
      PciDeviceRecord *Child = static_cast<PciDeviceRecord *>(Children.Items[I]);
      if (Child->Dropped || RecordDevice(Child) != NodeDevice(Node) || RecordFunction(Child) != NodeFunction(Node)) {
        continue;
      }
      EFI_STATUS Status = InstallDeviceProtocols(Controller, Child);
      // A bridge on the path may have been started earlier; the walk must still go on to the
      // device below it.
      if (EFI_ERROR(Status) && Status != EFI_ALREADY_STARTED) {
        return Status;
      }
      EFI_DEVICE_PATH_PROTOCOL *Next =
          reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<UINT8 *>(Node) + sizeof(PCI_DEVICE_PATH));
      // Only a PCI-to-PCI bridge is followed further, and the next node must then be a PCI node or
      // the call returns EFI_INVALID_PARAMETER. Below any other device the rest of the path is
      // ignored.
      if (Child->Kind == PCI_KIND_P2P_BRIDGE && !IsEndNode(Next)) {
        return StartChildDevices(Controller, AsBridge(Child), Next);
      }
      return Status;
    }
    return EFI_NOT_FOUND;
  }

  // The counts decide the final status. With three children, one dropped and two already
  // installed, they are 1, 2 and 0, giving EFI_ALREADY_STARTED; a single new start turns that into
  // EFI_SUCCESS.
  UINTN Dropped = 0;
  UINTN AlreadyRunning = 0;
  UINTN NewlyStarted = 0;
  for (UINTN I = 0; I < Children.Count; I++) {
    PciDeviceRecord *Child = static_cast<PciDeviceRecord *>(Children.Items[I]);
    if (Child->Dropped) {
      Dropped++;
      continue;
    }
    EFI_STATUS Status = InstallDeviceProtocols(Controller, Child);
    if (Status == EFI_ALREADY_STARTED) {
      AlreadyRunning++;
    } else if (EFI_ERROR(Status)) {
      return Status;
    } else {
      NewlyStarted++;
    }
    if (Child->Kind == PCI_KIND_P2P_BRIDGE) {
      Status = StartChildDevices(Controller, AsBridge(Child), nullptr);
      // An empty bridge returns EFI_NOT_FOUND, which is no failure. A bridge is counted twice,
      // once for itself and once for what is below it: a newly installed empty bridge adds one to
      // each counter, and the result is still success.
      if (Status == EFI_ALREADY_STARTED || Status == EFI_NOT_FOUND) {
        AlreadyRunning++;
      } else if (EFI_ERROR(Status)) {
        return Status;
      } else {
        NewlyStarted++;
      }
    }
  }
  if (Dropped == Children.Count) {
    return EFI_NOT_FOUND;
  }
  if (AlreadyRunning != 0 && NewlyStarted == 0) {
    return EFI_ALREADY_STARTED;
  }
  return EFI_SUCCESS;
}

// With no children given, the whole tree below Controller is removed and the root bridge is
// closed. Otherwise only the listed handles are stopped, together with whatever lies below a
// listed bridge.
EFI_STATUS EFIAPI PciBusStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN NumberOfChildren,
                             EFI_HANDLE *ChildHandleBuffer)
{
  EFI_STATUS Status = EFI_SUCCESS;
  PointerVector Pending = {};

  if (NumberOfChildren == 0) {
    PciDeviceRecord *Root = FindDeviceRecordByHandle(Controller);
    Status = Root != nullptr ? UninstallSubtree(Root, Controller, nullptr) : EFI_NOT_FOUND;
    // Done whatever the result of the removal, and it does not change Status.
    LibBootServices->CloseProtocol(Controller, &gEfiPciRootBridgeIoProtocolGuid, This->DriverBindingHandle,
                                   Controller);
  } else {
    for (UINTN I = 0; I < NumberOfChildren; I++) {
      // Pool exhaustion leaves that entry out.
      if (!EFI_ERROR(VectorReserve(&Pending))) {
        // The entries are addresses inside the caller's buffer, not handles, which is the form
        // UninstallDeviceProtocols expects when it searches the list.
        Pending.Items[Pending.Count++] = &ChildHandleBuffer[I];
      }
    }
    // The first entry is looked up afresh on each pass because one uninstall can take off several.
    // If the list holds a bridge and the one device below it, stopping the bridge removes both
    // entries and the loop ends after one pass.
    while (Pending.Count != 0) {
      EFI_HANDLE *Slot = static_cast<EFI_HANDLE *>(Pending.Items[0]);
      PciDeviceRecord *Record = FindDeviceRecordByHandle(*Slot);
      if (Record == nullptr) {
        Status = EFI_NOT_FOUND;
        break;
      }
      // A record found but not installed would never be taken off the
      // vector by its uninstall: take its entry off here so the loop ends.
      if (!Record->Installed) {
        VectorDeleteAt(&Pending, 0);
        continue;
      }
      UINTN Before = Pending.Count;
      Status = Record->Kind == PCI_KIND_P2P_BRIDGE ? UninstallSubtree(Record, Controller, &Pending)
                                                   : UninstallDeviceProtocols(Record, Controller, &Pending);
      // Returns at once, so the bus information protocol stays installed and the remaining handles
      // are not tried.
      if (EFI_ERROR(Status)) {
        VectorClear(&Pending, FALSE);
        return Status;
      }
      // An uninstall can succeed without touching the list, as it does for a root bridge record.
      // Dropping the entry here ensures that every pass shortens the list.
      if (Pending.Count == Before) {
        VectorDeleteAt(&Pending, 0);
      }
    }
  }

  // This runs for a stop of single children as well. Clearing the handle lets the next Start
  // install the protocol again.
  if (gPciBus.ExtInfoHandle != nullptr) {
    EFI_STATUS ExtStatus = LibBootServices->UninstallMultipleProtocolInterfaces(
        gPciBus.ExtInfoHandle, &gPciBusExtInfoProtocolGuid, &gPciBusExtInfo, nullptr);
    if (!EFI_ERROR(ExtStatus)) {
      gPciBus.ExtInfoHandle = nullptr;
    }
    // A failure of the children's removal is not turned into success.
    if (!EFI_ERROR(Status)) {
      Status = ExtStatus;
    }
  }
  VectorClear(&Pending, FALSE);
  return Status;
}
