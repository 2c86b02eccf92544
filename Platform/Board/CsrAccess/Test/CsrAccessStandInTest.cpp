// The register-access protocol over the CSR files: routing by socket and
// by node, byte registers, the reported address, installation in the SMM
// database, and accesses from several processors at once.
#include "CsrAccessStandIn.h"
#include "SmmFixture.h"

#include <gtest/gtest.h>

namespace {

constexpr uint32_t SocketRegister = 0x01004040;   // box 01h
constexpr uint32_t NodeRegister = 0x0B0040B0;     // box 0Bh
constexpr uint32_t ByteRegister = 0x0C011143;     // box 0Ch, one byte

// Two nodes belong to each socket, so four sockets give nodes 0 to 7. Node 3 falls in socket 3 / 2
// = 1 and reads 0x101, while socket 3 starts at node 6 and reads 0x206.
TEST(CsrAccessStandIn, RoutesBySocketAndByNode)
{
  Machine::CsrSpace Space;
  Space.SetSocketCount(4);
  Board::CsrAccessStandIn StandIn(Space);
  CsrAccessProtocol *Csr = StandIn.Protocol();
  for (uint8_t Socket = 0; Socket < 4; Socket++) {
    Space.Poke(Socket, 0, SocketRegister, 0x100 + Socket);
  }
  for (uint8_t Node = 0; Node < 8; Node++) {
    Space.Poke(Node, 0xFF, NodeRegister, 0x200 + Node);
  }
  // The reads run while this table is being initialised, before the writes further down change any
  // register.
  struct Case {
    const char *What;
    uint32_t Got;
    uint32_t Want;
  } Cases[] = {
      {"socket register by socket", Csr->ReadSocketCsr(3, 0, SocketRegister), 0x103},
      {"socket register by node: the node's socket", Csr->ReadNodeCsr(3, 0, SocketRegister), 0x101},
      {"node register by node", Csr->ReadNodeCsr(3, 0xFF, NodeRegister), 0x203},
      {"node register by socket: its first controller", Csr->ReadSocketCsr(3, 0xFF, NodeRegister), 0x206},
      {"absent socket", Csr->ReadSocketCsr(5, 0, SocketRegister), 0xFFFFFFFF},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    EXPECT_EQ(C.Got, C.Want);
  }

  Csr->WriteNodeCsr(5, 0xFF, NodeRegister, 0xABCD);
  Csr->WriteSocketCsr(2, 0, SocketRegister, 0x1234);
  // Peek looks at the register space directly, so a write sent to the wrong place cannot be hidden
  // by a read that goes wrong in the same way.
  EXPECT_EQ(Space.Peek(5, 0xFF, NodeRegister), 0xABCDu);
  EXPECT_EQ(Space.Peek(2, 0, SocketRegister), 0x1234u);
}

TEST(CsrAccessStandIn, ByteRegistersZeroExtendAndStoreTheLowByte)
{
  Machine::CsrSpace Space;
  Board::CsrAccessStandIn StandIn(Space);
  CsrAccessProtocol *Csr = StandIn.Protocol();
  Csr->WriteNodeCsr(1, 2, ByteRegister, 0xFFFFFF85);
  EXPECT_EQ(Csr->ReadNodeCsr(1, 2, ByteRegister), 0x85u);
  // Starts at a wrong width, so the 1 expected below must have been written by the call.
  UINT8 Width = 4;
  UINT64 Address = Csr->GetSocketCsrAddress(1, 2, ByteRegister, &Width);
  EXPECT_EQ(Width, 1);
  EXPECT_EQ(Address, Board::CsrAccessStandIn::CsrAddress(1, 2, ByteRegister));
  EXPECT_NE(Address, Board::CsrAccessStandIn::CsrAddress(0, 2, ByteRegister));
}

TEST(CsrAccessStandIn, InstalledInTheSmmDatabaseAndSafeOnEveryProcessor)
{
  SmmTest::SmmMachine M;
  Machine::CsrSpace &Space = M.Platform.Csr();
  Board::CsrAccessStandIn StandIn(Space);
  ASSERT_EQ(StandIn.InstallSmm(M.Smst()), EFI_SUCCESS);
  auto *Csr = M.Locate<CsrAccessProtocol>(gCsrAccessProtocolGuid);
  ASSERT_EQ(Csr, StandIn.Protocol());
  EXPECT_EQ(StandIn.InstallSmm(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(StandIn.InstallDxe(nullptr), EFI_INVALID_PARAMETER);

  // Every processor counts in a register of its own node and channel while
  // all of them read a shared one.
  Space.Poke(0, 0, SocketRegister, 0x5A5A5A5A);
  constexpr int Rounds = 200;
  std::atomic<int> BadReads{0};
  uint32_t Count = M.Cpus.Count();
  for (uint32_t Cpu = 0; Cpu < Count; Cpu++) {
    // Cpu is captured by value because the loop variable moves on while the processors run.
    M.Cpus.Start(Cpu, [&, Cpu] {
      // Gives each processor a register of its own: processor 6 uses node 2, channel 1. The
      // increment is a separate read and write with no lock around them, so two processors sharing
      // a register could lose counts.
      uint8_t Node = static_cast<uint8_t>(Cpu % 4);
      uint8_t Channel = static_cast<uint8_t>(Cpu / 4);
      for (int Round = 0; Round < Rounds; Round++) {
        uint32_t Value = Csr->ReadNodeCsr(Node, Channel, 0x0C014104);
        Csr->WriteNodeCsr(Node, Channel, 0x0C014104, Value + 1);
        if (Csr->ReadSocketCsr(0, 0, SocketRegister) != 0x5A5A5A5A) {
          BadReads++;
        }
      }
    });
  }
  // The counters are final only once every processor has finished, and the started code refers to
  // locals of this test.
  M.Cpus.WaitAll();
  EXPECT_EQ(BadReads.load(), 0);
  // Exactly 200 in each register means that no increment was lost or went to a neighbour; it
  // relies on the registers starting at zero.
  for (uint32_t Cpu = 0; Cpu < Count; Cpu++) {
    EXPECT_EQ(Space.Peek(static_cast<uint8_t>(Cpu % 4), static_cast<uint8_t>(Cpu / 4), 0x0C014104),
              static_cast<uint32_t>(Rounds));
  }
}

}  // namespace
