// The protocols of each child device: PCI I/O and its device path, the bus
// override and load-file protocols when the option ROM supplies them, the
// child open of the root bridge; their removal; and the record lookup by
// handle.
#include "PciBus.h"

EFI_STATUS ReadOptionRom(PciDeviceRecord *Record);
EFI_STATUS StartRomDrivers(PciDeviceRecord *Record);

namespace {

// Agent for the child open made in InstallDeviceProtocols and for its close in
// UninstallDeviceProtocols. CloseProtocol finds an open only by the same agent and controller
// handles, so both must use this value.
EFI_HANDLE AgentHandle() { return gPciBus.DriverBinding.DriverBindingHandle; }

// Depth-first search that tests each child before going below it. Handle must not be null: records
// without installed protocols hold a null handle and would match.
PciDeviceRecord *FindBelow(PciBridgeRecord *Bridge, EFI_HANDLE Handle)
{
  PointerVector Children = LoadVector(&Bridge->Children);
  for (UINTN I = 0; I < Children.Count; I++) {
    PciDeviceRecord *Child = static_cast<PciDeviceRecord *>(Children.Items[I]);
    if (Child->Handle == Handle) {
      return Child;
    }
    // Records below a CardBus bridge are not children of this driver's
    // protocols: only PCI-to-PCI bridges are descended into.
    if (Child->Kind == PCI_KIND_P2P_BRIDGE) {
      PciDeviceRecord *Found = FindBelow(AsBridge(Child), Handle);
      if (Found != nullptr) {
        return Found;
      }
    }
  }
  return nullptr;
}

}  // namespace

// Root records are tested as well as everything below them, so Stop can pass either a root
// bridge's controller handle or a child's handle. The null test keeps a null argument from
// matching the first record that has no handle.
PciDeviceRecord *FindDeviceRecordByHandle(EFI_HANDLE Handle)
{
  if (Handle == nullptr) {
    return nullptr;
  }
  for (UINTN H = 0; H < gPciBus.HostCount; H++) {
    PointerVector Roots = LoadVector(&gPciBus.HostRecords[H].Roots);
    for (UINTN R = 0; R < Roots.Count; R++) {
      PciDeviceRecord *Root = static_cast<PciDeviceRecord *>(Roots.Items[R]);
      if (Root->Handle == Handle) {
        return Root;
      }
      PciDeviceRecord *Found = FindBelow(AsBridge(Root), Handle);
      if (Found != nullptr) {
        return Found;
      }
    }
  }
  return nullptr;
}

