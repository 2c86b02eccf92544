// The boot runner end to end: dispatch, the boot log, the variable store
// across boots, and the exit code.
#include "BootRunner.h"
#include "PciTree.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

const char *const ProbeGuid = "5C0F6E0A-1B7D-4E42-9A33-6D0B8E21475F";

std::string ReadFile(const fs::path &Path)
{
  std::ifstream In(Path, std::ios::binary);
  std::stringstream S;
  S << In.rdbuf();
  return S.str();
}

uint32_t BootCount(const fs::path &Out)
{
  std::string Bytes = ReadFile(Out / "variables" / (std::string(ProbeGuid) + "-BootCount"));
  uint32_t Value = 0;
  if (Bytes.size() == sizeof(Value)) {
    memcpy(&Value, Bytes.data(), sizeof(Value));
  }
  return Value;
}

class BootRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    char Template[] = "/tmp/boot-runner-test-XXXXXX";
    ASSERT_NE(mkdtemp(Template), nullptr);
    Root = Template;
    fs::create_directories(Root / "images");
  }
  void TearDown() override { fs::remove_all(Root); }

  // Puts a probe image in the image folder under a driver's name.
  void Install(const char *Probe, const char *AsDriver)
  {
    fs::copy_file(Probe, Root / "images" / (std::string(AsDriver) + ".so"), fs::copy_options::overwrite_existing);
  }

  Boot::BootResult Run(bool ResetNvram = false, const std::string &Board = "")
  {
    Boot::Options Opts;
    Opts.OutDir = (Root / "out").string();
    Opts.ImageDir = (Root / "images").string();
    Opts.ResetNvram = ResetNvram;
    Opts.BoardFile = Board;
    Opts.Quiet = true;
    return Boot::RunBoot(Opts);
  }

  fs::path Root;
};

TEST_F(BootRunnerTest, DispatchesInFirmwareOrderAndWritesTheOutputs)
{
  Install(PROBE_GOOD, "PlatformSetupDxe");
  Install(PROBE_GOOD, "ErrorHandlerSmm");  // SMM drivers start inside SMM
  Boot::BootResult Result = Run();
  ASSERT_EQ(Result.ExitCode, 0) << Result.Summary;
  ASSERT_EQ(Result.Dispatched.size(), 6u);
  for (size_t Index = 0; Index < 6; Index++) {
    EXPECT_EQ(Result.Dispatched[Index].Image, Boot::DriverOrder[Index]);
  }
  EXPECT_TRUE(Result.Dispatched[0].Present);
  EXPECT_FALSE(Result.Dispatched[1].Present);
  EXPECT_TRUE(Result.Dispatched[4].Present);

  std::string Log = ReadFile(Root / "out" / "boot.log");
  // Status codes are logged when the entry point returns.
  const char *InOrder[] = {"dispatch PlatformSetupDxe", "COM1: boot probe up",
                           "status code: type 0x1 value 0x2010000", "PlatformSetupDxe entry point: Success",
                           "dispatch PciBusDxe: not built", "dispatch ErrorHandlerSmm",
                           "signal end of DXE",         "signal ready to boot",
                           "signal legacy boot",        "exit boot services: Success"};
  size_t At = 0;
  for (const char *Text : InOrder) {
    size_t Found = Log.find(Text, At);
    EXPECT_NE(Found, std::string::npos) << "missing or out of order: " << Text << "\n" << Log;
    if (Found != std::string::npos) {
      At = Found;
    }
  }
  EXPECT_EQ(ReadFile(Root / "out" / "com1.txt"), "boot probe up\nboot probe up\n");

  std::string Index = ReadFile(Root / "out" / "variables" / "index.txt");
  EXPECT_NE(Index.find(std::string(ProbeGuid) + "\tBootCount\t"), std::string::npos) << Index;
  EXPECT_NE(Index.find(std::string(ProbeGuid) + "\tScratch\t"), std::string::npos) << Index;
  // Only the setup driver's image carries the forms' package list.
  std::string Length = ReadFile(Root / "out" / "variables" / (std::string(ProbeGuid) + "-PackageListLength"));
  ASSERT_EQ(Length.size(), 4u);
  uint32_t PackageLength = 0;
  memcpy(&PackageLength, Length.data(), 4);
  EXPECT_GT(PackageLength, 100000u);
  // The second image is the next driver of the same boot, so it counted too.
  EXPECT_EQ(BootCount(Root / "out"), 2u);
}

