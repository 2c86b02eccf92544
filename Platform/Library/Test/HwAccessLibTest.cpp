// The hardware-access libraries (IoLib, PciCf8Lib, PciExpressLib, DebugLib
// and BaseLib's processor functions) against recording backends: each
// call must become exactly the processor accesses a real machine would
// see, in order, with the right width.
#include <Library/BaseLib.h>
#include <Library/DebugLib.h>
#include <Library/IoLib.h>
#include <Library/PciCf8Lib.h>
#include <Library/PciExpressLib.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "HwBackend.h"

namespace {

// One logged access, with Width in bytes. The defaulted comparison lets a test check a whole log,
// order included, with a single EXPECT_EQ.
struct Access {
  char Kind;  // 'i' port read, 'o' port write, 'r' MMIO read, 'w' MMIO write
  uint64_t Address;
  uint8_t Width;
  uint64_t Value;
  bool operator==(const Access &) const = default;
};

// GoogleTest uses this to print mismatches, for example "o 0xcf8/4 = 0x80021944". Width is cast to
// int because a uint8_t would print as a character.
std::ostream &operator<<(std::ostream &Out, const Access &A)
{
  return Out << A.Kind << " 0x" << std::hex << A.Address << "/" << std::dec << int(A.Width) << " = 0x" << std::hex
             << A.Value << std::dec;
}

// Registers are bytes in a sparse map; the log records every access.
class RecordingPlatform : public Machine::PlatformBackend {
 public:
  std::vector<Access> Log;
  // Bytes that were never written read as zero.
  std::map<uint64_t, uint8_t> Ports, Memory;
  // CF8/CFC: a configuration space behind the data window.
  uint32_t Cf8 = 0;
  // Keyed by the CF8 value without its enable bit and low two bits, plus the byte offset inside
  // the data window.
  std::map<uint32_t, uint8_t> Config;

  // Assembles a little-endian value: bytes 0xCD at 0x1F0 and 0xAB at 0x1F1 read as 0xABCD with
  // width 2. Using find keeps reads from adding entries to the map.
  static uint64_t Get(std::map<uint64_t, uint8_t> &Space, uint64_t Address, uint8_t Width)
  {
    uint64_t Value = 0;
    for (int B = 0; B < Width; B++) {
      auto It = Space.find(Address + B);
      Value |= static_cast<uint64_t>(It == Space.end() ? 0 : It->second) << (8 * B);
    }
    return Value;
  }
  // The inverse of Get: the lowest byte goes to the lowest address, so a value may be written at
  // one width and read at another.
  static void Put(std::map<uint64_t, uint8_t> &Space, uint64_t Address, uint8_t Width, uint64_t Value)
  {
    for (int B = 0; B < Width; B++) {
      Space[Address + B] = static_cast<uint8_t>(Value >> (8 * B));
    }
  }

  uint32_t IoRead(uint16_t Port, uint8_t Width) override
  {
    uint32_t Value;
    // The window reaches configuration space only while bit 31 of CF8 is set; otherwise these are
    // ordinary ports. With CF8 at 0x80021944, a read of port 0xCFE starts at key 0x21946.
    if (Port >= 0xCFC && Port <= 0xCFF && (Cf8 & 0x80000000U)) {
      Value = 0;
      for (int B = 0; B < Width; B++) {
        Value |= static_cast<uint32_t>(Config[(Cf8 & 0x7FFFFFFC) + (Port - 0xCFC) + B]) << (8 * B);
      }
    } else {
      Value = static_cast<uint32_t>(Get(Ports, Port, Width));
    }
    Log.push_back({'i', Port, Width, Value});
    return Value;
  }
  void IoWrite(uint16_t Port, uint8_t Width, uint32_t Value) override
  {
    Log.push_back({'o', Port, Width, Value});
    // Only a 4-byte write selects a configuration address; a narrower write to 0xCF8 lands in the
    // plain port map.
    if (Port == 0xCF8 && Width == 4) {
      Cf8 = Value;
    } else if (Port >= 0xCFC && Port <= 0xCFF && (Cf8 & 0x80000000U)) {
      for (int B = 0; B < Width; B++) {
        Config[(Cf8 & 0x7FFFFFFC) + (Port - 0xCFC) + B] = static_cast<uint8_t>(Value >> (8 * B));
      }
    } else {
      Put(Ports, Port, Width, Value);
    }
  }
  uint64_t MmioRead(uint64_t Address, uint8_t Width) override
  {
    uint64_t Value = Get(Memory, Address, Width);
    Log.push_back({'r', Address, Width, Value});
    return Value;
  }
  void MmioWrite(uint64_t Address, uint8_t Width, uint64_t Value) override
  {
    Log.push_back({'w', Address, Width, Value});
    Put(Memory, Address, Width, Value);
  }
  // The legacy hooks do nothing: they are not logged and the read leaves its buffer unchanged.
  void LegacyRead(uint32_t, void *, uint32_t) override {}
  void LegacyWrite(uint32_t, const void *, uint32_t) override {}

