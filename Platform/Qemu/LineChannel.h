// A line-oriented conversation over a connected Unix socket, with a bound
// on every wait: QEMU that hangs or dies must fail the caller, not stall it.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>

namespace Qemu {

// Every failure of the QEMU backend on the host side: a process that does
// not start, a socket that does not answer in time, a reply that makes no
// sense.
class QemuError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class LineChannel {
 public:
  explicit LineChannel(int Fd, std::chrono::milliseconds Timeout, std::string Name);
  ~LineChannel();
  LineChannel(const LineChannel &) = delete;
  LineChannel &operator=(const LineChannel &) = delete;

  // Both throw QemuError when the peer is gone or the time runs out.  After
  // either, the conversation has lost its place (a late reply would be
  // taken for the answer to the next question), so every later call fails
  // at once.
  void SendLine(const std::string &Line);
  std::string ReadLine();

  void SetTimeout(std::chrono::milliseconds Timeout) { Timeout_ = Timeout; }
  std::chrono::milliseconds Timeout() const { return Timeout_; }
  bool Broken() const { return !Broken_.empty(); }

 private:
  int Fd_;
  std::chrono::milliseconds Timeout_;
  std::string Name_;
  [[noreturn]] void Break(const std::string &Why);

  std::string Pending_;  // bytes received after the last complete line
  std::string Broken_;   // why the conversation ended
};

// Connects to a listening Unix socket, retrying until Deadline while the
// peer has not created it yet.  Alive is asked between attempts, so that a
// peer that died does not cost the whole wait.
int ConnectUnix(const std::string &Path, std::chrono::steady_clock::time_point Deadline, bool (*Alive)(void *),
                void *Context);

// A listening Unix socket and one accepted connection from it.
int ListenUnix(const std::string &Path);
int AcceptWithin(int Listener, std::chrono::steady_clock::time_point Deadline, bool (*Alive)(void *), void *Context);

}  // namespace Qemu
