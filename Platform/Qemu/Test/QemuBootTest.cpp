// The boot runner's --qemu path end to end: every driver image dispatched
// on QEMU's devices, the boot's outputs, the PCI tree of QEMU's functions
// as the boot left them (pci.json, passing the runner's placement checks)
// and QEMU's own view of the hierarchy after the boot (qemu-pci.json).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "BootRunner.h"
#include "PciTree.h"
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

TEST(QemuBoot, BootsOnQemuAndDescribesQemusPciTree)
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

  // pci.json holds QEMU's functions, each where QEMU has it with the size
  // QEMU decodes, and the placement passes the runner's own checks.
  nlohmann::json Tree = nlohmann::json::parse(ReadFile(Out / "pci.json"));
  ASSERT_EQ(Tree["functions"].size(), View.size());
  for (size_t Index = 0; Index < View.size(); Index++) {
    const nlohmann::json &F = Tree["functions"][Index];
    const Qemu::QmpPciFunction *Q = nullptr;
    for (const auto &Candidate : View) {
      if (Candidate.Bus == F["bus"] && Candidate.Slot == F["device"] && Candidate.Function == F["function"]) Q = &Candidate;
    }
    ASSERT_NE(Q, nullptr) << F.dump();
    EXPECT_EQ(F["vendorId"], Q->VendorId);
    EXPECT_EQ(F["deviceId"], Q->DeviceId);
    for (const nlohmann::json &Bar : F["bars"]) {
      const Qemu::QmpPciRegion *R = Q->Region(Bar["index"].get<uint8_t>());
      ASSERT_NE(R, nullptr) << F.dump();
      EXPECT_EQ(Bar["length"], R->Size) << F.dump();
    }
  }
  for (const std::string &Problem : Boot::CheckPciTree(Tree)) ADD_FAILURE() << Problem;
  fs::remove_all(Out);
}

}  // namespace