  // Rebuilds the debug output from the log, one character per write to the debug port, and also
  // checks that each such write was one byte wide.
  std::string DebugText() const
  {
    std::string Text;
    for (const auto &A : Log) {
      if (A.Kind == 'o' && A.Address == DEBUG_LIB_PORT) {
        EXPECT_EQ(A.Width, 1);
        Text += static_cast<char>(A.Value);
      }
    }
    return Text;
  }
};

// Stands in for the processor: registers and the interrupt flag are plain fields that a test can
// preset, and side effects are counted or recorded for later checks.
class RecordingCpu : public Machine::CpuBackend {
 public:
  std::map<uint32_t, uint64_t> Msrs;
  std::vector<std::pair<uint32_t, uint64_t>> MsrWrites;
  bool Interrupts = true;
  std::vector<bool> InterruptChanges;
  int Pauses = 0, Flushes = 0;
  uint64_t FlushedLine = 0;

  // An index that was not preset reads as zero.
  uint64_t ReadMsr(uint32_t Index) override { return Msrs[Index]; }
  void WriteMsr(uint32_t Index, uint64_t Value) override
  {
    Msrs[Index] = Value;
    MsrWrites.push_back({Index, Value});
  }
  // Echoes the inputs in the first two registers and puts fixed values in the last two, so a test
  // can tell which register reached which output pointer.
  Machine::CpuidResult Cpuid(uint32_t Leaf, uint32_t SubLeaf) override { return {Leaf, SubLeaf, 0x1234, 0x5678}; }
  void Pause() override { Pauses++; }
  void WriteBackInvalidate() override { Flushes++; }
  void FlushCacheLine(uint64_t Address) override { FlushedLine = Address; }
  // The function may not return, so throwing is what hands control back to the test.
  [[noreturn]] void DeadLoop() override { throw std::runtime_error("dead loop"); }
  void SetInterruptState(bool Enabled) override
  {
    Interrupts = Enabled;
    // Every call is recorded, even one that does not change the state, so redundant disables show
    // up too.
    InterruptChanges.push_back(Enabled);
  }
  bool GetInterruptState() override { return Interrupts; }
  uint64_t ReadTsc() override { return 42; }
};

// Each test gets new backends with empty logs, because GoogleTest builds a new fixture object per
// test.
class HwAccessLib : public ::testing::Test {
 protected:
  void SetUp() override
  {
    Machine::SetPlatformBackend(&Platform);
    Machine::SetCpuBackend(&Cpu);
  }
  void TearDown() override
  {
    // The backends are members of the fixture, so the global pointers are cleared before those
    // members are destroyed.
    Machine::SetPlatformBackend(nullptr);
    Machine::SetCpuBackend(nullptr);
  }
  RecordingPlatform Platform;
  RecordingCpu Cpu;
};

TEST_F(HwAccessLib, IoLibMakesOneAccessOfEachWidth)
{
  Platform.Ports[0x61] = 0x30;
  EXPECT_EQ(IoRead8(0x61), 0x30);
  EXPECT_EQ(IoWrite16(0x402, 0xBEEF), 0xBEEF);
  // Port 0x61 goes from 0x30 to 0x33 with the OR and back to 0x30 with the AND. The bit-field
  // write below puts 2 into bits 0 to 1, giving 0x32.
  EXPECT_EQ(IoOr8(0x61, 0x03), 0x33);
  EXPECT_EQ(IoAnd8(0x61, 0xF0), 0x30);
  EXPECT_EQ(IoAndThenOr32(0x408, 0, 0x12345678), 0x12345678u);
  // Bits 8 to 15 of 0x12345678 are 0x56.
  EXPECT_EQ(IoBitFieldRead32(0x408, 8, 15), 0x56u);
  EXPECT_EQ(IoBitFieldWrite8(0x61, 0, 1, 2), 0x32);
  // Each modifying call shows up as one read followed by one write, and plain calls as a single
  // access, so seven calls make eleven entries.
  std::vector<Access> Expected = {
      {'i', 0x61, 1, 0x30},       {'o', 0x402, 2, 0xBEEF},       {'i', 0x61, 1, 0x30}, {'o', 0x61, 1, 0x33},
      {'i', 0x61, 1, 0x33},       {'o', 0x61, 1, 0x30},          {'i', 0x408, 4, 0},   {'o', 0x408, 4, 0x12345678},
      {'i', 0x408, 4, 0x12345678}, {'i', 0x61, 1, 0x30},          {'o', 0x61, 1, 0x32},
  };
  EXPECT_EQ(Platform.Log, Expected);
}

TEST_F(HwAccessLib, IoFifosAndMmioBuffers)
{
  UINT8 Out[5] = {1, 2, 3, 4, 5};
  // A FIFO call repeats the same port for each element, unlike the MMIO buffer calls below, whose
  // address advances.
  IoWriteFifo8(0x3F8, 5, Out);
  ASSERT_EQ(Platform.Log.size(), 5u);
  EXPECT_EQ(Platform.Log[4], (Access{'o', 0x3F8, 1, 5}));
  Platform.Log.clear();
  // Unaligned buffer for the 16-bit FIFO.
  UINT8 In[7] = {};
  Platform.Ports[0x1F0] = 0xCD;
  Platform.Ports[0x1F1] = 0xAB;
  // Three 16-bit reads of 0xABCD fill In[1] to In[6], low byte first, which puts 0xCD at the start
  // and 0xAB at the end.
  IoReadFifo16(0x1F0, 3, In + 1);
  EXPECT_EQ(In[1], 0xCD);
  EXPECT_EQ(In[6], 0xAB);
  EXPECT_EQ(Platform.Log.size(), 3u);
  Platform.Log.clear();

  EXPECT_EQ(MmioWrite64(0xFED00000, 0x1122334455667788ULL), 0x1122334455667788ULL);
  // The upper half of the 64-bit value sits four bytes higher.
  EXPECT_EQ(MmioRead32(0xFED00004), 0x11223344u);
  // Clearing bits 4 to 11 of 0x7788 leaves 0x7008, and 0xAB shifted left by 4 adds 0xAB0, which
  // makes 0x7AB8. The neighbouring 0x5566 must survive, as the buffer read below confirms.
  EXPECT_EQ(MmioBitFieldAndThenOr16(0xFED00000, 4, 11, 0, 0xAB), 0x7AB8);
  alignas(4) UINT32 Words[2];
  EXPECT_EQ(MmioReadBuffer32(0xFED00000, sizeof(Words), Words), Words);
  EXPECT_EQ(Words[0], 0x55667AB8u);
  const UINT8 Bytes[3] = {9, 8, 7};
  MmioWriteBuffer8(0xFEE00010, 3, Bytes);
  std::vector<Access> Tail(Platform.Log.end() - 3, Platform.Log.end());
  EXPECT_EQ(Tail, (std::vector<Access>{{'w', 0xFEE00010, 1, 9}, {'w', 0xFEE00011, 1, 8}, {'w', 0xFEE00012, 1, 7}}));
  // The address is not a multiple of 4. The death test runs the call in a child process, so this
  // process carries on.
  EXPECT_DEATH(MmioRead32(0xFED00002), "sizeof");
}

TEST_F(HwAccessLib, PciCf8UsesTheAddressPortWithInterruptsOff)
{
  UINTN Address = PCI_CF8_LIB_ADDRESS(2, 3, 1, 0x46);
  EXPECT_EQ(PciCf8Write16(Address, 0xA55A), 0xA55A);
  // Enable bit, bus 2 at bit 16, device 3 at bit 11, function 1 at bit 8 and register 0x44 make
  // 0x80021944. The remaining offset of 2 moves the data access to port 0xCFE.
  std::vector<Access> Expected = {{'o', 0xCF8, 4, 0x80021944}, {'o', 0xCFE, 2, 0xA55A}};
  EXPECT_EQ(Platform.Log, Expected);
  EXPECT_EQ(Cpu.InterruptChanges, (std::vector<bool>{false, true})) << "disabled around the pair, then restored";
  EXPECT_EQ(PciCf8Read8(Address + 1), 0xA5);
  // Registers 0x44 and 0x45 were not written and read as zero, so only the upper half is filled.
  EXPECT_EQ(PciCf8Read32(PCI_CF8_LIB_ADDRESS(2, 3, 1, 0x44)), 0xA55A0000u);
  EXPECT_EQ(PciCf8Or16(Address, 0x0001), 0xA55B);
  EXPECT_EQ(PciCf8BitFieldRead16(Address, 12, 15), 0xA);

  // Interrupts that were off stay off.
  Cpu.Interrupts = false;
  Cpu.InterruptChanges.clear();
  PciCf8Read8(Address);
  // The first entry is the disable, the second the restore to the saved state, which was already
  // off.
  EXPECT_EQ(Cpu.InterruptChanges, (std::vector<bool>{false, false}));

  // Refused: registers past 0xFF, misaligned accesses, buses past 255.
  Platform.Log.clear();
  // A refused read returns all ones at its own width and touches no port, which the empty log
  // below proves.
  EXPECT_EQ(PciCf8Read32(PCI_CF8_LIB_ADDRESS(0, 0, 0, 0x100)), 0xFFFFFFFFu);
  EXPECT_EQ(PciCf8Read16(PCI_CF8_LIB_ADDRESS(0, 0, 0, 0x41)), 0xFFFF);
  EXPECT_EQ(PciCf8Read8(PCI_CF8_LIB_ADDRESS(256, 0, 0, 0)), 0xFF);
  PciCf8Write32(PCI_CF8_LIB_ADDRESS(0, 0, 0, 0x102), 0);
  EXPECT_TRUE(Platform.Log.empty());

  UINT8 Buffer[7] = {1, 2, 3, 4, 5, 6, 7};
  // Starts at odd register 0x11, so the transfer cannot consist of aligned 32-bit accesses alone.
  EXPECT_EQ(PciCf8WriteBuffer(PCI_CF8_LIB_ADDRESS(0, 1, 0, 0x11), sizeof(Buffer), Buffer), sizeof(Buffer));
  UINT8 Back[7] = {};
  EXPECT_EQ(PciCf8ReadBuffer(PCI_CF8_LIB_ADDRESS(0, 1, 0, 0x11), sizeof(Back), Back), sizeof(Back));
  EXPECT_EQ(memcmp(Buffer, Back, sizeof(Back)), 0);
  // 0xFC plus 8 bytes ends at 0x104, beyond the 256 registers, so nothing is transferred.
  EXPECT_EQ(PciCf8ReadBuffer(PCI_CF8_LIB_ADDRESS(0, 1, 0, 0xFC), 8, Back), 0u) << "runs past the function";
}

TEST_F(HwAccessLib, PciExpressMapsBusDeviceFunctionIntoTheWindow)
{
  const UINT64 Base = FIXED_PCD_PCI_EXPRESS_BASE_ADDRESS;
  // Bus starts at bit 20, device at bit 15 and function at bit 12, leaving 12 bits for the
  // register.
  EXPECT_EQ(PCI_EXPRESS_LIB_ADDRESS(1, 2, 3, 0x104), (1u << 20) | (2u << 15) | (3u << 12) | 0x104u);
  UINTN Address = PCI_EXPRESS_LIB_ADDRESS(0x80, 0x1F, 7, 0xFFC);
  PciExpressWrite32(Address, 0xDEADBEEF);
  // 0x80 << 20, 0x1F << 15, 7 << 12 and 0xFFC add up to 0x080FFFFC.
  EXPECT_EQ(Platform.Log.back(), (Access{'w', Base + 0x080FFFFC, 4, 0xDEADBEEF}));
  EXPECT_EQ(PciExpressRead16(Address + 2), 0xDEAD);
  EXPECT_EQ(PciExpressAnd32(Address, 0xFFFF0000), 0xDEAD0000u);
  // The top byte is 0xDE; the AND keeps 0x0E and the OR makes it 0x5E. The calls from here on
  // build on each other's results, so their order matters.
  EXPECT_EQ(PciExpressAndThenOr8(Address + 3, 0x0F, 0x50), 0x5E);
  EXPECT_EQ(PciExpressBitFieldWrite32(Address, 0, 3, 0x9), 0x5EAD0009u);
  // The low byte is 0x09 by now, and 1 placed at bit 4 makes it 0x19. The AND below then keeps
  // only 0x10 of 0x0019.
  EXPECT_EQ(PciExpressBitFieldOr8(Address, 4, 7, 0x1), 0x19);
  EXPECT_EQ(PciExpressBitFieldAnd16(Address, 0, 15, 0x00F0), 0x0010);

  // Refused: beyond bus 255 and misaligned.
  Platform.Log.clear();
  // The window size is the first offset outside the window.
  EXPECT_EQ(PciExpressRead32(PCI_EXPRESS_LIB_SIZE), 0xFFFFFFFFu);
  EXPECT_EQ(PciExpressRead32(PCI_EXPRESS_LIB_ADDRESS(0, 0, 0, 2)), 0xFFFFFFFFu);
  PciExpressWrite8(PCI_EXPRESS_LIB_ADDRESS(256, 0, 0, 0), 1);
  // A refused modify returns all ones and performs neither the read nor the write.
  EXPECT_EQ(PciExpressOr16(PCI_EXPRESS_LIB_ADDRESS(0, 0, 0, 0xFFF), 1), 0xFFFF);
  EXPECT_TRUE(Platform.Log.empty());

  // Buffers use the widest aligned accesses: 1 + 2 + 4 + 1 bytes here.
  UINT8 Buffer[8] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};
  // Register 0x101 is odd, so one byte reaches 0x102, two reach 0x104, four reach 0x108 and one
  // byte is left.
  UINTN Start = PCI_EXPRESS_LIB_ADDRESS(3, 0, 0, 0x101);
  EXPECT_EQ(PciExpressWriteBuffer(Start, 8, Buffer), 8u);
  std::vector<Access> Expected = {{'w', Base + Start, 1, 0xA0},
                                  {'w', Base + Start + 1, 2, 0xA2A1},
                                  {'w', Base + Start + 3, 4, 0xA6A5A4A3},
                                  {'w', Base + Start + 7, 1, 0xA7}};
  EXPECT_EQ(Platform.Log, Expected);
  UINT8 Back[8] = {};
  EXPECT_EQ(PciExpressReadBuffer(Start, 8, Back), 8u);
  EXPECT_EQ(memcmp(Back, Buffer, 8), 0);
  // 0xFF0 plus 0x20 passes the 4 KiB of one function. Back holds only 8 bytes, so the refusal has
  // to come before any data is copied.
  EXPECT_EQ(PciExpressReadBuffer(PCI_EXPRESS_LIB_ADDRESS(3, 0, 0, 0xFF0), 0x20, Back), 0u);
  EXPECT_EQ(PciExpressReadBuffer(Start, 8, nullptr), 0u);
}

