// PciBusDxe as the image the boot runner dispatches: its own copy of the
// driver and library globals, started through the core's ConnectController.
#include "PciBusFixture.h"

#include <ImageServices.h>

namespace PciBusTest {
namespace {

using ImageTest = PciBusFixture;

// InstallStandIns is used instead of Boot because Boot would run the PciBusEntry linked into this
// program. The controllers started below are therefore bound by the dispatched image.
TEST_F(ImageTest, DispatchedImageStartsEveryRootBridge)
{
  InstallStandIns();
  Dxe::ImageServices Images(TheCore->SystemTable());
  TheCore->Attach(Images);
  std::string Error;
  ASSERT_EQ(Images.DispatchDriver(PCI_BUS_DXE_IMAGE, &Error), EFI_SUCCESS) << Error;
  EXPECT_EQ(gPciBus.DriverBinding.DriverBindingHandle, nullptr) << "the image's state is its own";

  for (size_t Root = 0; Root < 2; Root++) {
    ASSERT_EQ(Bs->ConnectController(Host->RootHandle(Root), nullptr, nullptr, FALSE), EFI_SUCCESS);
  }
  // Root 0 gives four handles (nic, p2p, leaf0, leaf1) and root 1 gives one (disk).
  EXPECT_EQ(PciIoHandles().size(), 5u);
  ASSERT_FALSE(Recorder.Reports().empty());
  EXPECT_EQ(Recorder.Reports().front().Value, static_cast<EFI_STATUS_CODE_VALUE>(PCI_PROGRESS_START));

  EXPECT_EQ(Bs->DisconnectController(Host->RootHandle(0), nullptr, nullptr), EFI_SUCCESS);
  // Stopping root 0 takes away its four handles and leaves the disk under root 1, so the restart
  // below has to bring the count from 1 back to 5.
  EXPECT_EQ(PciIoHandles().size(), 1u);
  ASSERT_EQ(Bs->ConnectController(Host->RootHandle(0), nullptr, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(PciIoHandles().size(), 5u);
  EXPECT_EQ(Bs->DisconnectController(Host->RootHandle(0), nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Bs->DisconnectController(Host->RootHandle(1), nullptr, nullptr), EFI_SUCCESS);
}

}  // namespace
}  // namespace PciBusTest
