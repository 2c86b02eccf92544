// The board's PCI stand-ins (see PciStandIns.h).
#include "PciStandIns.h"

#include <cstring>
#include <stdexcept>

namespace Board {

namespace {
// The hook functions receive no pointer to their object, so they find it through this variable.
PortingHooksStandIn *gActiveHooks = nullptr;
}

// Builds a header with zero records, so the protocol points to a valid table before anything is
// added.
BoardPciDataStandIn::BoardPciDataStandIn() { Refresh(); }

// Returns the record's index, which later calls take as Parent. Indices stay valid because records
// are only ever appended.
uint32_t BoardPciDataStandIn::AddHost(const std::string &Name)
{
  BoardPciRecord R{};
  // strncpy fills the rest of the field with zeros. A name that takes up the whole field has no
  // terminating zero.
  std::strncpy(R.Name, Name.c_str(), BOARD_PCI_NAME_SIZE);
  R.Flags57 = BOARD_PCI_FLAG_HOST_BRIDGE;
  Records_.push_back(R);
  Refresh();
  return static_cast<uint32_t>(Records_.size() - 1);
}

uint32_t BoardPciDataStandIn::AddRoot(uint32_t Parent, uint8_t Bus, uint8_t Device, uint8_t Function,
                                      const std::string &Name)
{
  BoardPciRecord R{};
  R.ParentIndex = Parent;
  R.Bus = Bus;
  R.Device = Device;
  R.Function = Function;
  std::strncpy(R.Name, Name.c_str(), BOARD_PCI_NAME_SIZE);
  R.Flags57 = BOARD_PCI_FLAG_ROOT_BRIDGE;
  Records_.push_back(R);
  Refresh();
  return static_cast<uint32_t>(Records_.size() - 1);
}

// The record gets no name and its Bus stays 0. Its place in the tree comes from ParentIndex,
// device and function.
uint32_t BoardPciDataStandIn::AddDevice(uint32_t Parent, uint8_t Device, uint8_t Function, uint32_t InitRoutineIndex)
{
  BoardPciRecord R{};
  R.ParentIndex = Parent;
  R.Device = Device;
  R.Function = Function;
  R.Flags59 = BOARD_PCI_FLAG_EMBEDDED;
  R.InitRoutineIndex = InitRoutineIndex;
  Records_.push_back(R);
  Refresh();
  return static_cast<uint32_t>(Records_.size() - 1);
}

// The reference points into Table_ and not into Records_, so it holds only until the next Add call
// rebuilds the table.
BoardPciRecord &BoardPciDataStandIn::Record(uint32_t Index)
{
  return *reinterpret_cast<BoardPciRecord *>(Table_.data() + sizeof(BoardPciTableHeader) +
                                             size_t{Index} * sizeof(BoardPciRecord));
}

// The table is rebuilt whole: header, then the records back to back.
void BoardPciDataStandIn::Refresh()
{
  std::vector<uint8_t> Old = Table_;
  Table_.assign(sizeof(BoardPciTableHeader) + Records_.size() * sizeof(BoardPciRecord), 0);
  BoardPciTableHeader Header{};
  Header.RecordCount = static_cast<UINT32>(Records_.size());
  std::memcpy(Table_.data(), &Header, sizeof(Header));
  if (!Records_.empty()) {
    std::memcpy(Table_.data() + sizeof(Header), Records_.data(), Records_.size() * sizeof(BoardPciRecord));
  }
  // assign may have moved the storage, so the protocol's pointer has to be set again after each
  // rebuild.
  Protocol_.BoardTable = reinterpret_cast<BoardPciTableHeader *>(Table_.data());
}

EFI_STATUS BoardPciDataStandIn::Install(EFI_BOOT_SERVICES *Bs)
{
  // Later edits through Record() change the installed table itself.
  for (size_t I = 0; I < Records_.size(); I++) {
    // Copies those edits back into Records_, so that a later rebuild starts from the edited
    // values.
    std::memcpy(&Records_[I], &Record(static_cast<uint32_t>(I)), sizeof(BoardPciRecord));
  }
  // A null handle asks the boot services to create a new one. They get the address of the member
  // itself, so this object must outlive the use of the protocol.
  EFI_HANDLE Handle = nullptr;
  return Bs->InstallProtocolInterface(&Handle, &gBoardPciDataProtocolGuid, EFI_NATIVE_INTERFACE, &Protocol_);
}

// The newest object receives the hook calls and remembers the one before it. The destructor puts
// that one back, so nested objects have to be destroyed in reverse order of creation.
PortingHooksStandIn::PortingHooksStandIn()
    : Protocol_{Slot0, Slot1, Slot2, Slot3, Slot4, Slot5, Slot6, Slot7}, Previous_(gActiveHooks)
{
  gActiveHooks = this;
}
PortingHooksStandIn::~PortingHooksStandIn() { gActiveHooks = Previous_; }

EFI_STATUS PortingHooksStandIn::Install(EFI_BOOT_SERVICES *Bs)
{
  EFI_HANDLE Handle = nullptr;
  return Bs->InstallProtocolInterface(&Handle, &gPciPortingHooksProtocolGuid, EFI_NATIVE_INTERFACE, &Protocol_);
}

// Records the call before it looks for an answer, so calls that end in EFI_UNSUPPORTED are visible
// too. Record is stored as a pointer, and what it points to may have changed by the time a test
// looks at it.
EFI_STATUS PortingHooksStandIn::Dispatch(unsigned Slot, void *Record, uint64_t A1, uint64_t A2, uint64_t A3)
{
  PortingHooksStandIn *Self = gActiveHooks;
  if (Self == nullptr) {
    return EFI_UNSUPPORTED;
  }
  Call C{Slot, Record, A1, A2, A3};
  Self->Calls_.push_back(C);
  return Self->Answers_[Slot] ? Self->Answers_[Slot](C) : EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI PortingHooksStandIn::Slot0(VOID *R) { return Dispatch(0, R, 0, 0, 0); }
EFI_STATUS EFIAPI PortingHooksStandIn::Slot1(VOID *R) { return Dispatch(1, R, 0, 0, 0); }
EFI_STATUS EFIAPI PortingHooksStandIn::Slot2(VOID *R) { return Dispatch(2, R, 0, 0, 0); }
// The parameters after the record go to A1, A2 and A3 in the order of the signature, widened to 64
// bits. A shorter signature leaves zeros at the end: Slot5 passes C as A1 and D as A2.
EFI_STATUS EFIAPI PortingHooksStandIn::Slot3(VOID *R, UINT64 B, UINT64 C, UINT8 D) { return Dispatch(3, R, B, C, D); }
EFI_STATUS EFIAPI PortingHooksStandIn::Slot4(VOID *R, UINT64 C) { return Dispatch(4, R, C, 0, 0); }
EFI_STATUS EFIAPI PortingHooksStandIn::Slot5(VOID *R, UINT64 C, UINT8 D) { return Dispatch(5, R, C, D, 0); }
EFI_STATUS EFIAPI PortingHooksStandIn::Slot6(VOID *R, UINT64 B, UINT64 C) { return Dispatch(6, R, B, C, 0); }
EFI_STATUS EFIAPI PortingHooksStandIn::Slot7(VOID *R, UINT64 B, UINT64 C) { return Dispatch(7, R, B, C, 0); }

// The routine table: Revision, RoutineCount, then slots 0 to MaxRoutines
// (slot 0 unused), each a function pointer; the object's address follows.
InitRoutinesStandIn::InitRoutinesStandIn(unsigned Count) : Answers_(MaxRoutines + 1)
{
  if (Count > MaxRoutines) {
    throw std::invalid_argument("too many init routines");
  }
  // Two header words, slots 0 to MaxRoutines, and one word for the object. With MaxRoutines at 8
  // that is 12 words, the object's address being in word 11.
  Table_.assign(2 + MaxRoutines + 1 + 1, 0);
  Table_[0] = 1;
  Table_[1] = Count;
  BOARD_PCI_INIT_ROUTINE Routines[MaxRoutines + 1] = {nullptr,     Routine<1>, Routine<2>, Routine<3>, Routine<4>,
                                                      Routine<5>,  Routine<6>, Routine<7>, Routine<8>};
  // The pointers are filled in beyond Count as well. The number given by the caller shows only in
  // Table_[1].
  for (unsigned N = 1; N <= MaxRoutines; N++) {
    Table_[2 + N] = reinterpret_cast<uint64_t>(Routines[N]);
  }
  // The table stores this object's address, so the object must stay where it is while the table is
  // in use.
  Table_[2 + MaxRoutines + 1] = reinterpret_cast<uint64_t>(this);
}

// A routine isn't told its own slot number, so each slot has its own instance with N fixed at
// compile time. The object is found through the word that follows the last slot of the table.
template <unsigned N>
EFI_STATUS EFIAPI InitRoutinesStandIn::Routine(BoardPciInitRoutinesProtocol *Interface, PciInitParams *Params,
                                               CHAR8 *Signature)
{
  auto *Words = reinterpret_cast<uint64_t *>(Interface);
  auto *Self = reinterpret_cast<InitRoutinesStandIn *>(Words[2 + MaxRoutines + 1]);
  return Self->Run(N, Params, Signature);
}

EFI_STATUS InitRoutinesStandIn::Run(unsigned N, PciInitParams *Params, CHAR8 *Signature)
{
  // Params is copied, so the log keeps the values as they were at the call. The last field
  // compares addresses, not text: it tells whether Signature points at the one inside Params.
  Calls_.push_back({N, *Params, Signature == Params->Signature});
  return Answers_[N] ? Answers_[N](*Params) : EFI_UNSUPPORTED;
}

// Replaces the routine's answer with one that succeeds only for step 9 and only if Chosen agrees;
// an empty Chosen agrees to everything. Arg1 is noted for each consent, and refused calls leave no
// trace in Consented_. The answer captures this, so it must not outlive the object.
void InitRoutinesStandIn::ConsentToDrop(unsigned Routine, std::function<bool(const PciInitParams &)> Chosen)
{
  constexpr UINT32 OutOfResourcesStep = 9;
  SetAnswer(Routine, [this, Chosen = std::move(Chosen)](const PciInitParams &Params) -> EFI_STATUS {
    if (Params.Step != OutOfResourcesStep || (Chosen && !Chosen(Params))) {
      return EFI_UNSUPPORTED;
    }
    Consented_.push_back(Params.Arg1);
    return EFI_SUCCESS;
  });
}

EFI_STATUS InitRoutinesStandIn::Install(EFI_BOOT_SERVICES *Bs)
{
  EFI_HANDLE Handle = nullptr;
  return Bs->InstallProtocolInterface(&Handle, &gBoardPciInitRoutinesProtocolGuid, EFI_NATIVE_INTERFACE, Protocol());
}

// Stores the owner right behind the protocol's function table. Write and Insert cast the protocol
// pointer back to Instance to reach it, so Protocol must remain the first member.
S3SaveStateRecorder::S3SaveStateRecorder() : Instance_{{Write, Insert, Label, Compare}, this} {}

EFI_STATUS S3SaveStateRecorder::Install(EFI_BOOT_SERVICES *Bs)
{
  EFI_HANDLE Handle = nullptr;
  return Bs->InstallProtocolInterface(&Handle, &gEfiS3SaveStateProtocolGuid, EFI_NATIVE_INTERFACE, &Instance_.Protocol);
}

// Turns the variable arguments of one boot script call into an Entry. They carry no types, so they
// must be taken in exactly the order and size that the opcode prescribes; one wrong read shifts
// those after it.
EFI_STATUS S3SaveStateRecorder::Record(UINTN OpCode, VA_LIST Args)
{
  Entry E{OpCode, 0, 0, 0, {}};
  switch (OpCode) {
    case EFI_BOOT_SCRIPT_IO_WRITE_OPCODE:
    case EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE:
    case EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE:
    case EFI_BOOT_SCRIPT_PCI_CONFIG2_WRITE_OPCODE: {
      // Arguments narrower than int arrive promoted, so the width is read as an int and not as a
      // smaller type.
      E.Width = static_cast<UINTN>(__builtin_va_arg(Args, int));
      if (OpCode == EFI_BOOT_SCRIPT_PCI_CONFIG2_WRITE_OPCODE) {
        E.Address = static_cast<UINT64>(__builtin_va_arg(Args, unsigned)) << 48;  // segment, kept in the top bits
      }
      E.Address |= __builtin_va_arg(Args, UINT64);
      E.Count = __builtin_va_arg(Args, UINTN);
      const auto *Buffer = __builtin_va_arg(Args, const uint8_t *);
      // The low two bits of the width give the element size: 0 to 3 mean 1, 2, 4 and 8 bytes.
      // Width 2 with a count of 3 copies 12 bytes.
      size_t Element = size_t{1} << (E.Width & 3);
      // A fill width writes one value Count times, so the buffer holds just one element. Reading
      // Count elements would run past its end.
      size_t Elements = E.Width >= EfiBootScriptWidthFillUint8 ? 1 : E.Count;
      if (Buffer != nullptr) {
        E.Data.assign(Buffer, Buffer + Element * Elements);
      }
      break;
    }
    case EFI_BOOT_SCRIPT_IO_READ_WRITE_OPCODE:
    case EFI_BOOT_SCRIPT_MEM_READ_WRITE_OPCODE:
    case EFI_BOOT_SCRIPT_PCI_CONFIG_READ_WRITE_OPCODE: {
      E.Width = static_cast<UINTN>(__builtin_va_arg(Args, int));
      E.Address = __builtin_va_arg(Args, UINT64);
      const auto *Data = __builtin_va_arg(Args, const uint8_t *);
      const auto *Mask = __builtin_va_arg(Args, const uint8_t *);
      size_t Element = size_t{1} << (E.Width & 3);
      if (Data != nullptr) {
        E.Data.assign(Data, Data + Element);
      }
      if (Mask != nullptr) {
        // The mask follows the data in the same vector. For a 4-byte width, bytes 0 to 3 are the
        // data and 4 to 7 the mask.
        E.Data.insert(E.Data.end(), Mask, Mask + Element);
      }
      E.Count = 1;
      break;
    }
    case EFI_BOOT_SCRIPT_STALL_OPCODE:
      // A stall has no address or data, and its duration is kept in Count.
      E.Count = __builtin_va_arg(Args, UINTN);
      break;
    default:
      // Leaves before the push below, so an unsupported opcode adds no entry.
      return EFI_UNSUPPORTED;
  }
  Entries_.push_back(std::move(E));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI S3SaveStateRecorder::Write(const EFI_S3_SAVE_STATE_PROTOCOL *This, UINTN OpCode, ...)
{
  auto *Self = reinterpret_cast<const Instance *>(This)->Owner;
  VA_LIST Args;
  VA_START(Args, OpCode);
  EFI_STATUS Status = Self->Record(OpCode, Args);
  VA_END(Args);
  return Status;
}

// The position and the before/after flag are ignored: the entry goes to the end of the list, just
// as with Write, and the caller's position isn't updated.
EFI_STATUS EFIAPI S3SaveStateRecorder::Insert(const EFI_S3_SAVE_STATE_PROTOCOL *This, BOOLEAN, EFI_S3_BOOT_SCRIPT_POSITION *,
                                              UINTN OpCode, ...)
{
  auto *Self = reinterpret_cast<const Instance *>(This)->Owner;
  VA_LIST Args;
  VA_START(Args, OpCode);
  EFI_STATUS Status = Self->Record(OpCode, Args);
  VA_END(Args);
  return Status;
}

// Entries have no labels or positions here, so Label and Compare refuse and leave the recorded
// list as it is.
EFI_STATUS EFIAPI S3SaveStateRecorder::Label(const EFI_S3_SAVE_STATE_PROTOCOL *, BOOLEAN, BOOLEAN,
                                             EFI_S3_BOOT_SCRIPT_POSITION *, const CHAR8 *)
{
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI S3SaveStateRecorder::Compare(const EFI_S3_SAVE_STATE_PROTOCOL *, EFI_S3_BOOT_SCRIPT_POSITION,
                                               EFI_S3_BOOT_SCRIPT_POSITION, UINTN *)
{
  return EFI_UNSUPPORTED;
}

}  // namespace Board
