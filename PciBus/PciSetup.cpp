// The PCI settings from the "Setup" variable, and the dispatch of the
// board's porting hooks and init routines.
#include "PciBus.h"

namespace {

EFI_GUID gSetupVariableGuid = SETUP_VARIABLE_GUID;

// What the settings are when "Setup" says nothing: the whole record when
// the variable cannot be read, the missing bytes when it is shorter than
// the bytes this driver reads.
struct SetupBytes {
  UINT8 Bytes[SetupVariableData::MinimumSize];
};
constexpr SetupBytes DefaultSetup = [] {
  SetupBytes T{};
  T.Bytes[SetupVariableData::PciLatencyTimer] = 32;
  T.Bytes[SetupVariableData::PcixLatencyTimer] = 64;
  T.Bytes[SetupVariableData::PcieNoSnoop] = 1;
  T.Bytes[SetupVariableData::PcieMaxPayload] = PCI_SETUP_PATH_VALUE;
  T.Bytes[SetupVariableData::PcieMaxReadRequest] = PCI_SETUP_PATH_VALUE;
  T.Bytes[SetupVariableData::PcieLinkRetryCount] = 5;
  T.Bytes[SetupVariableData::PcieLinkRetryStall] = 16;
  T.Bytes[SetupVariableData::PcieSettingUnused3] = PCI_SETUP_PATH_VALUE;
  T.Bytes[SetupVariableData::PciSetupFlag2] = 1;
  return T;
}();

// Payload and read-request sizes are 3-bit encodings of which 6 and 7 are
// reserved; 55 is the "path value"/"keep" marker.
UINT8 ClampSizeEncoding(UINT8 Value)
{
  if (Value == PCI_SETUP_PATH_VALUE || Value <= PCI_SETUP_MAX_PAYLOAD_ENCODING) {
    return Value;
  }
  return PCI_SETUP_MAX_PAYLOAD_ENCODING;
}

VOID FillFromSetupBytes(const UINT8 *S, PciSetupSettings *Settings, PciSetupFlags *Flags)
{
  namespace V = SetupVariableData;
  Flags->SetupFlag0 = S[V::PciSetupFlag0];
  Flags->S3SaveRegs = S[V::PcieS3SaveRegs];
  Flags->SetupFlag2 = S[V::PciSetupFlag2];
  Flags->SriovSupport = S[V::SriovSupport];

  Settings->Record.LatencyTimer = S[V::PciLatencyTimer];
  Settings->Record.PcixLatencyTimer = S[V::PcixLatencyTimer];
  Settings->Record.VgaPaletteSnoop = S[V::VgaPaletteSnoop];
  Settings->Record.PerrEnable = S[V::PerrEnable];
  Settings->Record.SerrEnable = S[V::SerrEnable];

  UINT8 *Bytes = reinterpret_cast<UINT8 *>(Settings);
  for (UINTN I = 0; I <= 6; I++) {  // settings 9-15 from 95-101
    Bytes[9 + I] = S[V::PcieRelaxedOrdering + I];
  }
  Bytes[16] = S[V::PcieClockPm];
  Bytes[17] = S[V::PcieLinkRetryCount];
  Bytes[18] = S[V::PcieLinkRetryStall];
  Bytes[19] = S[V::PcieLinkRetryStall + 1];
  Bytes[20] = S[V::PcieLinkTrainingMode];
  for (UINTN I = 0; I <= 8; I++) {  // settings 21-29 from 107-115
    Bytes[21 + I] = S[V::PcieCompletionTimeout + I];
  }
  for (UINTN I = 0; I <= 2; I++) {  // settings 30-32 from 118-120
    Bytes[30 + I] = S[V::PcieGen2Option1 + I];
  }

  // The retry count and stall bound the link waits and the encodings go
  // into Device Control: values outside their ranges are clamped.
  if (Settings->PcieLinkRetryCount > PCI_SETUP_MAX_LINK_RETRY_COUNT) {
    Settings->PcieLinkRetryCount = PCI_SETUP_MAX_LINK_RETRY_COUNT;
  }
  UINT16 Stall = Settings->PcieLinkRetryStall;
  if (Stall > PCI_SETUP_MAX_LINK_RETRY_STALL) {
    Settings->PcieLinkRetryStall = PCI_SETUP_MAX_LINK_RETRY_STALL;
  }
  Settings->PcieMaxPayload = ClampSizeEncoding(Settings->PcieMaxPayload);
  Settings->PcieMaxReadRequest = ClampSizeEncoding(Settings->PcieMaxReadRequest);
}

// "Check_Device" decides the device check when "Setup" asks it to: 1 only
// when it reads as the byte 1.
UINT8 ReadCheckDevice()
{
  UINT8 Value = 0;
  UINTN Size = sizeof(Value);
  EFI_STATUS Status =
      LibRuntimeServices->GetVariable(const_cast<CHAR16 *>(u"Check_Device"), &gSetupVariableGuid, nullptr, &Size, &Value);
  return (!EFI_ERROR(Status) && Value == 1) ? 1 : 0;
}

}  // namespace

