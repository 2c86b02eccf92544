// The boot runner's --qemu path end to end: every driver image dispatched
// on QEMU's devices, the boot's outputs and QEMU's own view of the PCI
// hierarchy after the boot (qemu-pci.json) beside them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "BootRunner.h"
#include "QemuMachine.h"
#include "QmpClient.h"

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path &Path)
{
  std::ifstream In(Path, std::ios::binary);
  std::stringstream S;
  S << In.rdbuf();
  return S.str();
}

TEST(QemuBoot, BootsOnQemuAndWritesQemusViewBesideTheOutputs)
{
  if (!Qemu::QemuMachine::Available()) GTEST_SKIP() << "qemu-system-x86_64 is not installed";
  char Template[] = "/tmp/qemu-boot-XXXXXX";
  ASSERT_NE(mkdtemp(Template), nullptr);
  fs::path Out = Template;

  Boot::Options Opts;
  Opts.OutDir = Out.string();
  Opts.Quiet = true;
  Opts.Qemu = "pcie-root-port,id=rp1,chassis=1,addr=2 nvme,id=ssd,bus=rp1,serial=boot "
              "pcie-root-port,id=rp2,chassis=2,addr=3 x3130-upstream,id=up,bus=rp2 "
              "xio3130-downstream,id=dn1,bus=up,chassis=3,slot=1 e1000e,id=nic,bus=dn1";
  Boot::BootResult Result = Boot::RunBoot(Opts);
  EXPECT_EQ(Result.ExitCode, 0) << Result.Summary;
  bool PciBusRan = false;
  for (const auto &D : Result.Dispatched) PciBusRan |= D.Image == "PciBusDxe" && D.Loaded;
  EXPECT_TRUE(PciBusRan) << Result.Summary;

  std::string Log = ReadFile(Out / "boot.log");
  EXPECT_NE(Log.find(" -device nvme,id=ssd,bus=rp1,serial=boot"), std::string::npos) << Log;
  EXPECT_NE(Log.find("QEMU root bus pcie.0"), std::string::npos) << Log;

  // After the boot the PCI bus driver has numbered the buses: QEMU routes
  // to the devices behind the root ports and the switch.
  std::vector<Qemu::QmpPciFunction> View = Qemu::ParseQueryPci(nlohmann::json::parse(ReadFile(Out / "qemu-pci.json")));
  std::set<std::string> Ids;
  for (const auto &F : View) Ids.insert(F.QdevId);
  for (const char *Id : {"rp1", "ssd", "rp2", "up", "dn1", "nic"}) EXPECT_TRUE(Ids.count(Id)) << Id;
  fs::remove_all(Out);
}

}  // namespace