// Returns EFI_ALREADY_STARTED for a record that is already installed, which StartChildDevices
// counts rather than treats as a failure. The work runs in a fixed order: PCI I/O and the device
// path first, then the option ROM, the optional protocols, and last the child open, which needs
// the handle made by the first install.
EFI_STATUS InstallDeviceProtocols(EFI_HANDLE Controller, PciDeviceRecord *Record)
{
  if (Record->Installed) {
    return EFI_ALREADY_STARTED;
  }

  BOOLEAN FirstInstall = FALSE;
  // PollMem serves as the mark that this record already has its function table. After an uninstall
  // and a new install the copy is skipped, because it would overwrite the RomImage and RomSize
  // kept from the first install.
  if (Record->PciIo.PollMem != gPciIoTemplate.PollMem) {
    PciCopy(&Record->PciIo, &gPciIoTemplate, sizeof(EFI_PCI_IO_PROTOCOL));
    FirstInstall = TRUE;
  }

  EFI_STATUS Status;
  // A root bridge gets PCI I/O only, without a device path. For the other kinds a null
  // Record->Handle makes the boot service create a handle and store it in the record.
  if (Record->Kind != PCI_KIND_ROOT_BRIDGE) {
    // The interface pointer registered for PCI I/O is the record itself. UninstallDeviceProtocols
    // must pass the same pointer, since the boot service matches both GUID and interface.
    Status = LibBootServices->InstallMultipleProtocolInterfaces(&Record->Handle, &gEfiPciIoProtocolGuid, Record,
                                                                &gEfiDevicePathProtocolGuid, Record->DevicePath,
                                                                nullptr);
  } else {
    Status = LibBootServices->InstallMultipleProtocolInterfaces(&Record->Handle, &gEfiPciIoProtocolGuid, Record,
                                                                nullptr);
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Record->Installed = 1;

  BOOLEAN HasRom;
  if (FirstInstall) {
    HasRom = !EFI_ERROR(ReadOptionRom(Record));
  } else {
    // On a later install the ROM is not read again; the image pointer and size left by the first
    // install decide.
    HasRom = Record->PciIo.RomImage != nullptr && Record->PciIo.RomSize != 0;
  }
  BOOLEAN AllowOverride = FALSE;
  if (!HasRom) {
    Record->NoOptionRom = 1;
    Record->PciIo.RomImage = nullptr;
    Record->PciIo.RomSize = 0;
  } else if (FirstInstall) {
    // EFI_NOT_FOUND still permits the override protocol, EFI_ACCESS_DENIED goes on without it, and
    // any other error ends the install. These drivers are started on the first install only.
    Status = StartRomDrivers(Record);
    if (Status == EFI_SUCCESS || Status == EFI_NOT_FOUND) {
      AllowOverride = TRUE;
    } else if (Status != EFI_ACCESS_DENIED) {
      return Status;
    }
  } else {
    AllowOverride = TRUE;
  }

  // Up to two further protocol pairs, then the terminator.
  VOID *Pairs[4] = {};
  UINTN PairCount = 0;
  // A null GetDriver means there is no override to publish; LoadFile below is tested the same way.
  if (AllowOverride && Record->DriverOverride.GetDriver != nullptr) {
    Pairs[2 * PairCount] = &gEfiBusSpecificDriverOverrideProtocolGuid;
    Pairs[2 * PairCount + 1] = &Record->DriverOverride;
    PairCount++;
  }
  if (Record->LoadFile2.LoadFile != nullptr) {
    Pairs[2 * PairCount] = &gEfiLoadFile2ProtocolGuid;
    Pairs[2 * PairCount + 1] = &Record->LoadFile2;
    PairCount++;
  }

  Status = EFI_SUCCESS;
  BoardPciRecord *Board = Record->BoardRecord;
  if (Board != nullptr && Board->InitRoutineIndex != 0) {
    // A hook that answers EFI_UNSUPPORTED has nothing to do for this record, which counts as
    // success.
    Status = CallPciHook(Record, PCI_HOOK_INSTALL, reinterpret_cast<UINT64>(Record));
    if (Status == EFI_UNSUPPORTED) {
      Status = EFI_SUCCESS;
    }
  }

  if (PairCount != 0) {
    // The argument list ends at the first null GUID. With only the load-file pair, Pairs[0] and
    // Pairs[1] are filled and the null Pairs[2] ends it; with both pairs, the final nullptr does.
    EFI_STATUS PairStatus = LibBootServices->InstallMultipleProtocolInterfaces(&Record->Handle, Pairs[0], Pairs[1],
                                                                               Pairs[2], Pairs[3], nullptr);
    if (EFI_ERROR(PairStatus)) {
      return PairStatus;
    }
  }

  if (Record->Kind > PCI_KIND_ROOT_BRIDGE) {
    EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *RootBridgeIo = nullptr;
    // Opening by child controller records the new handle as a child of Controller, which is how
    // the firmware knows what to pass to Stop. UninstallDeviceProtocols closes this same open.
    Status = LibBootServices->OpenProtocol(Controller, &gEfiPciRootBridgeIoProtocolGuid,
                                           reinterpret_cast<VOID **>(&RootBridgeIo), AgentHandle(), Record->Handle,
                                           EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    if (RootBridgeIo != nullptr) {
      Record->RootBridgeIo = RootBridgeIo;
    }
  }
  return Status;
}

// ChildList, when given, holds pointers to handles, and the entry for this record is deleted from
// it. If the list has no such entry the result is EFI_NOT_FOUND, even though the protocols have
// been removed.
EFI_STATUS UninstallDeviceProtocols(PciDeviceRecord *Record, EFI_HANDLE Controller, PointerVector *ChildList)
{
  if (!Record->Installed) {
    return EFI_SUCCESS;
  }
  if (Record->Kind == PCI_KIND_ROOT_BRIDGE) {
    Record->Installed = 0;
    return EFI_SUCCESS;
  }
  // A disabled device is marked installed so that nothing is ever installed
  // for it, but it has no handle and no child open: nothing to remove.
  if (Record->Handle == nullptr) {
    return EFI_SUCCESS;
  }

  BOOLEAN WithDevicePath = FALSE;
  // A record whose handle is the controller itself has no child open to close, and the device path
  // on that handle is left in place.
  if (Record->Handle != Controller) {
    EFI_STATUS Status =
        LibBootServices->CloseProtocol(Controller, &gEfiPciRootBridgeIoProtocolGuid, AgentHandle(), Record->Handle);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    WithDevicePath = TRUE;
  }

  // Room for four pairs and a null. Absent pairs leave no gap: with the device path and LoadFile2
  // alone, slots 0 to 5 are used and the null in Args[6] ends the list.
  VOID *Args[9] = {};
  UINTN N = 0;
  Args[N++] = &gEfiPciIoProtocolGuid;
  Args[N++] = Record;
  if (WithDevicePath) {
    Args[N++] = &gEfiDevicePathProtocolGuid;
    Args[N++] = Record->DevicePath;
  }
  if (Record->DriverOverride.GetDriver != nullptr) {
    Args[N++] = &gEfiBusSpecificDriverOverrideProtocolGuid;
    Args[N++] = &Record->DriverOverride;
  }
  if (Record->LoadFile2.LoadFile != nullptr) {
    Args[N++] = &gEfiLoadFile2ProtocolGuid;
    Args[N++] = &Record->LoadFile2;
  }
  EFI_STATUS Status = LibBootServices->UninstallMultipleProtocolInterfaces(
      Record->Handle, Args[0], Args[1], Args[2], Args[3], Args[4], Args[5], Args[6], Args[7], nullptr);
  // When one interface cannot be removed the boot service reinstalls those it had already taken
  // off, so Installed stays set here.
  if (EFI_ERROR(Status)) {
    return Status;
  }

  Record->Installed = 0;
  Status = EFI_SUCCESS;
  if (ChildList != nullptr) {
    Status = EFI_NOT_FOUND;
    for (UINTN I = 0; I < ChildList->Count; I++) {
      // The list entries point to handles, so the handle values are compared. This has to come
      // before Record->Handle is cleared below.
      if (*static_cast<EFI_HANDLE *>(ChildList->Items[I]) == Record->Handle) {
        VectorDeleteAt(ChildList, I);
        Status = EFI_SUCCESS;
        break;
      }
    }
  }
  // The next install must start from a null handle so that a new one is created.
  Record->Handle = nullptr;
  return Status;
}

// Children go before their bridge, so a bridge keeps its protocols while anything below it is
// still being removed. The first error ends the walk; records already removed stay removed, and a
// repeated call passes over them because their Installed is 0.
EFI_STATUS UninstallSubtree(PciDeviceRecord *Record, EFI_HANDLE Controller, PointerVector *ChildList)
{
  if (HasBridgeForm(Record)) {
    PointerVector Children = LoadVector(&AsBridge(Record)->Children);
    for (UINTN I = 0; I < Children.Count; I++) {
      PciDeviceRecord *Child = static_cast<PciDeviceRecord *>(Children.Items[I]);
      EFI_STATUS Status = Child->Kind == PCI_KIND_P2P_BRIDGE ? UninstallSubtree(Child, Controller, ChildList)
                                                             : UninstallDeviceProtocols(Child, Controller, ChildList);
      if (EFI_ERROR(Status)) {
        return Status;
      }
    }
  }
  return UninstallDeviceProtocols(Record, Controller, ChildList);
}
