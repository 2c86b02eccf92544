// The core's tables and its life: building the system table, attaching
// components, the image handle of the core and the end of boot services.
#include "Core.h"

#include <Guid/EventGroup.h>

#include <stdexcept>

namespace Dxe {

namespace {

Core *gActiveCore = nullptr;

constexpr UINT32 FIRMWARE_REVISION = 0x00010000;

}  // namespace

Core *Core::Active() { return gActiveCore; }

Core::Core(Machine::VirtualClock &Clock)
    : Clock_(Clock),
      Events_(Clock),
      Db_(ProtocolDatabase::Services{
          [this](EFI_EVENT Event) { Events_.SignalEvent(Event); },
          // The database's buffers are boot-services pool from whichever
          // memory services fill the slot; the caller frees them there.
          [this](UINTN Size, VOID **Buffer) {
            return Bs_.AllocatePool == nullptr ? EFI_OUT_OF_RESOURCES
                                               : Bs_.AllocatePool(EfiBootServicesData, Size, Buffer);
          },
          [this](VOID *Buffer) { return Bs_.FreePool == nullptr ? EFI_INVALID_PARAMETER : Bs_.FreePool(Buffer); },
          [this](EFI_TPL NewTpl) { return Events_.RaiseTpl(NewTpl); },
          [this](EFI_TPL OldTpl) { Events_.RestoreTpl(OldTpl); },
      })
{
  // The table entry points know one core: a second one at the same time
  // would silently take the first one's calls.
  if (gActiveCore != nullptr) {
    throw std::logic_error("a DXE core is already active in this process");
  }
  gActiveCore = this;
  // A closed event keeps no protocol notification.
  Events_.SetCloseHook([this](EFI_EVENT Event) { Db_.UnregisterProtocolNotify(Event); });

  St_.Hdr = EFI_TABLE_HEADER{EFI_SYSTEM_TABLE_SIGNATURE, EFI_SPECIFICATION_VERSION, sizeof(EFI_SYSTEM_TABLE), 0, 0};
  St_.FirmwareVendor = const_cast<CHAR16 *>(u"Host Simulation");
  St_.FirmwareRevision = FIRMWARE_REVISION;
  St_.RuntimeServices = &Rt_;
  St_.BootServices = &Bs_;
  Bs_.Hdr =
      EFI_TABLE_HEADER{EFI_BOOT_SERVICES_SIGNATURE, EFI_SPECIFICATION_VERSION, sizeof(EFI_BOOT_SERVICES), 0, 0};
  Rt_.Hdr = EFI_TABLE_HEADER{EFI_RUNTIME_SERVICES_SIGNATURE, EFI_SPECIFICATION_VERSION,
                             sizeof(EFI_RUNTIME_SERVICES), 0, 0};
  FillBootServices();

  CoreImage_.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  CoreImage_.SystemTable = &St_;
  CoreImage_.ImageCodeType = EfiBootServicesCode;
  CoreImage_.ImageDataType = EfiBootServicesData;
  CreateImageHandle(&CoreImage_, &ImageHandle_);
  UpdateTableCrcs();
}

Core::~Core()
{
  if (gActiveCore == this) {
    gActiveCore = nullptr;
  }
}

void Core::AttachInstaller(const std::function<void(EFI_SYSTEM_TABLE &)> &Installer)
{
  Installer(St_);
  UpdateTableCrcs();
}

void Core::UpdateTableCrcs()
{
  // Each CRC covers its header (with the CRC field zero) and the table.
  auto Refresh = [](EFI_TABLE_HEADER &Hdr) {
    Hdr.CRC32 = 0;
    UINT32 Crc = 0;
    CalculateCrc32(&Hdr, Hdr.HeaderSize, &Crc);
    Hdr.CRC32 = Crc;
  };
  Refresh(Bs_.Hdr);
  Refresh(Rt_.Hdr);
  Refresh(St_.Hdr);
}

EFI_STATUS Core::CreateImageHandle(EFI_LOADED_IMAGE_PROTOCOL *Image, EFI_HANDLE *Handle)
{
  if (Image == nullptr || Handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Handle = nullptr;
  return Db_.InstallProtocolInterface(Handle, &gEfiLoadedImageProtocolGuid, EFI_NATIVE_INTERFACE, Image);
}

EFI_STATUS Core::ExitBootServices(EFI_HANDLE ImageHandle, UINTN MapKey)
{
  // A stale map key means the caller's memory map is out of date: it must
  // fetch the map again and retry, with boot services still running.
  if (MapKeyCheck_ && !MapKeyCheck_(MapKey)) {
    return EFI_INVALID_PARAMETER;
  }
  // No timer fires once the operating system owns the machine.
  Events_.CancelAllTimers();
  // The last moment drivers may use boot services: their notifies run now.
  Events_.SignalGroup(gEfiEventExitBootServicesGuid);

  BootServicesEnded_ = true;
  RefuseComponentServices();
  St_.BootServices = nullptr;
  St_.ConsoleInHandle = nullptr;
  St_.ConIn = nullptr;
  St_.ConsoleOutHandle = nullptr;
  St_.ConOut = nullptr;
  St_.StandardErrorHandle = nullptr;
  St_.StdErr = nullptr;
  UpdateTableCrcs();
  return EFI_SUCCESS;
}

}  // namespace Dxe
