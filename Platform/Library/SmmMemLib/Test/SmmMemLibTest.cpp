// The SMRAM-overlap check and the SMM allocation library, as an SMM driver
// sees them: constructors find SMM Base2 and SMM Access2 through the boot
// services, inside SMM.
#include <Library/SmmMemLib.h>
#include <Library/SmmMemoryAllocationLib.h>
#include <Library/SmmServicesTableLib.h>

#include "SmmFixture.h"

#include <cstring>

namespace {

using SmmTest::SmmMachine;

// Tests the SMRAM overlap check and the SMM allocation functions against a simulated SMM machine.
// The fixture builds a system table whose LocateProtocol hands out the machine's two protocols,
// and StartDriver runs both library constructors inside SMM. The tests then call the libraries as
// a driver would. S and E mark the first byte of SMRAM and the first byte after it, and the edge
// cases are built from them.
constexpr uint64_t S = SmmMachine::SmramBase;
constexpr uint64_t E = SmmMachine::SmramBase + SmmMachine::SmramSize;  // first byte after SMRAM

// Stand-in boot services with the two protocols the libraries look for.
SmmMachine *gMachine = nullptr;
// A plain function pointer cannot carry the fixture along, so the machine is reached through
// gMachine, which must be set before a constructor runs.
EFI_STATUS EFIAPI FakeLocateProtocol(EFI_GUID *Protocol, VOID *, VOID **Interface)
{
  if (*Protocol == gEfiSmmBase2ProtocolGuid) {
    *Interface = gMachine->Core.Base2();
    return EFI_SUCCESS;
  }
  if (*Protocol == gEfiSmmAccess2ProtocolGuid) {
    *Interface = gMachine->Core.Access2();
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

class SmmDriverLibs : public ::testing::Test {
 protected:
  SmmDriverLibs()
  {
    gMachine = &M;
    // Zeroing leaves every other service null, so LocateProtocol is the only boot service the
    // libraries can use here.
    memset(&BootServices, 0, sizeof(BootServices));
    BootServices.LocateProtocol = FakeLocateProtocol;
    memset(&SystemTable, 0, sizeof(SystemTable));
    SystemTable.BootServices = &BootServices;
  }
  ~SmmDriverLibs() override
  {
    // Both globals outlive the fixture, and clearing them keeps the next test from using a machine
    // that has been destroyed.
    gSmst = nullptr;
    gMachine = nullptr;
  }
  // Runs the constructors the way a driver image's entry does, in SMM.
  void StartDriver()
  {
    M.Core.RunInSmm([&] {
      // The services table constructor must come first, because SmmMemLibConstructor rejects a
      // null gSmst. A failed ASSERT_EQ leaves only this lambda, so the second constructor is then
      // skipped.
      ASSERT_EQ(SmmServicesTableLibConstructor(&SystemTable, &SystemTable), EFI_SUCCESS);
      ASSERT_EQ(SmmMemLibConstructor(&SystemTable, &SystemTable), EFI_SUCCESS);
    });
  }

  SmmMachine M;
  EFI_BOOT_SERVICES BootServices;
  EFI_SYSTEM_TABLE SystemTable;
};

// Runs first: before the constructor has the ranges nothing passes.
TEST_F(SmmDriverLibs, EveryBufferIsRefusedBeforeTheRangesAreKnown)
{
  // The fixture does not reset the library's stored ranges, so this holds only while no earlier
  // test in the process has started the driver.
  EXPECT_FALSE(SmmIsBufferOutsideSmram(0x1000, 0x10));
  // Outside SMM there is no table to find.
  EXPECT_EQ(SmmServicesTableLibConstructor(&SystemTable, &SystemTable), EFI_UNSUPPORTED);
  EXPECT_FALSE(InSmm());
}

TEST_F(SmmDriverLibs, BufferOutsideSmramEdges)
{
  StartDriver();
  ASSERT_EQ(gSmst, M.Smst());
  // Each row sits on or next to a boundary. A buffer at S - 0x10 of length 0x10 ends at S - 1 and
  // passes, while length 0x11 reaches S and is refused. At 0xFFFFFFFFFFFFF000, length 0x1000 ends
  // exactly on the last address and passes, but 0x1001 would wrap and is refused before any range
  // is compared.
  struct Case {
    const char *What;
    uint64_t Address, Length;
    bool Outside;
  } Cases[] = {
      {"well below", 0x100000, 0x1000, true},
      {"inside", S + 0x100, 0x10, false},
      {"all of SMRAM", S, E - S, false},
      {"ends on the byte before SMRAM", S - 0x10, 0x10, true},
      {"straddles the start", S - 0x10, 0x11, false},
      {"straddles the end", E - 1, 2, false},
      {"starts right after SMRAM", E, 0x1000, true},
      {"covers SMRAM from both sides", S - 0x1000, (E - S) + 0x2000, false},
      {"zero length inside", S + 0x40, 0, false},
      {"zero length on the last byte", E - 1, 0, false},
      {"zero length right after", E, 0, true},
      {"zero length elsewhere", 0x2000, 0, true},
      {"crosses 4 GB", 0xFFFFF000, 0x2000, true},
      {"ends at the top of the address space", 0xFFFFFFFFFFFFF000ULL, 0x1000, true},
      {"wraps past 2^64", 0xFFFFFFFFFFFFF000ULL, 0x1001, false},
      {"wraps round onto SMRAM", 0xFFFFFFFFFFFFF000ULL, 0x1000 + S + 0x10, false},
      {"everything", 0, MAX_UINT64, false},
  };
  for (const Case &C : Cases) {
    // Comparing with FALSE turns the BOOLEAN into a bool, and the row's text names the failing
    // case.
    EXPECT_EQ(SmmIsBufferOutsideSmram(C.Address, C.Length) != FALSE, C.Outside) << C.What;
  }
}

TEST_F(SmmDriverLibs, AllocationLibraryServesFromSmram)
{
  StartDriver();
  auto *Zeroed = static_cast<UINT8 *>(AllocateZeroPool(300));
  ASSERT_NE(Zeroed, nullptr);
  EXPECT_FALSE(SmmIsBufferOutsideSmram(reinterpret_cast<uint64_t>(Zeroed), 300));
  for (int Index = 0; Index < 300; Index++) {
    ASSERT_EQ(Zeroed[Index], 0);
  }
  const char Text[] = "kept across the copy";
  // sizeof(Text) includes the NUL, so the copy can be compared as a string.
  auto *Copy = static_cast<char *>(AllocateCopyPool(sizeof(Text), Text));
  ASSERT_NE(Copy, nullptr);
  EXPECT_STREQ(Copy, Text);
  // Copy must not be used after this succeeds; from here on Grown is the buffer to free.
  auto *Grown = static_cast<char *>(ReallocatePool(sizeof(Text), 4096, Copy));
  ASSERT_NE(Grown, nullptr);
  EXPECT_STREQ(Grown, Text);
  FreePool(Grown);
  FreePool(Zeroed);

  VOID *Aligned = AllocateAlignedPages(3, 0x10000);
  ASSERT_NE(Aligned, nullptr);
  EXPECT_EQ(reinterpret_cast<uint64_t>(Aligned) % 0x10000, 0u);
  EXPECT_FALSE(SmmIsBufferOutsideSmram(reinterpret_cast<uint64_t>(Aligned), 3 * EFI_PAGE_SIZE));
  // Counted while the three pages are still held, so the difference after the free shows exactly
  // what FreeAlignedPages returned.
  const uint64_t FreeBefore = M.Core.Smram().FreePageCount();
  FreeAlignedPages(Aligned, 3);
  EXPECT_EQ(M.Core.Smram().FreePageCount(), FreeBefore + 3);  // head and tail went back at once
  // Twice the size of SMRAM can never fit, so this checks that failure comes back as null.
  EXPECT_EQ(AllocatePool(SmmMachine::SmramSize * 2), nullptr);
}

}  // namespace
