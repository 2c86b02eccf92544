/*
 * Sets up one boot of the setup driver, runs it, and reads back what it left. Prepare builds the
 * machine first, then the core with its services, HOBs and protocols, and RunDriver dispatches a
 * copy of the driver image on top. Boots within a test share the file at Nvram, so a later boot
 * starts with the variables of an earlier one. The helpers at the end build the expected record
 * and compare records byte by byte.
 */
#include "SetupBootFixture.h"

#include <SetupRecordImages.h>

#include <Guid/HobList.h>
#include <Protocol/Pcd.h>

#include <cstdlib>
#include <cstring>

namespace SetupTest {

namespace fs = std::filesystem;

Boot::~Boot()
{
  // The image's pool and protocols go with the core; the machine last.
  Images.reset();
  StandIns.reset();
  Facts.reset();
  Hii.reset();
  Pcd.reset();
  Hobs.reset();
  // The core was attached to the variable store and the memory services, so it goes before both.
  // Implicit destruction would drop Variables first, as it is declared after Core.
  Core.reset();
  Variables.reset();
  Memory.reset();
  // The Machine member outlives this body, so the global backend pointers are cleared while it
  // still exists.
  Machine::SetPlatformBackend(nullptr);
  Machine::SetCpuBackend(nullptr);
}

// An absent variable and one with no data both give an empty vector; *Attributes is written only
// when the variable is found.
std::vector<uint8_t> Boot::Variable(const std::u16string &Name, const EFI_GUID &Guid, UINT32 *Attributes) const
{
  Dxe::Variable Var;
  if (!Variables->Find(Name, Guid, &Var)) {
    return {};
  }
  if (Attributes != nullptr) {
    *Attributes = Var.Attributes;
  }
  return Var.Data;
}

std::vector<uint8_t> Boot::SetupVariable(const std::u16string &Name, UINT32 *Attributes) const
{
  return Variable(Name, gPlatformSetupVariableGuid, Attributes);
}

// When the variable is missing or short, the size check fails the test without ending it, and the
// bytes not copied stay zero.
PlatformSetupData Boot::Record() const
{
  PlatformSetupData Record{};
  std::vector<uint8_t> Bytes = SetupVariable(u"TavekSetup");
  EXPECT_EQ(Bytes.size(), sizeof(Record));
  std::memcpy(&Record, Bytes.data(), std::min(Bytes.size(), sizeof(Record)));
  return Record;
}

EFI_HII_HANDLE Boot::SetupHiiHandle()
{
  EFI_HII_HANDLE Handles[8] = {};
  UINTN Size = sizeof(Handles);
  // Size is in bytes and has room for eight handles; any status but success, including a buffer
  // too small, gives nullptr.
  if (Hii == nullptr || Hii->DatabaseProtocol()->ListPackageLists(Hii->DatabaseProtocol(), EFI_HII_PACKAGE_FORMS,
                                                                  nullptr, &Size, Handles) != EFI_SUCCESS) {
    return nullptr;
  }
  return Handles[0];
}

void SetupBootTest::SetUp()
{
  // mkdtemp replaces the X's in place, so this must be a writable array.
  char Template[] = "/tmp/setup-driver-test-XXXXXX";
  ASSERT_NE(mkdtemp(Template), nullptr);
  Root = Template;
  Nvram = Root / "nvram.bin";
}

void SetupBootTest::TearDown()
{
  fs::remove_all(Root);
}

std::unique_ptr<Boot> SetupBootTest::Prepare(const BootOptions &Options)
{
  auto B = std::make_unique<Boot>();
  B->Board = Machine::Board::Default();
  if (Options.EditBoard) {
    Options.EditBoard(B->Board);
  }
  B->Machine = Machine::BuildMachine(B->Board);
  B->Machine.Install();
  if (Options.Prepare) {
    Options.Prepare(B->Machine);
  }

  B->Memory = std::make_unique<Dxe::MemoryServices>(*B->Machine.Memory);
  for (const auto &Range : B->Board.Memory.Ram) {
    B->Memory->AddFreeRange(Range.Base, Range.Size);
  }
  if (B->Board.Memory.TsegSize != 0) {
    B->Memory->Reserve(B->Board.Memory.TsegBase, B->Board.Memory.TsegSize, EfiReservedMemoryType);
  }
  B->Core = std::make_unique<Dxe::Core>(*B->Machine.Clock);
  B->Core->Attach(*B->Memory);
  B->Variables = std::make_unique<Dxe::VariableStore>();
  std::string Error;
  // On a test's first boot only the path has been chosen, so Load must also succeed when the file
  // does not exist yet.
  EXPECT_TRUE(B->Variables->Load(Nvram.string(), &Error)) << Error;
  B->Variables->PersistTo(Nvram.string());
  B->Core->Attach(*B->Variables);

  B->Hobs = std::make_unique<Dxe::HobListBuilder>(*B->Memory);
  PlatformFacts::BoardDescription Facts = PlatformFacts::DescribeBoard(B->Board);
  if (Options.PlatformInfoHob || Options.MemoryMapHob) {
    for (auto &Hob : PlatformFacts::BuildPlatformFactsHobs(Facts)) {
      // Any HOB not named gPlatformInfoHobGuid counts as the memory map here.
      bool Info = std::memcmp(&Hob.Name, &gPlatformInfoHobGuid, sizeof(EFI_GUID)) == 0;
      if (!Info && Options.EditMemoryMap) {
        Options.EditMemoryMap(Hob.Data);
      }
      if ((Info && Options.PlatformInfoHob) || (!Info && Options.MemoryMapHob)) {
        B->Hobs->AddGuidHob(Hob.Name, Hob.Data.data(), Hob.Data.size());
      }
    }
  }
  B->Pcd = std::make_unique<Dxe::PcdDatabase>();
  EFI_HANDLE Handle = nullptr;
  B->Bs()->InstallProtocolInterface(&Handle, &gPcdProtocolGuid, EFI_NATIVE_INTERFACE, B->Pcd->Protocol());
  B->StandIns = SetupStandIns::InstallSetupStandIns(B->Bs(), *B->Hobs, *B->Pcd, Options.Identity);
  B->Core->InstallConfigurationTable(&gEfiHobListGuid, B->Hobs->List());

  if (Options.PlatformData) {
    B->Facts = std::make_unique<PlatformFacts::PlatformFactsProtocols>(Facts);
    // A null handle makes the core create a new one, so this protocol does not land on the PCD
    // handle.
    Handle = nullptr;
    B->Bs()->InstallProtocolInterface(&Handle, &gPlatformDataProtocolGuid, EFI_NATIVE_INTERFACE,
                                      B->Facts->PlatformDataInterface());
  }
  if (Options.Hii) {
    B->Hii = std::make_unique<Dxe::Hii>(B->Core->SystemTable());
    B->Hii->InstallProtocols();
  }
  B->Images = std::make_unique<Dxe::ImageServices>(B->Core->SystemTable());
  B->Core->Attach(*B->Images);
  return B;
}

void SetupBootTest::RunDriver(Boot &B)
{
  // A fresh copy of the image for every boot, so that each boot's image
  // starts with its own load-time globals.
  fs::path Copy = Root / ("PlatformSetupDxe-" + std::to_string(ImageCopies++) + ".so");
  fs::copy_file(PLATFORM_SETUP_DXE_IMAGE, Copy, fs::copy_options::overwrite_existing);
  std::string Error;
  // Error reports a failed dispatch, while the driver's own status stays in EntryStatus for the
  // test to check.
  B.EntryStatus = B.Images->DispatchDriver(Copy.string(), &Error);
  ASSERT_TRUE(Error.empty()) << Error;
}

PlatformSetupData ExpectedFirstBootRecord(const SetupStandIns::BoardIdentity &Identity, uint32_t SocketBitmap)
{
  PlatformSetupData Record;
  std::memcpy(&Record, gSetupStandardDefaults, sizeof(Record));
  for (unsigned Socket = 0; Socket < 4; Socket++) {
    // Bit N of the bitmap is socket N: 0x3 gives 1, 1, 0, 0.
    Record.SocketPresent[Socket] = (SocketBitmap >> Socket) & 1;
  }
  Record.PlatformTypeLevel = 1;  // board type 0 of the default board
  Record.FourSocketBoard = Identity.BoardId == 0x0A || Identity.BoardId == 0x12;
  // These ids are decimal, the other checks hexadecimal. Board 0x14 is 20, so it has both flash
  // protection and overclocking; 0x12 is 18, a four-socket board not listed here, so its
  // FlashProtection is forced to 0.
  static const uint8_t Flash[] = {1, 2, 7, 8, 9, 15, 16, 19, 20, 21};
  Record.FlashProtectionSupported = std::find(std::begin(Flash), std::end(Flash), Identity.BoardId) != std::end(Flash);
  if (!Record.FlashProtectionSupported) {
    Record.FlashProtection = 0;
  }
  Record.OverclockingAvailable = Identity.BoardId >= 0x13 && Identity.BoardId <= 0x15;
  return Record;
}

long FirstDifference(const PlatformSetupData &A, const PlatformSetupData &B)
{
  const uint8_t *X = reinterpret_cast<const uint8_t *>(&A);
  const uint8_t *Y = reinterpret_cast<const uint8_t *>(&B);
  for (size_t Offset = 0; Offset < sizeof(A); Offset++) {
    if (X[Offset] != Y[Offset]) {
      return static_cast<long>(Offset);
    }
  }
  // Offset 0 is a valid difference, so equality needs a negative value.
  return -1;
}

}  // namespace SetupTest
