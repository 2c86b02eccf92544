// Compiled only by the freestanding check: the platform-facts and memory-map
// headers must stand on their own, with every layout check in them.
#include <Guid/MemoryMapHob.h>
#include <Guid/PlatformInfoHob.h>
#include <Library/MemoryTopologyLib.h>
#include <Protocol/IioSystem.h>
#include <Protocol/PlatformData.h>
