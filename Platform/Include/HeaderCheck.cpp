// Compiled only by the freestanding check: every platform header must stand
// on its own without a host include path.
#include <Hw/HwInterface.h>
#include <Pi/PiDxe.h>
#include <Uefi/Uefi.h>
#include <Protocol/Pcd.h>
#include <Library/PlatformFixedPcds.h>