EFI_STATUS ReadPciSetup()
{
  PciSetupSettings *Settings = gPciBus.Settings;
  PciSetupFlags *Flags = gPciBus.Flags;
  if (Settings == nullptr && Flags == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  PciSetupSettings SettingsCopy = {};
  PciSetupFlags FlagsCopy = {};
  Settings = Settings != nullptr ? Settings : &SettingsCopy;
  Flags = Flags != nullptr ? Flags : &FlagsCopy;

  UINTN Size = SetupVariableData::MinimumSize;
  VOID *Buffer = AllocateZeroBsPool(Size);
  if (Buffer == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_STATUS Status = GetVariableRealloc(const_cast<CHAR16 *>(u"Setup"), &gSetupVariableGuid, &Size, &Buffer);

  // A variable shorter than the bytes read would leave zeros where the
  // defaults belong: the missing bytes take the defaults.
  UINT8 Bytes[SetupVariableData::MinimumSize];
  PciCopy(Bytes, DefaultSetup.Bytes, sizeof(Bytes));
  if (!EFI_ERROR(Status) && Buffer != nullptr) {
    UINTN Read = Size < sizeof(Bytes) ? Size : sizeof(Bytes);
    PciCopy(Bytes, Buffer, Read);
  }
  FillFromSetupBytes(Bytes, Settings, Flags);

  Flags->DeviceCheck = 0;
  if (!EFI_ERROR(Status)) {
    UINT8 Mode = Bytes[SetupVariableData::DeviceCheckMode];
    Flags->DeviceCheck = Mode == 2 ? ReadCheckDevice() : Mode;
  }

  if (Buffer != nullptr) {
    LibBootServices->FreePool(Buffer);
  }
  return EFI_SUCCESS;
}

EFI_STATUS CallPortingHook(PciDeviceRecord *Record, UINT32 Step, UINT64 A, UINT64 B, UINT64 C, UINT64 D)
{
  PciPortingHooks *Hooks = Record->PortingHooks;
  if (Hooks == nullptr) {
    return EFI_UNSUPPORTED;
  }
  VOID *RecordA = reinterpret_cast<VOID *>(A);
  EFI_STATUS R1 = EFI_UNSUPPORTED;
  EFI_STATUS R2 = EFI_UNSUPPORTED;
  switch (Step) {
    case PCI_HOOK_SCAN:
      R1 = Hooks->ScanDevice != nullptr ? Hooks->ScanDevice(RecordA) : EFI_UNSUPPORTED;
      break;
    case PCI_HOOK_INSTALL:
      R1 = Hooks->InstallDevice != nullptr ? Hooks->InstallDevice(RecordA) : EFI_UNSUPPORTED;
      break;
    case PCI_HOOK_PROBE:
      R1 = Hooks->ProbeDevice != nullptr ? Hooks->ProbeDevice(RecordA) : EFI_UNSUPPORTED;
      if (R1 == EFI_SUCCESS) {
        Record->Settings.PcieSkipped = 1;
      }
      break;
    case PCI_HOOK_ATTRIBUTES:
      if (Hooks->SetAttributes != nullptr && C != 0 && D != 0) {
        R1 = Hooks->SetAttributes(RecordA, B, *reinterpret_cast<UINT64 *>(C), *reinterpret_cast<UINT8 *>(D));
      }
      break;
    case PCI_HOOK_ASPM:
      if (Hooks->ProgramAspm != nullptr) {
        R1 = Hooks->ProgramAspm(RecordA, C);
        R2 = Hooks->ProgramAspm(reinterpret_cast<VOID *>(B), C);
      }
      break;
    case PCI_HOOK_LINK_SPEED:
      if (Hooks->SetLinkSpeed != nullptr && D != 0) {
        UINT8 Speed = *reinterpret_cast<UINT8 *>(D);
        R1 = Hooks->SetLinkSpeed(RecordA, C, Speed);
        R2 = Hooks->SetLinkSpeed(reinterpret_cast<VOID *>(B), C, Speed);
      }
      break;
    case PCI_HOOK_OPTION_ROM:
      R1 = Hooks->ReadOptionRom != nullptr ? Hooks->ReadOptionRom(RecordA, B, C) : EFI_UNSUPPORTED;
      break;
    case PCI_HOOK_OUT_OF_RESOURCES:
      if (Hooks->DropDevice != nullptr && B != 0 && C != 0) {
        R1 = Hooks->DropDevice(RecordA, *reinterpret_cast<UINT64 *>(B), *reinterpret_cast<UINT64 *>(C));
      }
      break;
    default:
      return EFI_UNSUPPORTED;
  }
  if (EFI_ERROR(R1) && R1 != EFI_UNSUPPORTED) {
    return R1;
  }
  if (EFI_ERROR(R2) && R2 != EFI_UNSUPPORTED) {
    return R2;
  }
  // EFI_SUCCESS when either call succeeded, EFI_UNSUPPORTED when neither.
  return R1 & R2;
}

EFI_STATUS CallPciHook(PciDeviceRecord *Record, UINT32 Step, UINT64 A, UINT64 B, UINT64 C, UINT64 D)
{
  CallPortingHook(Record, Step, A, B, C, D);

  BoardPciRecord *Board = Record->BoardRecord;
  BoardPciInitRoutinesProtocol *Routines = Record->InitRoutines;
  if (Board == nullptr || Routines == nullptr) {
    return EFI_UNSUPPORTED;
  }
  UINT64 Index = Board->InitRoutineIndex;
  if (Index == 0) {
    return EFI_UNSUPPORTED;
  }
  if (Index > Routines->RoutineCount) {
    return EFI_INVALID_PARAMETER;
  }

  PciInitParams Params = {};
  Params.Index = Index;
  PciCopy(Params.Signature, PCI_INIT_PARAMS_SIGNATURE, sizeof(Params.Signature));
  Params.Step = Step;
  Params.Arg1 = A;
  Params.Arg2 = B;
  Params.Arg3 = C;
  Params.Arg4 = D;
  // Routine n sits at offset 16 + 8 n of the interface.
  BOARD_PCI_INIT_ROUTINE Routine;
  PciCopy(&Routine, reinterpret_cast<UINT8 *>(Routines) + 16 + 8 * Index, sizeof(Routine));
  // A board table with an empty slot has no routine to run.
  if (Routine == nullptr) {
    return EFI_UNSUPPORTED;
  }
  return Routine(Routines, &Params, Params.Signature);
}
