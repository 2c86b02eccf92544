#include "Csr/CsrSpace.h"
#include "VirtualClock.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace Machine;

constexpr uint32_t SocketReg = 0x01004040;  // box 01h, dword
constexpr uint32_t NodeReg = 0x0B0040B0;    // box 0Bh, dword
constexpr uint32_t ChannelByte = 0x0C011140;  // box 0Ch, byte register

TEST(CsrSpace, BitSemanticsMatchConfigurationRegisters)
{
  VirtualClock Clock;
  CsrSpace Csr(&Clock);
  Csr.Define(0, 0, SocketReg, {0xA5000000, 0x0000FFFF, 0x00FF0000});
  Csr.Poke(0, 0, SocketReg, 0xA5FF0000);
  Clock.Advance(77);
  Csr.WriteCsr(0, 0, SocketReg, 0xFF0F1234);
  // RO byte kept, W1C bits written with 1 cleared, RW bits stored.
  EXPECT_EQ(Csr.ReadCsr(0, 0, SocketReg), 0xA5F01234u);
  auto Log = Csr.WriteLog();
  ASSERT_EQ(Log.size(), 1u);
  EXPECT_EQ(Log[0].Before, 0xA5FF0000u);
  EXPECT_EQ(Log[0].After, 0xA5F01234u);
  EXPECT_EQ(Log[0].Value, 0xFF0F1234u);
  EXPECT_EQ(Log[0].Time, 77u);
  EXPECT_FALSE(Log[0].Where.Node);

  // A register nobody defined is plain storage.
  Csr.WriteCsr(1, 0, 0x0A034090, 0x00800001);
  EXPECT_EQ(Csr.ReadCsr(1, 0, 0x0A034090), 0x00800001u);

  // Byte registers: reads zero-extended, writes store the low byte only.
  Csr.Poke(3, 2, ChannelByte | 0x4000, 0x11223344);
  Csr.WriteCsr(3, 2, ChannelByte, 0xFFFFFF5A);
  EXPECT_EQ(Csr.ReadCsr(3, 2, ChannelByte), 0x5Au);
  EXPECT_EQ(Csr.Peek(3, 2, ChannelByte | 0x4000), 0x1122335Au) << "a dword view of the same place";
  EXPECT_EQ(Csr.WriteLog().back().Value, 0x5Au);
}

TEST(CsrSpace, NodeBoxesAreByNodeAndOthersBySocket)
{
  CsrSpace Csr;
  Csr.SetSocketCount(2);
  // Node registers: four nodes on two sockets, each its own.
  for (uint8_t Node = 0; Node < 4; Node++) Csr.WriteCsr(Node, 0xFF, NodeReg, 0x100u + Node);
  for (uint8_t Node = 0; Node < 4; Node++) EXPECT_EQ(Csr.ReadNodeCsr(Node, 0xFF, NodeReg), 0x100u + Node);
  // By socket, a node register is the socket's first controller's.
  EXPECT_EQ(Csr.ReadSocketCsr(1, 0xFF, NodeReg), 0x102u);
  // Socket registers reached by node land on the node's socket.
  Csr.WriteSocketCsr(1, 0, SocketReg, 0xABCD);
  EXPECT_EQ(Csr.ReadNodeCsr(2, 0, SocketReg), 0xABCDu);
  EXPECT_EQ(Csr.ReadNodeCsr(3, 0, SocketReg), 0xABCDu);
  EXPECT_EQ(Csr.ReadCsr(0, 0, SocketReg), 0u);
  // Box instances are separate registers.
  Csr.WriteCsr(0, 1, ChannelByte, 7);
  EXPECT_EQ(Csr.ReadCsr(0, 0, ChannelByte), 0u);
  // Absent sockets and nodes float high and drop writes.
  EXPECT_EQ(Csr.ReadCsr(2, 0, SocketReg), 0xFFFFFFFFu);
  EXPECT_EQ(Csr.ReadCsr(4, 0xFF, NodeReg), 0xFFFFFFFFu);
  EXPECT_EQ(Csr.ReadCsr(4, 0, ChannelByte), 0xFFu);
  size_t Logged = Csr.WriteLog().size();
  Csr.WriteCsr(4, 0xFF, NodeReg, 1);
  EXPECT_EQ(Csr.WriteLog().size(), Logged);
}

TEST(CsrSpace, HooksLetDeviceModelsReact)
{
  CsrSpace Csr;
  constexpr uint32_t Start = 0x0C0140A0, Done = 0x0C0140A4;
  Csr.DefineEverywhere(0, Done, {0, 0, 0x1});  // done: set by the model, W1C
  // Writing the start bit completes at once and raises done on that node.
  Csr.OnWrite(Start, [&](CsrSpace &Space, const CsrWriteRecord &W) {
    if (W.Value & 1) Space.Poke(W.Where.Index, W.Where.BoxInstance, Done, 1);
  });
  Csr.WriteCsr(5, 0, Start, 1);
  EXPECT_EQ(Csr.ReadCsr(5, 0, Done), 1u);
  EXPECT_EQ(Csr.ReadCsr(4, 0, Done), 0u);
  Csr.WriteCsr(5, 0, Done, 1);
  EXPECT_EQ(Csr.ReadCsr(5, 0, Done), 0u);
  // A read hook computes the value.
  Csr.OnRead(0x01010000, [](CsrSpace &, const CsrLocation &Where, uint32_t) { return 0x50u + Where.Index; });
  EXPECT_EQ(Csr.ReadCsr(1, 0, 0x01010000), 0x51u);
}

TEST(CsrSpace, ConcurrentWritersAreAllLogged)
{
  CsrSpace Csr;
  std::vector<std::thread> Threads;
  for (uint8_t Socket = 0; Socket < 4; Socket++) {
    Threads.emplace_back([&, Socket] {
      for (uint32_t I = 0; I < 500; I++) Csr.WriteCsr(Socket, 0, SocketReg, I);
    });
  }
  for (auto &T : Threads) T.join();
  EXPECT_EQ(Csr.WriteLog().size(), 2000u);
  for (uint8_t Socket = 0; Socket < 4; Socket++) EXPECT_EQ(Csr.ReadCsr(Socket, 0, SocketReg), 499u);
}

}  // namespace
