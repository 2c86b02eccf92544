// The PCI Express path settings made after a root bridge's scan (payload
// size along every switch path, the control registers and ASPM of each
// link), and the S3 boot-script save of the PCI Express registers.  The
// enumeration drives them; until the link programming exists they leave
// the devices as the scan left them.
#pragma once
#include "PcieCap.h"

// Takes Record (and, with WithFunctions, the other functions of its
// device) off the PCI Express path list; EFI_NOT_FOUND when it is not on it.
EFI_STATUS RemoveFromPathList(PciDeviceRecord *Record, BOOLEAN WithFunctions);
// Lowers the payload size (and read-request size, unless 55) below Bridge.
EFI_STATUS SetMaxPayload(PciDeviceRecord *Bridge, UINT16 Mps, UINT8 Mrrs);
// Programs the path from Record up to its root port; takes the records it
// programs off the path list.
EFI_STATUS ApplyPathSettings(PciDeviceRecord *Record, UINT16 Mps, UINT16 L0sLatency, UINT16 L1Latency);
// An exit-latency encoding to nanoseconds (ToNs) or nanoseconds to the
// smallest encoding that covers them.
UINT64 AspmLatencyTable(UINT64 Value, BOOLEAN IsL0s, BOOLEAN ToNs);
// The exit latency of the path from Record to its root port, nanoseconds.
UINT64 PathLatency(PciDeviceRecord *Record, BOOLEAN IsL0s);
// Records the PCI Express registers below Bridge in the S3 boot script.
VOID SaveS3BootScript(PciBridgeRecord *Bridge, EFI_S3_SAVE_STATE_PROTOCOL *S3SaveState, BOOLEAN SaveRegs);
