// Calls into the controller drivers and the walks over the controller list.
// Every call goes through the operation table kept in SMRAM, chosen by the
// controller's type code; a record of an unknown type is skipped.
#include "LegacyUsbSmm.h"

namespace {

const HcDriverOps *OpsOf(HcRecord *Hc)
{
  return UsbCheckedController(Hc) != nullptr ? HcOpsOfType(Hc->Type) : nullptr;
}

template <typename Fn>
VOID ForEachOfType(UINT8 Type, BOOLEAN RunningOnly, Fn &&Call)
{
  const UINTN Slots = UsbControllerSlots();
  for (UINTN Index = 0; Index < Slots; Index++) {
    HcRecord *Hc = UsbControllerAt(Index);
    if (Hc == nullptr || Hc->Type != Type) {
      continue;
    }
    if (RunningOnly && (Hc->Flags & HC_FLAG_RUNNING) == 0) {
      continue;
    }
    Call(Hc);
  }
}

}  // namespace

UINT8 HcStart(HcRecord *Hc)
{
  const HcDriverOps *Ops = OpsOf(Hc);
  return Ops != nullptr && Ops->Start != nullptr ? Ops->Start(Hc) : USB_OP_FAILURE;
}

UINT8 HcStop(HcRecord *Hc)
{
  const HcDriverOps *Ops = OpsOf(Hc);
  return Ops != nullptr && Ops->Stop != nullptr ? Ops->Stop(Hc) : USB_OP_FAILURE;
}

UINT8 HcEnumeratePorts(HcRecord *Hc)
{
  const HcDriverOps *Ops = OpsOf(Hc);
  return Ops != nullptr && Ops->EnumeratePorts != nullptr ? Ops->EnumeratePorts(Hc) : USB_OP_FAILURE;
}

UINT8 HcProcessInterrupt(HcRecord *Hc)
{
  const HcDriverOps *Ops = OpsOf(Hc);
  return Ops != nullptr && Ops->ProcessInterrupt != nullptr ? Ops->ProcessInterrupt(Hc) : USB_OP_FAILURE;
}

VOID StopControllersOfType(UINT8 Type)
{
  ForEachOfType(Type, TRUE, [](HcRecord *Hc) { HcStop(Hc); });
}

VOID StartControllersOfType(UINT8 Type)
{
  ForEachOfType(Type, FALSE, [](HcRecord *Hc) { HcStart(Hc); });
}

VOID EnumerateControllersOfType(UINT8 Type)
{
  ForEachOfType(Type, TRUE, [](HcRecord *Hc) { HcEnumeratePorts(Hc); });
}

VOID ServiceControllersOfType(UINT8 Type)
{
  ForEachOfType(Type, FALSE, [](HcRecord *Hc) { HcProcessInterrupt(Hc); });
}
