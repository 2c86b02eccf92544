// The setup driver dispatched by the boot runner: the first boot of the
// default board stores the standard defaults with the board's bytes, and
// the next boot over the same variable store leaves them as they are.
#include "BootRunner.h"
#include "SetupBootFixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace SetupTest {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> ReadBytes(const fs::path &Path)
{
  std::ifstream In(Path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

TEST(SetupBootRunner, FirstBootStoresTheDefaultsAndTheNextBootKeepsThem)
{
  char Template[] = "/tmp/setup-boot-runner-XXXXXX";
  ASSERT_NE(mkdtemp(Template), nullptr);
  fs::path Root = Template;
  fs::create_directories(Root / "images");
  fs::copy_file(PLATFORM_SETUP_DXE_IMAGE, Root / "images" / "PlatformSetupDxe.so");
  ::Boot::Options Opts;
  Opts.OutDir = (Root / "out").string();
  Opts.ImageDir = (Root / "images").string();
  Opts.Quiet = true;
  fs::path Stored = Root / "out" / "variables" / "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9-TavekSetup";

  ::Boot::BootResult First = ::Boot::RunBoot(Opts);
  ASSERT_EQ(First.ExitCode, 0) << First.Summary;
  std::vector<uint8_t> FirstBytes = ReadBytes(Stored);
  ASSERT_EQ(FirstBytes.size(), sizeof(PlatformSetupData));
  PlatformSetupData Record;
  std::memcpy(&Record, FirstBytes.data(), sizeof(Record));
  PlatformSetupData Expected = ExpectedFirstBootRecord(SetupStandIns::BoardIdentity(), 0x3);
  EXPECT_EQ(FirstDifference(Record, Expected), -1);

  ::Boot::BootResult Second = ::Boot::RunBoot(Opts);
  ASSERT_EQ(Second.ExitCode, 0) << Second.Summary;
  EXPECT_EQ(ReadBytes(Stored), FirstBytes);
  fs::remove_all(Root);
}

}  // namespace
}  // namespace SetupTest
