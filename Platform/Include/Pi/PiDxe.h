// What a DXE driver includes: the UEFI interfaces plus the PI hand-off blocks.
#pragma once
#include <Uefi/Uefi.h>
#include <Pi/PiBootMode.h>
#include <Pi/PiHob.h>
#include <Guid/HobList.h>