TEST_F(HwAccessLib, DebugLibWritesEnabledLevelsToTheDebugPort)
{
  // The inner parentheses pass the level and the arguments to the macro as one argument. %r prints
  // a status as text.
  DEBUG((DEBUG_INFO, "PCI %02x:%02x.%x %r\n", 0, 0x1F, 3, EFI_NOT_FOUND));
  // This level is disabled, so the text compared below holds the first message alone.
  DEBUG((DEBUG_VERBOSE, "not shown"));
  EXPECT_EQ(Platform.DebugText(), "PCI 00:1f.3 Not Found\n");
  Platform.Log.clear();
  // A long message is cut, never overruns.
  std::string Long(1000, 'x');
  DEBUG((DEBUG_ERROR, "%a", Long.c_str()));
  // The output stops one character short of the configured message length.
  EXPECT_EQ(Platform.DebugText().size(), MAX_DEBUG_MESSAGE_LENGTH - 1u);
  EXPECT_FALSE(DebugPrintLevelEnabled(DEBUG_VERBOSE));
  // The failing assertion ends a child process, while the success status below must pass through
  // in this one.
  EXPECT_DEATH(ASSERT_EFI_ERROR(EFI_DEVICE_ERROR), "AssertStatus_");
  ASSERT_EFI_ERROR(EFI_SUCCESS);
  // The pattern is a regular expression, so the literal parentheses around the line number are
  // escaped.
  EXPECT_DEATH(DebugAssert("Probe.cpp", 12, "Ready"), "Probe.cpp\\(12\\): Ready");
}

