/*
 * Keeps each status-code report in memory and answers it with a preset status. The protocol slots
 * hold static functions that find a recorder and pass the report to its Record method: runtime
 * reports go to the last entry of a shared list, SMM reports to the owner stored beside the
 * protocol. Construction adds a recorder to the list and destruction takes it out.
 */
#include "StatusCodeRecorder.h"

#include <algorithm>
#include <cstring>

namespace Dxe {

namespace {
// Recorders alive, oldest first; the last one takes the runtime reports.
std::vector<StatusCodeRecorder *> Recorders;
}

StatusCodeRecorder::StatusCodeRecorder()
{
  RuntimeProtocol.ReportStatusCode = ReportRuntime;
  Smm.Protocol.ReportStatusCode = ReportSmm;
  Smm.Owner = this;
  Recorders.push_back(this);
}

StatusCodeRecorder::~StatusCodeRecorder()
{
  // Recorders may die in any order; the rest keep theirs, so destroying a middle one does not
  // change who is last.
  Recorders.erase(std::remove(Recorders.begin(), Recorders.end(), this), Recorders.end());
}

EFI_STATUS StatusCodeRecorder::Record(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                                      const EFI_GUID *CallerId, const EFI_STATUS_CODE_DATA *Data, bool FromSmm)
{
  // CallerId starts empty, which keeps a report without a caller apart from one with a zero GUID.
  Report Entry{Type, Value, Instance, std::nullopt, {}, FromSmm};
  if (CallerId != nullptr) {
    Entry.CallerId = *CallerId;
  }
  if (Data != nullptr) {
    // HeaderSize and Size are the reporter's; the copy covers both.
    size_t Bytes = static_cast<size_t>(Data->HeaderSize) + Data->Size;
    Entry.Data.resize(Bytes);
    std::memcpy(Entry.Data.data(), Data, Bytes);
  }
  Log.push_back(std::move(Entry));
  return Result;
}

EFI_STATUS EFIAPI StatusCodeRecorder::ReportRuntime(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value,
                                                    UINT32 Instance, const EFI_GUID *CallerId,
                                                    EFI_STATUS_CODE_DATA *Data)
{
  // back() must not be called on an empty vector.
  if (Recorders.empty()) {
    return EFI_DEVICE_ERROR;
  }
  return Recorders.back()->Record(Type, Value, Instance, CallerId, Data, false);
}

EFI_STATUS EFIAPI StatusCodeRecorder::ReportSmm(const EFI_SMM_STATUS_CODE_PROTOCOL *This, EFI_STATUS_CODE_TYPE Type,
                                                EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                                                const EFI_GUID *CallerId, EFI_STATUS_CODE_DATA *Data)
{
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The cast relies on Protocol being the first member of SmmInstance, so that both share one
  // address.
  auto *Owner = reinterpret_cast<const SmmInstance *>(This)->Owner;
  return Owner->Record(Type, Value, Instance, CallerId, Data, true);
}

}  // namespace Dxe
