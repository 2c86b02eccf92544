// Keyboard and mouse delivery that is not built yet: the built-in 8042
// sinks (used when no outside sink exists) and the key-repeat tick.  They
// deliver nothing and say so.
#include "LegacyUsbSmm.h"

namespace {

EFI_STATUS EFIAPI BuiltInSendBytes(KbcKeyboardSinkProtocol *This, const UINT8 *Bytes, UINTN Count)
{
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI BuiltInQuery(KbcKeyboardSinkProtocol *This, UINT32 *Translates) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI BuiltInOther(KbcKeyboardSinkProtocol *This) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI BuiltInSendPacket(KbcMouseSinkProtocol *This, const UINT8 *Packet) { return EFI_UNSUPPORTED; }

}  // namespace

KbcKeyboardSinkProtocol gBuiltInKeyboardSink = {BuiltInSendBytes, BuiltInQuery, BuiltInOther};
KbcMouseSinkProtocol gBuiltInMouseSink = {BuiltInSendPacket};

UINT8 KbdRepeatTick(HcRecord *Hc) { return USB_OP_FAILURE; }