TEST_F(HwAccessLib, ProcessorFunctions)
{
  Cpu.Msrs[0x1B] = 0xFEE00900;
  EXPECT_EQ(AsmReadMsr64(0x1B), 0xFEE00900u);
  // 0xFEE00900 gains bit 10 here and loses bit 11 in the next call, leaving 0xFEE00500. Replacing
  // bits 12 to 35 with 0xFEC00 then keeps the low 12 bits, 0x500.
  EXPECT_EQ(AsmMsrOr64(0x1B, 0x400), 0xFEE00D00u);
  EXPECT_EQ(AsmMsrAnd64(0x1B, ~0x800ULL), 0xFEE00500u);
  EXPECT_EQ(AsmMsrBitFieldWrite64(0x1B, 12, 35, 0xFEC00), 0xFEC00500u);
  EXPECT_EQ(AsmMsrBitFieldRead64(0x1B, 8, 11), 5u);
  EXPECT_EQ(AsmWriteMsr32(0x1B, 7), 7u);
  // The OR, the AND, the bit-field write and the 32-bit write each write once; the reads add
  // nothing.
  EXPECT_EQ(Cpu.MsrWrites.size(), 4u);
  UINT32 Eax = 0, Ecx = 0, Edx = 0;
  // A null output pointer is allowed and that register is skipped. The return value is the leaf
  // that was asked for.
  EXPECT_EQ(AsmCpuidEx(0xB, 1, &Eax, nullptr, &Ecx, &Edx), 0xBu);
  EXPECT_EQ(Eax, 0xBu);
  EXPECT_EQ(Ecx, 0x1234u);
  AsmCpuid(4, nullptr, nullptr, nullptr, &Edx);
  EXPECT_EQ(Edx, 0x5678u);
  CpuPause();
  AsmWbinvd();
  int Line;
  EXPECT_EQ(AsmFlushCacheLine(&Line), &Line);
  // The backend receives the address as a number and does not touch the memory behind it.
  EXPECT_EQ(Cpu.FlushedLine, reinterpret_cast<uint64_t>(&Line));
  EXPECT_EQ(Cpu.Pauses, 1);
  EXPECT_EQ(Cpu.Flushes, 1);
  EXPECT_EQ(AsmReadTsc(), 42u);
  // Returns the state from before the disable, which is true on a new RecordingCpu.
  EXPECT_TRUE(SaveAndDisableInterrupts());
  EXPECT_FALSE(GetInterruptState());
  EXPECT_FALSE(SetInterruptState(FALSE));
  EnableInterrupts();
  EXPECT_TRUE(GetInterruptState());
  DisableInterrupts();
  EXPECT_FALSE(Cpu.Interrupts);
  // The exception from the backend has to pass through CpuDeadLoop to get here.
  EXPECT_THROW(CpuDeadLoop(), std::runtime_error);
}

}  // namespace
