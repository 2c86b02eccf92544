// The port and class skip list the DXE USB driver leaves in UsbGlobalData,
// and the device lookup it needs to walk a device's hub path.
//
// A device's path: the hub ports from its root port down, one per nibble,
// the port on the hub nearest the root in the lowest nibble; its depth is
// 1 + the number of hubs above it.
#include "LegacyUsbSmm.h"

namespace {

// Hubs nest at most this deep below a root port.
constexpr UINTN MaxHubSteps = 4;
// The skip table is the DXE side's; a table without its end marker is
// walked no further than this.
constexpr UINTN MaxSkipEntries = 256;

BOOLEAN ClassPasses(const SkipListEntry &Entry, UINT8 Class) { return Entry.Class == 0 || Entry.Class == Class; }

// 1 + the nibbles of PortPath up to its highest non-zero one, at most 5.
UINTN EntryDepth(UINT32 PortPath)
{
  UINTN Nibbles = 0;
  for (UINTN Index = 0; Index < 8; Index++) {
    if (((PortPath >> (4 * Index)) & 0xF) != 0) {
      Nibbles = Index + 1;
    }
  }
  if (Nibbles > MaxHubSteps) {
    Nibbles = MaxHubSteps;
  }
  return 1 + Nibbles;
}

BOOLEAN EntryMatches(const SkipListEntry &Entry, UINT32 Path, UINT8 RootPort, UINTN Depth, UINT16 Pci, UINT8 Class,
                     UINT8 Rule)
{
  const UINTN Want = EntryDepth(Entry.PortPath);
  if (Entry.Kind == USB_SKIP_ALL_CONTROLLERS) {
    return (Entry.Mode != USB_SKIP_MODE_CLASS_AT_DEPTH || Depth == Want) && ClassPasses(Entry, Class);
  }
  if (Entry.PciLocation != Pci) {
    return FALSE;
  }
  if (Entry.RootPort == 0) {
    return ClassPasses(Entry, Class);
  }
  if (Depth != Want) {
    return FALSE;
  }
  if (Entry.Mode == USB_SKIP_MODE_CLASS_AT_DEPTH) {
    return ClassPasses(Entry, Class);
  }
  // Every nibble above the device's own port must agree.
  const UINTN Nibbles = Depth - 1;
  const UINTN Last = Nibbles == 0 ? 0 : Nibbles - 1;
  for (UINTN Index = 0; Index < Last; Index++) {
    if (((Path >> (4 * Index)) & 0xF) != ((Entry.PortPath >> (4 * Index)) & 0xF)) {
      return FALSE;
    }
  }
  const UINT32 Rest = Path >> (4 * Last);
  const UINT32 EntryRest = Entry.PortPath >> (4 * Last);
  if (Entry.Mode == USB_SKIP_MODE_EXACT_PORT) {
    return Rest == EntryRest && Entry.RootPort == RootPort && ClassPasses(Entry, Class);
  }
  if (Entry.Mode == USB_SKIP_MODE_ONLY_PORT && Entry.RootPort == RootPort) {
    if (Rest != EntryRest) {
      return TRUE;  // another port below that hub: not allowed
    }
    return Rule == 1 && Entry.Class != 0 && Entry.Class != Class;
  }
  return FALSE;
}

}  // namespace

UINTN UsbFindDevice(UINT8 Mode, UsbDeviceRecord *After, UINTN Key, HcRecord *Hc)
{
  UsbGlobalData *Data = gUsb.UsbData;
  if (Data == nullptr || Mode != USB_FIND_BY_ADDRESS) {
    return 0;
  }
  UINTN Start = 1;
  if (UsbIsDeviceRecord(After)) {
    Start = static_cast<UINTN>(After - Data->Devices) + 1;
  }
  const UINT32 Active = USB_DEV_PRESENT | USB_DEV_CONFIGURED;
  for (UINTN Number = Start; Number < USB_DEVICE_RECORDS; Number++) {
    UsbDeviceRecord *Record = &Data->Devices[Number];
    if ((Record->Flags & Active) != Active || Record->Address != Key) {
      continue;
    }
    if (Hc != nullptr && Record->HcNumber != Hc->Number) {
      continue;
    }
    return reinterpret_cast<UINTN>(Record);
  }
  return 0;
}

UINT8 UsbSkipListMatch(UINT8 Parent, UINT8 Port, UINT16 PciLocation, UINT8 Class, UINT8 Rule)
{
  UsbGlobalData *Data = gUsb.UsbData;
  if (Data == nullptr || Data->SkipTable == nullptr) {
    return 0;
  }
  const SkipListEntry *Table = Data->SkipTable;

  UINT32 Path = 0;
  UINTN Depth = 1;
  for (UINTN Step = 0; Step < MaxHubSteps && (Parent & 0x80) == 0; Step++) {
    Path = (Path << 4) | (Port & 0xF);
    auto *Hub = reinterpret_cast<UsbDeviceRecord *>(UsbFindDevice(USB_FIND_BY_ADDRESS, nullptr, Parent, nullptr));
    if (Hub == nullptr) {
      break;
    }
    Parent = Hub->Parent;
    Port = Hub->Port;
    Depth++;
  }
  const UINT8 RootPort = Port;

  for (UINTN Index = 0; Index < MaxSkipEntries; Index++) {
    if (!UsbBufferIsSafe(&Table[Index], sizeof(SkipListEntry))) {
      return 0;
    }
    const SkipListEntry Entry = Table[Index];  // one read of the entry
    if (Entry.PciLocation == 0) {
      break;
    }
    if (EntryMatches(Entry, Path, RootPort, Depth, PciLocation, Class, Rule)) {
      return 1;
    }
  }
  return 0;
}
