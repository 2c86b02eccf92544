// The status-code protocols of the host platform: every report is kept, in
// order, for the boot log and for tests.  The runtime protocol's function
// has no This pointer, so one recorder is the active one at a time (the
// newest alive); the SMM protocol instance leads back to its recorder.
#pragma once
#include <Protocol/SmmStatusCode.h>
#include <Protocol/StatusCode.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace Dxe {

class StatusCodeRecorder {
public:
  struct Report {
    EFI_STATUS_CODE_TYPE Type;
    EFI_STATUS_CODE_VALUE Value;
    UINT32 Instance;
    std::optional<EFI_GUID> CallerId;
    std::vector<uint8_t> Data;  // the extended data, header included
    bool FromSmm;
  };

  StatusCodeRecorder();
  ~StatusCodeRecorder();
  StatusCodeRecorder(const StatusCodeRecorder &) = delete;
  StatusCodeRecorder &operator=(const StatusCodeRecorder &) = delete;

  EFI_STATUS_CODE_PROTOCOL *Protocol() { return &RuntimeProtocol; }
  EFI_SMM_STATUS_CODE_PROTOCOL *SmmProtocol() { return &Smm.Protocol; }
  const std::vector<Report> &Reports() const { return Log; }
  void Clear() { Log.clear(); }
  // Every later report returns this status (still recorded).
  void FailWith(EFI_STATUS Status) { Result = Status; }

private:
  struct SmmInstance {
    EFI_SMM_STATUS_CODE_PROTOCOL Protocol;
    StatusCodeRecorder *Owner;
  };

  EFI_STATUS Record(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance, const EFI_GUID *CallerId,
                    const EFI_STATUS_CODE_DATA *Data, bool FromSmm);
  static EFI_STATUS EFIAPI ReportRuntime(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                                         const EFI_GUID *CallerId, EFI_STATUS_CODE_DATA *Data);
  static EFI_STATUS EFIAPI ReportSmm(const EFI_SMM_STATUS_CODE_PROTOCOL *This, EFI_STATUS_CODE_TYPE Type,
                                     EFI_STATUS_CODE_VALUE Value, UINT32 Instance, const EFI_GUID *CallerId,
                                     EFI_STATUS_CODE_DATA *Data);

  EFI_STATUS_CODE_PROTOCOL RuntimeProtocol;
  SmmInstance Smm;
  std::vector<Report> Log;
  EFI_STATUS Result = EFI_SUCCESS;
};

}  // namespace Dxe
