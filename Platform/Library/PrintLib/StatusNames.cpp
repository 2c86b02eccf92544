// Names of the UEFI status codes, as %r prints them.
#include <Library/PrintLib.h>

namespace {

// Turns a status code into its text by using the code as an index into one of two tables, so the
// order of the entries must match the numeric codes. A null result means there is no name, and the
// formatter then prints the status as 16 hex digits.
const CHAR8 *const WarningNames[] = {
    "Success",
    "Warning Unknown Glyph",
    "Warning Delete Failure",
    "Warning Write Failure",
    "Warning Buffer Too Small",
    "Warning Stale Data",
    "Warning File System",
    "Warning Reset Required",
};

// Indexed by the error code without the error bit.
const CHAR8 *const ErrorNames[] = {
    nullptr,
    "Load Error",
    "Invalid Parameter",
    "Unsupported",
    "Bad Buffer Size",
    "Buffer Too Small",
    "Not Ready",
    "Device Error",
    "Write Protected",
    "Out of Resources",
    "Volume Corrupt",
    "Volume Full",
    "No Media",
    "Media changed",
    "Not Found",
    "Access Denied",
    "No Response",
    "No mapping",
    "Time out",
    "Not started",
    "Already started",
    "Aborted",
    "ICMP Error",
    "TFTP Error",
    "Protocol Error",
    "Incompatible Version",
    "Security Violation",
    "CRC Error",
    "End of Media",
    nullptr,
    nullptr,
    "End of File",
    "Invalid Language",
    "Compromised Data",
    "IP Address Conflict",
    "HTTP Error",
};

}  // namespace

extern "C" const CHAR8 *EFIAPI PrintLibStatusName(EFI_STATUS Status)
{
  if (EFI_ERROR(Status)) {
    // Clears the top bit that marks errors, leaving the index. EFI_INVALID_PARAMETER is that bit
    // plus 2, so it gives entry 2, "Invalid Parameter". Null entries hold the place of codes
    // without a name, so the later ones keep their positions.
    EFI_STATUS Code = Status & ~MAX_BIT;
    return Code < ARRAY_SIZE(ErrorNames) ? ErrorNames[Code] : nullptr;
  }
  return Status < ARRAY_SIZE(WarningNames) ? WarningNames[Status] : nullptr;
}
