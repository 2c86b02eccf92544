// The PCI bus driver's code linked into a host program keeps its module
// state and the support library's service globals between runs; a program
// that starts the driver more than once clears them first.
#pragma once
#include "PciBus.h"

namespace PciBusTest {

inline void ResetDriver()
{
  gPciBus = {};
  LibSystemTable = nullptr;
  LibBootServices = nullptr;
  LibRuntimeServices = nullptr;
  LibImageHandle = nullptr;
  LibDxeServices = nullptr;
  LibStatusCode = nullptr;
  LibStatusCodeLocked = 0;
  LibInSmm = 0;
}

}  // namespace PciBusTest
