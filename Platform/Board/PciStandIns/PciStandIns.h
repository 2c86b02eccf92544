// The board's PCI stand-ins on the host: the board PCI data table, the
// porting hooks, the init routines and the S3 save-state protocol.  Each
// records the calls it gets, in order, so tests can check what the PCI bus
// driver asked and when.  The hooks have no This argument, so one hooks
// object is the active one at a time (the newest alive).
#pragma once
#include <Protocol/BoardPciData.h>
#include <Protocol/BoardPciInitRoutines.h>
#include <Protocol/PciPortingHooks.h>
#include <Protocol/S3SaveState.h>
#include <Uefi/UefiSpec.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Board {

class BoardPciDataStandIn {
 public:
  BoardPciDataStandIn();
  // Each returns the new record's index.
  uint32_t AddHost(const std::string &Name);
  uint32_t AddRoot(uint32_t Parent, uint8_t Bus, uint8_t Device, uint8_t Function, const std::string &Name);
  uint32_t AddDevice(uint32_t Parent, uint8_t Device, uint8_t Function, uint32_t InitRoutineIndex = 0);
  // The record in the table (valid until the next Add).
  BoardPciRecord &Record(uint32_t Index);
  EFI_STATUS Install(EFI_BOOT_SERVICES *Bs);
  BoardPciDataProtocol *Protocol() { return &Protocol_; }

 private:
  void Refresh();
  std::vector<BoardPciRecord> Records_;
  std::vector<uint8_t> Table_;
  BoardPciDataProtocol Protocol_{};
};

class PortingHooksStandIn {
 public:
  struct Call {
    unsigned Slot;
    void *Record;
    uint64_t Arg1, Arg2, Arg3;
  };
  using Answer = std::function<EFI_STATUS(const Call &)>;

  PortingHooksStandIn();
  ~PortingHooksStandIn();
  PortingHooksStandIn(const PortingHooksStandIn &) = delete;
  PortingHooksStandIn &operator=(const PortingHooksStandIn &) = delete;

  // What a slot answers (default EFI_UNSUPPORTED for every slot).
  void SetAnswer(unsigned Slot, Answer Fn) { Answers_.at(Slot) = std::move(Fn); }
  void SetAnswer(unsigned Slot, EFI_STATUS Status)
  {
    Answers_.at(Slot) = [Status](const Call &) { return Status; };
  }
  const std::vector<Call> &Calls() const { return Calls_; }
  void ClearCalls() { Calls_.clear(); }
  EFI_STATUS Install(EFI_BOOT_SERVICES *Bs);
  PciPortingHooks *Protocol() { return &Protocol_; }

 private:
  static EFI_STATUS Dispatch(unsigned Slot, void *Record, uint64_t A1, uint64_t A2, uint64_t A3);
  static EFI_STATUS EFIAPI Slot0(VOID *R);
  static EFI_STATUS EFIAPI Slot1(VOID *R);
  static EFI_STATUS EFIAPI Slot2(VOID *R);
  static EFI_STATUS EFIAPI Slot3(VOID *R, UINT64 B, UINT64 C, UINT8 D);
  static EFI_STATUS EFIAPI Slot4(VOID *R, UINT64 C);
  static EFI_STATUS EFIAPI Slot5(VOID *R, UINT64 C, UINT8 D);
  static EFI_STATUS EFIAPI Slot6(VOID *R, UINT64 B, UINT64 C);
  static EFI_STATUS EFIAPI Slot7(VOID *R, UINT64 B, UINT64 C);

  PciPortingHooks Protocol_;
  std::array<Answer, 8> Answers_;
  std::vector<Call> Calls_;
  PortingHooksStandIn *Previous_;
};

class InitRoutinesStandIn {
 public:
  struct Call {
    unsigned Routine;
    alignas(8) PciInitParams Params;  // aligned so its fields can be read by reference
    bool SignatureArgumentMatches;  // the third argument points at Params.Signature
  };
  using Answer = std::function<EFI_STATUS(const PciInitParams &)>;

