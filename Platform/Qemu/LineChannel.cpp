/*
 * Exchanges newline-terminated text with QEMU over Unix stream sockets and sets up those sockets
 * from either side. ConnectUnix, or ListenUnix followed by AcceptWithin, yields a connected
 * descriptor, which a LineChannel then owns and closes. SendLine and ReadLine each take a new
 * deadline from Timeout_ per call, and their failures go through Break, which keeps the reason for
 * later calls to throw again.
 */
#include "LineChannel.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Qemu {

namespace {

using Clock = std::chrono::steady_clock;

// How long one poll may sleep while a deadline-bound loop also checks
// whether the peer process still lives.
constexpr std::chrono::milliseconds PollSlice{20};

// Clamped at zero because poll takes a negative timeout as "wait forever". Fractions are cut off:
// 0.6 ms left gives 0, and poll then looks without sleeping.
int MillisecondsLeft(Clock::time_point Deadline)
{
  auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - Clock::now()).count();
  return Left < 0 ? 0 : static_cast<int>(Left);
}

sockaddr_un UnixAddress(const std::string &Path)
{
  sockaddr_un Address{};
  Address.sun_family = AF_UNIX;
  // The terminating NUL must fit too: with Linux's 108-byte sun_path, 107 characters pass and 108
  // are refused.
  if (Path.size() >= sizeof(Address.sun_path)) {
    throw QemuError("socket path too long: " + Path);
  }
  memcpy(Address.sun_path, Path.c_str(), Path.size() + 1);
  return Address;
}

}  // namespace

LineChannel::LineChannel(int Fd, std::chrono::milliseconds Timeout, std::string Name)
    : Fd_(Fd), Timeout_(Timeout), Name_(std::move(Name))
{
}

LineChannel::~LineChannel()
{
  if (Fd_ >= 0) {
    close(Fd_);
  }
}

void LineChannel::Break(const std::string &Why)
{
  Broken_ = Name_ + ": " + Why;
  throw QemuError(Broken_);
}

void LineChannel::SendLine(const std::string &Line)
{
  if (!Broken_.empty()) throw QemuError(Broken_);
  std::string Out = Line + "\n";
  size_t Sent = 0;
  Clock::time_point Deadline = Clock::now() + Timeout_;
  while (Sent < Out.size()) {
    // May take only part of Out, so Sent marks where the next round goes on. MSG_DONTWAIT leaves
    // the waiting to poll and its deadline; MSG_NOSIGNAL turns a vanished peer into EPIPE instead
    // of a SIGPIPE that could end this process.
    ssize_t N = send(Fd_, Out.data() + Sent, Out.size() - Sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (N > 0) {
      Sent += static_cast<size_t>(N);
      continue;
    }
    if (N < 0 && errno == EINTR) {
      continue;
    }
    if (N < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd P{Fd_, POLLOUT, 0};
      if (poll(&P, 1, MillisecondsLeft(Deadline)) <= 0 && Clock::now() >= Deadline) {
        Break("no room to send within " + std::to_string(Timeout_.count()) + " ms");
      }
      continue;
    }
    Break(std::string("send failed: ") + strerror(errno));
  }
}

std::string LineChannel::ReadLine()
{
  if (!Broken_.empty()) throw QemuError(Broken_);
  Clock::time_point Deadline = Clock::now() + Timeout_;
  for (;;) {
    // Searched before the socket is touched, since one recv may bring several lines. With
    // "a\nb\nc" pending, this call returns "a" and the next one "b" without polling, while "c"
    // waits for its newline.
    size_t End = Pending_.find('\n');
    if (End != std::string::npos) {
      std::string Line = Pending_.substr(0, End);
      Pending_.erase(0, End + 1);
      return Line;
    }
    pollfd P{Fd_, POLLIN, 0};
    int Ready = poll(&P, 1, MillisecondsLeft(Deadline));
    if (Ready < 0 && errno == EINTR) {
      continue;
    }
    if (Ready == 0) {
      Break("no reply within " + std::to_string(Timeout_.count()) + " ms");
    }
    char Buffer[65536];
    ssize_t N = recv(Fd_, Buffer, sizeof(Buffer), MSG_DONTWAIT);
    if (N == 0) {
      Break("connection closed by QEMU");
    }
    if (N < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
        continue;
      }
      Break(std::string("receive failed: ") + strerror(errno));
    }
    Pending_.append(Buffer, static_cast<size_t>(N));
  }
}

int ConnectUnix(const std::string &Path, Clock::time_point Deadline, bool (*Alive)(void *), void *Context)
{
  sockaddr_un Address = UnixAddress(Path);
  for (;;) {
    // A new socket for each attempt, because POSIX leaves a socket's state unspecified after a
    // failed connect.
    int Fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (Fd < 0) {
      throw QemuError("socket: " + std::string(strerror(errno)));
    }
    if (connect(Fd, reinterpret_cast<sockaddr *>(&Address), sizeof(Address)) == 0) {
      return Fd;
    }
    int Why = errno;
    close(Fd);
    // ENOENT means the socket file is not there yet, ECONNREFUSED that nobody listens on it; both
    // can pass while QEMU starts up.
    if (Why != ENOENT && Why != ECONNREFUSED && Why != EINTR && Why != EAGAIN) {
      throw QemuError("connect " + Path + ": " + strerror(Why));
    }
    if (Alive != nullptr && !Alive(Context)) {
      throw QemuError("QEMU exited before " + Path + " was ready");
    }
    if (Clock::now() >= Deadline) {
      throw QemuError("QEMU did not open " + Path + " in time");
    }
    poll(nullptr, 0, static_cast<int>(PollSlice.count()));
  }
}

int ListenUnix(const std::string &Path)
{
  sockaddr_un Address = UnixAddress(Path);
  int Fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (Fd < 0) {
    throw QemuError("socket: " + std::string(strerror(errno)));
  }
  // bind creates the socket file and fails if Path already exists. Once listen succeeds, a peer
  // can connect before accept is called.
  if (bind(Fd, reinterpret_cast<sockaddr *>(&Address), sizeof(Address)) != 0 || listen(Fd, 1) != 0) {
    int Why = errno;
    close(Fd);
    throw QemuError("listen on " + Path + ": " + strerror(Why));
  }
  return Fd;
}

int AcceptWithin(int Listener, Clock::time_point Deadline, bool (*Alive)(void *), void *Context)
{
  for (;;) {
    pollfd P{Listener, POLLIN, 0};
    // Sleeps at most 20 ms at a time, so that a dead peer is noticed well before a distant
    // deadline.
    int Ready = poll(&P, 1, std::min(MillisecondsLeft(Deadline), static_cast<int>(PollSlice.count())));
    if (Ready > 0) {
      int Fd = accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (Fd >= 0) {
        return Fd;
      }
      if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) {
        throw QemuError("accept: " + std::string(strerror(errno)));
      }
    }
    if (Alive != nullptr && !Alive(Context)) {
      throw QemuError("QEMU exited before it connected its qtest socket");
    }
    if (Clock::now() >= Deadline) {
      throw QemuError("QEMU did not connect its qtest socket in time");
    }
  }
}

}  // namespace Qemu
