// SMM CPU I/O (EFI_SMM_CPU_IO2_PROTOCOL).  The protocol is part of the SMM
// system table (SmmIo), so it is defined with the table.
#pragma once
#include <Pi/PiSmmCis.h>