TEST_F(BootRunnerTest, NonVolatileVariablesSurviveTheNextBoot)
{
  Install(PROBE_GOOD, "PlatformSetupDxe");
  ASSERT_EQ(Run().ExitCode, 0);
  EXPECT_EQ(BootCount(Root / "out"), 1u);
  ASSERT_EQ(Run().ExitCode, 0);
  EXPECT_EQ(BootCount(Root / "out"), 2u);
  // The volatile variable is there again only because the driver set it again.
  EXPECT_TRUE(fs::exists(Root / "out" / "variables" / (std::string(ProbeGuid) + "-Scratch")));
  ASSERT_EQ(Run(/*ResetNvram=*/true).ExitCode, 0);
  EXPECT_EQ(BootCount(Root / "out"), 1u);
}

TEST_F(BootRunnerTest, AFailingEntryPointFailsTheBoot)
{
  Install(PROBE_FAILING, "AcpiPlatformDxe");
  Boot::BootResult Result = Run();
  EXPECT_EQ(Result.ExitCode, 1);
  EXPECT_NE(Result.Summary.find("AcpiPlatformDxe: Device Error"), std::string::npos) << Result.Summary;
  // The boot still went on to the hand-off and wrote its log.
  EXPECT_NE(ReadFile(Root / "out" / "boot.log").find("exit boot services"), std::string::npos);
}

TEST_F(BootRunnerTest, AnImageThatCannotLoadFailsTheBoot)
{
  std::ofstream(Root / "images" / "PciBusDxe.so") << "not an image";
  Boot::BootResult Result = Run();
  EXPECT_EQ(Result.ExitCode, 1);
  EXPECT_NE(Result.Summary.find("PciBusDxe: load error"), std::string::npos) << Result.Summary;
}

TEST_F(BootRunnerTest, ABadBoardFileIsReportedWithoutBooting)
{
  std::ofstream(Root / "board.json") << "{ \"processors\": 7 }";
  Boot::BootResult Result = Run(false, (Root / "board.json").string());
  EXPECT_EQ(Result.ExitCode, 2);
  EXPECT_NE(Result.Summary.find("board"), std::string::npos) << Result.Summary;
  Result = Run(false, (Root / "missing.json").string());
  EXPECT_EQ(Result.ExitCode, 2);
}

// The PCI bus driver on the default board: the four progress codes of the
// enumeration in the boot log, and a PCI tree in out/pci.json whose
// placement is sound.
TEST_F(BootRunnerTest, DefaultBoardPciTreeIsSoundlyPlaced)
{
  Install(PCI_BUS_IMAGE, "PciBusDxe");
  Boot::BootResult Result = Run(/*ResetNvram=*/true);
  ASSERT_EQ(Result.ExitCode, 0) << Result.Summary;
  std::string Log = ReadFile(Root / "out" / "boot.log");
  for (const char *Code : {"value 0x2010000 ", "value 0x2011000 ", "value 0x2011001 ", "value 0x2010004 "}) {
    EXPECT_NE(Log.find(Code), std::string::npos) << Code;
  }
  nlohmann::json Tree = nlohmann::json::parse(ReadFile(Root / "out" / "pci.json"));
  ASSERT_FALSE(Tree["functions"].empty());
  size_t Started = 0;
  for (const auto &F : Tree["functions"]) {
    Started += F["state"] == "started" ? 1 : 0;
    EXPECT_TRUE(F.contains("vendorId") && F.contains("deviceId") && F.contains("classCode") && F.contains("headerType"));
  }
  EXPECT_GT(Started, 0u);
  std::vector<std::string> Problems = Boot::CheckPciTree(Tree);
  std::string All;
  for (const std::string &P : Problems) {
    All += P + "\n";
  }
  EXPECT_TRUE(Problems.empty()) << All;
}

}  // namespace
