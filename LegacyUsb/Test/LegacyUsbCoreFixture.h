// The driver's code started in the test process: the fixture runs the
// entry point in SMM on a fresh bench and resets the driver's and its
// libraries' globals around each test, as a fresh image load would.
#pragma once

#include "FakeUefi.h"
#include "LegacyUsbBench.h"
#include "LegacyUsbSmm.h"

#include <Library/SmmServicesTableLib.h>
#include <SupportLib.h>

namespace LegacyUsbTest {

inline void ResetDriver()
{
  gUsb = {};
  gSmst = nullptr;
  SupportLibTest::ResetSupportLib();
}

class LegacyUsbCore : public ::testing::Test {
 protected:
  LegacyUsbCore() { ResetDriver(); }
  ~LegacyUsbCore() override { ResetDriver(); }

  void Start(const Board::UsbStandInOptions &Options = {})
  {
    Usb = &B.AddUsbSupport(Options);
    EFI_STATUS Status = EFI_LOAD_ERROR;
    B.M.Core.RunInSmm([&] { Status = LegacyUsbSmmEntry(B.Dxe.ImageHandle(), B.Dxe.SystemTable()); });
    ASSERT_EQ(Status, EFI_SUCCESS);
    Data = Usb->Data();
  }
  EFI_STATUS ServeSwSmi()
  {
    EFI_STATUS Status = EFI_NOT_STARTED;
    B.M.Core.RunInSmm([&] { Status = UsbSwSmiHandler(nullptr, nullptr, nullptr, nullptr); });
    return Status;
  }

  Bench B;
  Board::UsbSupportStandIn *Usb = nullptr;
  UsbGlobalData *Data = nullptr;
};

}  // namespace LegacyUsbTest
