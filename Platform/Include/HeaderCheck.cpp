// Compiled only by the freestanding check: every platform header must stand
// on its own without a host include path.
#include <Hw/HwInterface.h>
#include <Pi/PiDxe.h>
#include <Uefi/Uefi.h>
#include <Protocol/Pcd.h>
#include <Library/PlatformFixedPcds.h>
#include <Hw/HwSchedule.h>
#include <Pi/PiSmmCis.h>
#include <Protocol/MpService.h>
#include <Protocol/SmmAccess2.h>
#include <Protocol/SmmBase2.h>
#include <Protocol/SmmCpu.h>
#include <Protocol/SmmCpuService.h>
#include <Protocol/SmmPeriodicTimerDispatch2.h>
#include <Protocol/SmmSwDispatch2.h>
#include <Protocol/SmmSxDispatch2.h>
#include <Protocol/SmmUsbDispatch2.h>
#include <Register/LocalApic.h>
#include <Library/SynchronizationLib.h>
#include <Library/LocalApicLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Library/SmmMemoryAllocationLib.h>
#include <Library/SmmMemLib.h>
#include <Protocol/SmmCpuIo2.h>