  // Routines 1 to Count, each answering EFI_UNSUPPORTED until set.
  explicit InitRoutinesStandIn(unsigned Count);
  void SetAnswer(unsigned Routine, Answer Fn) { Answers_.at(Routine) = std::move(Fn); }
  void SetAnswer(unsigned Routine, EFI_STATUS Status)
  {
    Answers_.at(Routine) = [Status](const PciInitParams &) { return Status; };
  }
  // Routine becomes the board's consent to drop a device when the host
  // bridge is out of resources (step 9): the board picks the device by
  // naming the routine in that device's board record.  It answers
  // EFI_SUCCESS at step 9 (unless Chosen, given the call, says no) and
  // EFI_UNSUPPORTED at every other step.
  void ConsentToDrop(unsigned Routine, std::function<bool(const PciInitParams &)> Chosen = {});
  // The device records (Arg1) a consent was given for, in order.
  const std::vector<uint64_t> &Consented() const { return Consented_; }
  const std::vector<Call> &Calls() const { return Calls_; }
  void ClearCalls() { Calls_.clear(); }
  EFI_STATUS Install(EFI_BOOT_SERVICES *Bs);
  BoardPciInitRoutinesProtocol *Protocol() { return reinterpret_cast<BoardPciInitRoutinesProtocol *>(Table_.data()); }

 private:
  static constexpr unsigned MaxRoutines = 8;
  template <unsigned N>
  static EFI_STATUS EFIAPI Routine(BoardPciInitRoutinesProtocol *Interface, PciInitParams *Params, CHAR8 *Signature);
  EFI_STATUS Run(unsigned N, PciInitParams *Params, CHAR8 *Signature);

  // The protocol first, so the interface pointer leads back here.
  std::vector<uint64_t> Table_;
  std::vector<Answer> Answers_;
  std::vector<Call> Calls_;
  std::vector<uint64_t> Consented_;
};

class S3SaveStateRecorder {
 public:
  struct Entry {
    UINTN OpCode;
    UINTN Width;
    UINT64 Address;
    UINTN Count;
    std::vector<uint8_t> Data;  // the values written (or data, then mask)
  };
  S3SaveStateRecorder();
  const std::vector<Entry> &Entries() const { return Entries_; }
  EFI_STATUS Install(EFI_BOOT_SERVICES *Bs);
  EFI_S3_SAVE_STATE_PROTOCOL *Protocol() { return &Instance_.Protocol; }

 private:
  struct Instance {
    EFI_S3_SAVE_STATE_PROTOCOL Protocol;
    S3SaveStateRecorder *Owner;
  };
  static EFI_STATUS EFIAPI Write(const EFI_S3_SAVE_STATE_PROTOCOL *This, UINTN OpCode, ...);
  static EFI_STATUS EFIAPI Insert(const EFI_S3_SAVE_STATE_PROTOCOL *This, BOOLEAN BeforeOrAfter,
                                  EFI_S3_BOOT_SCRIPT_POSITION *Position, UINTN OpCode, ...);
  static EFI_STATUS EFIAPI Label(const EFI_S3_SAVE_STATE_PROTOCOL *This, BOOLEAN BeforeOrAfter,
                                 BOOLEAN CreateIfNotFound, EFI_S3_BOOT_SCRIPT_POSITION *Position, const CHAR8 *Label);
  static EFI_STATUS EFIAPI Compare(const EFI_S3_SAVE_STATE_PROTOCOL *This, EFI_S3_BOOT_SCRIPT_POSITION Position1,
                                   EFI_S3_BOOT_SCRIPT_POSITION Position2, UINTN *RelativePosition);
  EFI_STATUS Record(UINTN OpCode, VA_LIST Args);

  Instance Instance_;
  std::vector<Entry> Entries_;
};

}  // namespace Board
