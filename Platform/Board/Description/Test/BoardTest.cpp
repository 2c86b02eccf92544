/*
 * Checks that a board description loads, is refused with a precise reason when it is wrong, and
 * builds into a machine that answers like hardware. Most tests start from the built-in default
 * board, either as an object or as JSON with a field changed, and pass it to BuildMachine. The
 * results are then read back through ECAM, port I/O, legacy memory or the installed hardware
 * calls. Machines map their RAM at fixed host addresses, so a test has to let one go before it
 * builds the next.
 */
#include <Hw/HwInterface.h>

#include "Board.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <unistd.h>

namespace {

using namespace Machine;
using nlohmann::json;

// Reads configuration space through the default board's ECAM window at 0x80000000. In the standard
// layout 80:05.2 lies at 0x80000000 + (0x80 << 20) + (5 << 15) + (2 << 12) = 0x8802A000.
uint32_t Ecam(SimulatedPlatform &P, uint8_t Bus, uint8_t Dev, uint8_t Fn, uint16_t Reg, uint8_t Width = 4)
{
  return static_cast<uint32_t>(P.MmioRead(0x80000000ULL + Pci::PciEcamOffset(Bus, Dev, Fn, Reg), Width));
}

TEST(Board, DefaultBoardBuildsARunningMachine)
{
  Board B = Board::Default();
  EXPECT_EQ(B.Processors.Sockets, 2u);
  // 2 sockets x 8 cores x 2 threads.
  EXPECT_EQ(B.Processors.Count(), 32u);
  EXPECT_EQ(B.Processors.ThreadsPerCore, 2u);
  std::string Summary = B.Describe();
  EXPECT_NE(Summary.find("2 sockets x 8 cores x 2 threads = 32 processors"), std::string::npos) << Summary;
  EXPECT_NE(Summary.find("node 3 (socket 1 controller 1): 2 channels, 3 DIMMs, 36 GiB"), std::string::npos) << Summary;
  EXPECT_NE(Summary.find("    00.0 nvme0"), std::string::npos) << Summary;
  EXPECT_EQ(B.Memory.Nodes.size(), 4u);
  for (const BoardMemoryNode &N : B.Memory.Nodes) {
    for (const BoardChannel &C : N.Channels) {
      for (const BoardDimm &D : C.Dimms) EXPECT_EQ(D.Type, "DDR4");
    }
  }
  BuiltMachine M = BuildMachine(B);
  SimulatedPlatform &P = *M.Platform;

  // RAM is mapped at its own addresses, below the sanitizer's reserve.
  EXPECT_TRUE(M.Memory->Contains(0x100000, 0x5FF00000));
  EXPECT_LE(0x100000 + 0x5FF00000ULL, PhysicalMemory::SanitizerSafeLimit);
  EXPECT_TRUE(M.Memory->Contains(B.Memory.TsegBase, B.Memory.TsegSize));
  *reinterpret_cast<volatile uint32_t *>(B.Memory.TsegBase) = 0x5EC0;
  // The value was stored through a plain host pointer and is read back through the platform, which
  // shows that both see the same memory at the same address.
  EXPECT_EQ(P.MmioRead(B.Memory.TsegBase, 4), 0x5EC0u);

  // The root buses answer; a function on each root bridge.
  EXPECT_EQ(Ecam(P, 0, 0, 0, 0), 0x0E001E5Au);
  // Starting one byte after the programming interface, two bytes give subclass 04h and base class
  // 06h: a PCI-to-PCI bridge.
  EXPECT_EQ(Ecam(P, 0x80, 1, 0, Pci::PCI_CLASS_PROG + 1, 2), 0x0604u);
  // A two-byte read at offset 0 returns the vendor ID alone, the low half of the dword checked
  // above for 00:00.0.
  EXPECT_EQ(Ecam(P, 0x80, 5, 2, 0, 2), 0x1E5Au);
  // Multi-function devices say so in function 0's header type.
  EXPECT_EQ(Ecam(P, 0, 31, 0, Pci::PCI_HEADER_TYPE, 1), 0x80u);
  // Device 20 has a single function, so bit 7 stays clear. Device 31 above has it set over header
  // layout 0, which gives 0x80.
  EXPECT_EQ(Ecam(P, 0, 20, 0, Pci::PCI_HEADER_TYPE, 1), 0x00u);
  // Behind the switch once the buses are numbered.
  P.PciWrite(0, 2, 0, Pci::PCI_PRIMARY_BUS, 4, 0x00050100);
  // From the low byte up, the register holds the primary, secondary and subordinate bus: here 1, 2
  // and 5. The writes go from the root downwards, because bus 2 can be reached only after this
  // bridge forwards it.
  P.PciWrite(1, 0, 0, Pci::PCI_PRIMARY_BUS, 4, 0x00050201);
  P.PciWrite(2, 0, 0, Pci::PCI_PRIMARY_BUS, 4, 0x00030302);
  // The dword holds the revision in its low byte. Shifting it out leaves class 01h, subclass 08h,
  // interface 02h, an NVMe controller.
  EXPECT_EQ(Ecam(P, 3, 0, 0, Pci::PCI_REVISION_ID, 4) >> 8, 0x010802u) << "nvme0";
  // The empty slot below sw-dn2 has no link.
  P.PciWrite(2, 2, 0, Pci::PCI_PRIMARY_BUS, 4, 0x00050502);
  // Bus 5 is routed by the write above, yet nobody answers there, and a configuration read without
  // an answer returns all ones.
  EXPECT_EQ(Ecam(P, 5, 0, 0, 0), 0xFFFFFFFFu);
  int Functions = 0;
  P.Pci().ForEachFunction([&](PciFunction &) { Functions++; });
  EXPECT_EQ(Functions, 27);

  // Chipset: PM timer at 408h through the LPC decode, COM1, super-I/O, RTC.
  uint32_t Before = P.IoRead(0x408, 4);
  M.Clock->Advance(1000000);
  // The ACPI timer runs at 3.579545 MHz. The clock advances by a million nanoseconds, or 1 ms,
  // which makes 3579.5 ticks, counted as 3579.
  EXPECT_EQ(P.IoRead(0x408, 4) - Before, 3579u);
  // Port 3FDh is COM1's line status register. Bits 5 and 6 say that the transmitter is empty, and
  // code that polls before sending would hang without them.
  EXPECT_EQ(P.IoRead(0x3FD, 1) & 0x60, 0x60u);
  // 0x5A is the chip's enter key, the one listed in SuperIo[0].EnterKey. Without it the index and
  // data ports at 4Eh and 4Fh don't expose the configuration registers.
  P.IoWrite(0x4E, 1, 0x5A);
  P.IoWrite(0x4E, 1, 0x20);
  EXPECT_EQ(P.IoRead(0x4F, 1), 0x03u);
  P.IoWrite(0x4E, 1, 0xA5);
  // RTC register 9 is the two-digit year, which comes from the board's WallClock setting.
  P.IoWrite(0x70, 1, 0x09);
  EXPECT_EQ(P.IoRead(0x71, 1), 0x26u);
  EXPECT_EQ(P.Csr().SocketCount(), 2);
  // The xAPIC page reaches the processors: 32 of them, the caller's APIC answering.
  EXPECT_EQ(M.Cpus->Count(), 32u);
  // Offset 30h is the APIC version register. All ones would mean that no device claimed the
  // address.
  EXPECT_NE(P.MmioRead(0xFEE00030, 4), 0xFFFFFFFFu);
  // Exactly the one read above. Another APIC read through P earlier in this test would change the
  // count.
  EXPECT_EQ(P.Counts("local-apic").Reads, 1u);

  // The BIOS data area as the earlier phase left it.
  uint16_t Word = 0;
  P.LegacyRead(0x40E, &Word, 2);
  EXPECT_EQ(Word, 0x9FC0);
  P.LegacyRead(0x413, &Word, 2);
  EXPECT_EQ(Word, 639);
  P.LegacyRead(0x400, &Word, 2);
  EXPECT_EQ(Word, 0x3F8);
  uint8_t EbdaKiB = 0;
  // The EBDA segment 0x9FC0 times 16 is 0x9FC00. Its 1 KiB fills the gap between the 639 KiB of
  // base memory and 640 KiB.
  P.LegacyRead(0x9FC00, &EbdaKiB, 1);
  EXPECT_EQ(EbdaKiB, 1);
}

// Install() makes the machine the backend of the global Hw calls. The inner block ends its life,
// and the checks after the block show that destroying it also removes both backends.
TEST(Board, InstalledMachineAnswersHardwareCalls)
{
  {
    BuiltMachine M = BuildMachine(Board::Default());
    M.Install();
    EXPECT_EQ(HwMmioRead(0x80000000ULL, 4), 0x0E001E5Au);
    UINT32 Eax = 0, Ebx = 0, Ecx = 0, Edx = 0;
    HwCpuid(1, 0, &Eax, &Ebx, &Ecx, &Edx);
    // CPUID leaf 1 returns the processor signature in EAX, so this shows that the call reached the
    // board's processors.
    EXPECT_EQ(Eax, Board::Default().Processors.Signature);
  }
  EXPECT_EQ(GetPlatformBackend(), nullptr);
  EXPECT_EQ(GetCpuBackend(), nullptr);
}

// Compares the JSON written before and after a reload. A field that ToJson itself leaves out would
// be equal on both sides, so selected values are also checked one by one.
TEST(Board, JsonRoundTripKeepsEverything)
{
  Board B = Board::Default();
  json First = B.ToJson();
  Board Again = Board::FromJson(First);
  EXPECT_EQ(Again.ToJson(), First);
  EXPECT_EQ(Again.RootBridges.size(), 2u);
  EXPECT_EQ(Again.UsbDevices.size(), 3u);
  const BoardPciDevice &Nic = Again.RootBridges[0].Devices[1].Devices[0];
  EXPECT_EQ(Nic.Name, "nic0");
  ASSERT_EQ(Nic.Config.Capabilities.size(), 7u);
  EXPECT_EQ(Nic.Config.Capabilities[6].VfBars[0].Size, 16384u);
  EXPECT_EQ(Again.Chipset.SuperIo[0].EnterKey, std::vector<uint8_t>{0x5A});
  // The board's PCI records: a slot, and an on-board function wired on INTB only.
  const BoardPciDevice &Slot = Again.RootBridges[0].Devices[1];
  ASSERT_TRUE(Slot.HasRouting);
  EXPECT_TRUE(Slot.Routing.Slot);
  EXPECT_EQ(Slot.Routing.SlotNumber, 1);
  // The first index is the interrupt pin, from 0 for INTA to 3 for INTD.
  EXPECT_EQ(Slot.Routing.Apic[3][0], 27);
  const BoardPciDevice &Sata = Again.RootBridges[0].Devices[11];
  ASSERT_TRUE(Sata.HasRouting);
  EXPECT_FALSE(Sata.Routing.Slot);
  // A link of 0 marks a pin that isn't wired: INTA here, while INTB in the next entry has link
  // 0x63.
  EXPECT_EQ(Sata.Routing.Pirq[0].Link, 0);
  EXPECT_EQ(Sata.Routing.Pirq[1].Link, 0x63);
  // One bit per IRQ: 0xDEB8 allows 3, 4, 5, 7, 9, 10, 11, 12, 14 and 15.
  EXPECT_EQ(Sata.Routing.Pirq[1].IrqBitmap, 0xDEB8);
  EXPECT_EQ(Sata.Routing.Apic[1][0], 19);
  EXPECT_EQ(Sata.Routing.Apic[1][1], 8);
  EXPECT_FALSE(Again.RootBridges[0].Devices[4].HasRouting);
}

TEST(Board, BadFilesNameTheFieldAndTheReason)
{
  // Pointer is a JSON pointer to the value to replace, while Field is the dotted path expected in
  // the error. They can differ when the rule concerns the enclosing entry: changing
  // Nodes/1/Controller to 0 is reported at Memory.Nodes[1]. In the last case, offset 5467 plus 2
  // bytes ends at 5469, one past the 5468-byte record.
  struct Case {
    const char *Pointer;
    json Value;
    const char *Field;
    const char *Reason;
  } Cases[] = {
      {"/Processors/Sockets", 9, "Processors.Sockets", "out of range"},
      {"/Processors/Cores", 4, "Processors.Cores", "unknown field"},
      {"/Memory/Tseg/Size", "3MiB", "Memory.Tseg.Size", "power of two"},
      {"/Memory/Tseg/Base", "0x70000000", "Memory.Tseg", "inside one RAM range"},
      {"/Memory/Ram/0/Base", "0x1000", "Memory.Ram[0].Base", "legacy region"},
      {"/Memory/Nodes/1/Controller", 0, "Memory.Nodes[1]", "listed twice"},
      {"/Memory/Nodes/0/Channels/0/Dimms/0/Ranks", 3, "Memory.Nodes[0].Channels[0].Dimms[0].Ranks", "1, 2 or 4"},
      {"/Memory/Nodes/2/Channels/1/Channel", 2, "Memory.Nodes[2].Channels[1].Channel", "two controllers"},
      {"/Memory/Nodes/0/Channels/0/Dimms/0/Type", "SDR", "Memory.Nodes[0].Channels[0].Dimms[0].Type", "DDR3 or DDR4"},
      {"/Memory/Nodes/0/Channels/0/Dimms/0/Size", "1x", "Memory.Nodes[0].Channels[0].Dimms[0].Size", "not a number"},
      {"/Pci/RootBridges/1/Buses", json::array({"0x70", "0xFF"}), "Pci.RootBridges[1].Buses", "overlaps pci0"},
      {"/Pci/RootBridges/0/Devices/11/Bars/0/Size", 12, "Pci.RootBridges[0].Devices[11].Bars[0].Size", "power of two"},
      {"/Pci/RootBridges/0/Devices/11/Bars/1/Index", 0, "Pci.RootBridges[0].Devices[11].Bars[1].Index", "already used"},
      {"/Pci/RootBridges/0/Devices/12/Function", 2, "Pci.RootBridges[0].Devices[12].Device", "already taken"},
      {"/Pci/RootBridges/0/Devices/1/Devices/0/Bars/1/Index", 5,
       "Pci.RootBridges[0].Devices[1].Devices[0].Bars[1].Index", "needs the next slot"},
      {"/Pci/RootBridges/0/Devices/1/Capabilities/0/PortType", "Endpoint",
       "Pci.RootBridges[0].Devices[1].Capabilities[0].PortType", "a bridge is"},
      {"/Pci/RootBridges/0/Devices/0/Devices", json::array(), "Pci.RootBridges[0].Devices[0].Devices", "only a bridge"},
      {"/Pci/RootBridges/0/Devices/0/VendorId", true, "Pci.RootBridges[0].Devices[0].VendorId", "expected a number"},
      {"/Pci/RootBridges/0/Devices/6/Routing/Irq", 5, "Pci.RootBridges[0].Devices[6].Routing.Irq", "unknown field"},
      {"/Pci/RootBridges/0/Devices/6/Routing/Pirq/0/Bitmap", 5, "Pci.RootBridges[0].Devices[6].Routing.Pirq[0].Bitmap",
       "unknown field"},
      {"/Pci/RootBridges/0/Devices/6/Routing/Apic/0/Input", 256, "Pci.RootBridges[0].Devices[6].Routing.Apic[0].Input",
       "out of range"},
      {"/Pci/RootBridges/0/Devices/1/Routing/Slot", 0, "Pci.RootBridges[0].Devices[1].Routing.Slot", "out of range"},
      {"/Pci/RootBridges/0/Devices/6/Routing/Pirq", json::array({{{"Link", 1}}, {{"Link", 2}}, {{"Link", 3}}, {{"Link", 4}}, {{"Link", 5}}}),
       "Pci.RootBridges[0].Devices[6].Routing.Pirq", "at most four pins"},
      {"/Chipset/PmBase", "0x410", "Chipset.PmBase", "128-byte aligned"},
      {"/SetupOverrides", json::array({{{"Offset", 5467}, {"Bytes", {1, 2}}}}), "SetupOverrides[0].Bytes",
       "5468-byte setup record"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Pointer);
    // Parsed afresh for each case, so that a single field is wrong and earlier changes can't cause
    // the error.
    json J = json::parse(Board::DefaultJson());
    // Indexing by pointer creates a member that doesn't exist yet. The "unknown field" cases need
    // this to add their extra names.
    J[json::json_pointer(C.Pointer)] = C.Value;
    try {
      Board::FromJson(J);
      // Reached only when nothing was thrown, which would otherwise let the case pass unnoticed.
      ADD_FAILURE() << "accepted";
    } catch (const BoardError &Error) {
      // The field must match exactly, the reason only has to contain the expected words.
      EXPECT_EQ(Error.Field(), C.Field);
      EXPECT_NE(Error.Reason().find(C.Reason), std::string::npos) << Error.what();
    }
  }
  // Missing fields and broken JSON.
  json J = json::parse(Board::DefaultJson());
  J["Memory"].erase("Tseg");
  try {
    Board::FromJson(J);
    ADD_FAILURE() << "accepted";
  } catch (const BoardError &Error) {
    // Fixes the text of what() as well: field, colon, space, reason.
    EXPECT_STREQ(Error.what(), "Memory.Tseg: missing");
  }
  // The JSON library's own parse error must not escape; callers get BoardError for broken text
  // too.
  EXPECT_THROW(Board::Parse("{ \"Name\": "), BoardError);
  try {
    Board::Load("/nonexistent/board.json");
    ADD_FAILURE() << "loaded";
  } catch (const BoardError &Error) {
    // When the file can't be read there is no field to name, so its path takes that place.
    EXPECT_EQ(Error.Field(), "/nonexistent/board.json");
  }
}

// Gives a test its own directory and deletes it with its contents at the end of the scope, also
// when an assertion returns early.
class TempDir {
 public:
  TempDir()
  {
    // mkdtemp replaces the six X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char Template[] = "/tmp/fwboardXXXXXX";
    Path = mkdtemp(Template);
  }
  ~TempDir()
  {
    std::string Command = "rm -rf '" + Path + "'";
    if (system(Command.c_str()) != 0) perror("rm");
  }
  std::string Path;
};

// The ROM is named without a directory and lies next to board.json, so this also covers lookup
// relative to the place the board was loaded from.
TEST(Board, OptionRomFileIsReadThroughTheRomBar)
{
  TempDir Dir;
  {
    std::ofstream Rom(Dir.Path + "/nic.rom", std::ios::binary);
    Rom << std::string("\x55\xAA\x04", 3);
  }
  json J = json::parse(Board::DefaultJson());
  // A reference into J: setting Nic's ROM file changes the document that is written out here and
  // parsed again further down.
  json &Nic = J["Pci"]["RootBridges"][1]["Devices"][0]["Devices"][0];
  Nic["Rom"]["File"] = "nic.rom";
  {
    // The stream is closed at the end of its block, so the file is complete before Board::Load
    // opens it.
    std::ofstream Out(Dir.Path + "/board.json");
    Out << J.dump(2);
  }
  {
    // The block also ends this machine. If it lived on, the builds below would fail on
    // Memory.Ram[0] before they got to the ROM file.
    Board B = Board::Load(Dir.Path + "/board.json");
    BuiltMachine M = BuildMachine(B);
    SimulatedPlatform &P = *M.Platform;
    // Root port 80:01.0 -> bus 0x81; open its memory window and the ROM.
    P.PciWrite(0x80, 1, 0, Pci::PCI_PRIMARY_BUS, 4, 0x00818180);
    // The low half is the base and the high half the limit, in 1 MiB steps. The bridge forwards
    // 0xC8000000 to 0xC81FFFFF.
    P.PciWrite(0x80, 1, 0, Pci::PCI_MEMORY_BASE, 4, 0xC810C800);
    P.PciWrite(0x80, 1, 0, Pci::PCI_COMMAND, 2, Pci::PCI_COMMAND_MEMORY);
    P.PciWrite(0x81, 0, 0, Pci::PCI_ROM_ADDRESS, 4, 0xFFFFFFFF);
    // Writing all ones sizes the ROM. The address bits that stay set, 0xFFFF0000, mean 64 KiB, and
    // bit 0 is the enable bit.
    EXPECT_EQ(P.PciRead(0x81, 0, 0, Pci::PCI_ROM_ADDRESS, 4), 0xFFFF0001u);
    // Bit 0 enables the ROM at 0xC8000000. It decodes only together with the memory bit in the
    // command register, set next.
    P.PciWrite(0x81, 0, 0, Pci::PCI_ROM_ADDRESS, 4, 0xC8000001);
    P.PciWrite(0x81, 0, 0, Pci::PCI_COMMAND, 2, Pci::PCI_COMMAND_MEMORY);
    // Little-endian, the file's bytes 55 AA 04 come first. The file ends there, and the fourth
    // byte reads as 0xFF.
    EXPECT_EQ(P.MmioRead(0xC8000000, 4), 0xFF04AA55u);
  }

  // A ROM file that is missing or larger than the ROM BAR is refused by name.
  {
    std::ofstream Big(Dir.Path + "/big.rom", std::ios::binary);
    // 0x10001 bytes is one more than the 64 KiB ROM.
    Big << std::string(0x10001, '\xFF');
  }
  for (const char *File : {"missing.rom", "big.rom"}) {
    SCOPED_TRACE(File);
    Nic["Rom"]["File"] = File;
    try {
      // The directory is passed in because a board parsed from memory has no file location of its
      // own. The first failed build must release its RAM, or the second round would report a
      // memory error instead.
      BuildMachine(Board::FromJson(J, Dir.Path));
      ADD_FAILURE() << "built";
    } catch (const BoardError &Error) {
      EXPECT_EQ(Error.Field(), "Pci.RootBridges[1].Devices[0].Devices[0].Rom.File");
      EXPECT_NE(Error.Reason().find(File), std::string::npos) << Error.what();
    }
  }
}

// The first machine holds the default RAM addresses, so a second one can't map them. It must fail
// with the name of the first range rather than share or replace that memory.
TEST(Board, RamTheHostCannotMapIsReported)
{
  BuiltMachine First = BuildMachine(Board::Default());
  try {
    BuildMachine(Board::Default());
    ADD_FAILURE() << "mapped twice";
  } catch (const BoardError &Error) {
    EXPECT_EQ(Error.Field(), "Memory.Ram[0]");
  }
}

}  // namespace
