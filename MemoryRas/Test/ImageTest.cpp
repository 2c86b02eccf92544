// The built driver image, loaded and started in SMM the way the firmware
// dispatches it: its own library globals, its interface in the SMM
// database, and an overflow served through its slots.
#include "MemoryRasFixture.h"

#include <ImageServices.h>

#include <string>

namespace MemoryRasTest {
namespace {

using ImageDispatch = MemoryRasFixture;

TEST_F(ImageDispatch, StartsInSmmAndServesAnOverflow)
{
  Prepare(MakeBoard(3, /*Lockstep=*/true, /*X4=*/true), {});
  Dxe::ImageServices Images(DxeCore.SystemTable());
  DxeCore.Attach(Images);
  EFI_STATUS Status = EFI_LOAD_ERROR;
  std::string Error;
  M.Core.RunInSmm([&] { Status = Images.DispatchDriver(MEMORY_RAS_SMM_IMAGE, &Error); });
  ASSERT_EQ(Status, EFI_SUCCESS) << Error;

  VOID *Interface = nullptr;
  ASSERT_EQ(M.Smst()->SmmLocateProtocol(&gMemoryRasProtocolGuid, nullptr, &Interface), EFI_SUCCESS);
  Ras = static_cast<MemoryRasProtocol *>(Interface);
  // The image's slots, not the copy of the code linked into this test.
  EXPECT_NE(reinterpret_cast<void *>(Ras->ReadCsr), reinterpret_cast<void *>(&ReadCsr));
  EXPECT_EQ(gMemoryRas.Private, nullptr);
  auto Address = reinterpret_cast<uint64_t>(Ras->MemoryMap);
  EXPECT_GE(Address, SmmTest::SmmMachine::SmramBase);
  EXPECT_LT(Address, SmmTest::SmmMachine::SmramBase + SmmTest::SmmMachine::SmramSize);

  Csr().Poke(3, 0xFF, 0x0B0040B0, 0x1234);
  EXPECT_EQ(Ras->ReadCsr(3, 0xFF, 0x0B0040B0), 0x1234u);

  Overflow(3, 1, 7, 19);
  ASSERT_EQ(Served.size(), 1u);
  ASSERT_EQ(Served[0].Handled.size(), 1u);
  EXPECT_EQ(Served[0].Handled[0].Node, 3);
  EXPECT_EQ(Served[0].Handled[0].Channel, 0);  // device 19 of an x4 rank: the lockstep partner
  EXPECT_EQ(Served[0].Handled[0].Dimm, 2);
  EXPECT_EQ(Served[0].Handled[0].Rank, 1);
  EXPECT_EQ(Controllers->OverflowBits(3, 1), 0);
  EXPECT_EQ(Controllers->OverflowSignal(1), OVERFLOW_SIGNAL_ARMED);
}

}  // namespace
}  // namespace MemoryRasTest
