/*
 * Runs QEMU as a child process and keeps what belongs to it: a temporary folder, the RAM file, the
 * log and two control sockets. The constructor checks the options, creates the files, listens for
 * qtest, starts the child, connects QMP, maps the RAM if asked and then has Program set the
 * chipset's ECAM and PM bases through qtest. Guest RAM is a shared file, so this process and the
 * guest see the same bytes. A failure on the way throws QemuError, and the members built so far
 * clean up after themselves.
 */
#include "QemuMachine.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace Qemu {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t OneMiB = 1ull << 20;

// MCH (00:00.0) PCIEXBAR, a 64-bit register: bit 0 enables the window,
// bits 2:1 = 0 select 256 buses.
constexpr uint8_t McHostBridgeDevice = 0;
constexpr uint8_t PciExBarLow = 0x60;
constexpr uint8_t PciExBarHigh = 0x64;
constexpr uint32_t PciExBarEnable = 1;

// ICH9 LPC (00:1F.0): PMBASE (bit 0 reads as the I/O indicator) and
// ACPI_CNTL, whose bit 7 turns the ACPI I/O block on.
constexpr uint8_t LpcDevice = 0x1F;
constexpr uint8_t LpcPmBase = 0x40;
constexpr uint8_t LpcAcpiControl = 0x44;
constexpr uint8_t LpcAcpiEnable = 0x80;

// How long QEMU gets to end on SIGTERM before it is killed.
constexpr std::chrono::milliseconds TermGrace{1000};

// Keeps the end of the text, where a process that failed usually says why. A cut text gets three
// dots in front, so it may be Max + 3 long.
std::string Tail(const std::string &Text, size_t Max)
{
  return Text.size() <= Max ? Text : "..." + Text.substr(Text.size() - Max);
}

}  // namespace

// A private folder for the sockets, the RAM file and the ROM, removed with
// everything in it.
class QemuMachine::TempFolder {
 public:
  TempFolder()
  {
    const char *Base = getenv("TMPDIR");
    // Unix socket paths are limited to 107 bytes; a deep TMPDIR would not fit.
    std::string Root = (Base != nullptr && *Base != '\0' && strlen(Base) < 60) ? Base : "/tmp";
    // A TMPDIR of 59 characters gives a folder path of 73 and, with "/qtest", a socket path of 79.
    std::string Template = Root + "/fwqemu-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable buffer with its NUL.
    std::vector<char> Buffer(Template.begin(), Template.end());
    Buffer.push_back('\0');
    if (mkdtemp(Buffer.data()) == nullptr) {
      throw QemuError("cannot create a folder in " + Root + ": " + strerror(errno));
    }
    Path_ = Buffer.data();
  }
  ~TempFolder()
  {
    std::error_code Ignored;
    fs::remove_all(Path_, Ignored);
  }
  std::string operator/(const char *Name) const { return Path_ + "/" + Name; }
  const std::string &Path() const { return Path_; }

 private:
  std::string Path_;
};

// QEMU's process, ended by its id.
class QemuMachine::Process {
 public:
  Process(const std::vector<std::string> &Argv, const std::string &LogPath)
  {
    // The argument array is built before the fork because allocating memory is not
    // async-signal-safe. It borrows the strings of Argv, and execv needs the null pointer at its
    // end.
    std::vector<char *> Args;
    for (const std::string &A : Argv) Args.push_back(const_cast<char *>(A.c_str()));
    Args.push_back(nullptr);
    int Log = open(LogPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int Null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (Log < 0 || Null < 0) {
      int Why = errno;
      if (Log >= 0) close(Log);
      if (Null >= 0) close(Null);
      throw QemuError("cannot open " + LogPath + ": " + strerror(Why));
    }
    pid_t Parent = getpid();
    Pid_ = fork();
    if (Pid_ == 0) {
      // Only async-signal-safe calls until exec.  The parent-death signal
      // ends QEMU when the test process dies without running destructors.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // If the parent died between fork and prctl, its death signal will not come any more; a
      // changed parent id shows that.
      if (getppid() != Parent) _exit(127);
      dup2(Null, 0);
      // Descriptors made by dup2 do not inherit O_CLOEXEC, so QEMU keeps 0, 1 and 2 while the
      // originals close at exec.
      dup2(Log, 1);
      dup2(Log, 2);
      execv(Args[0], Args.data());
      // Reached only when execv fails; ExitText then reports "exit status 127".
      _exit(127);
    }
    int Why = errno;
    close(Log);
    close(Null);
    if (Pid_ < 0) {
      throw QemuError("cannot start QEMU: " + std::string(strerror(Why)));
    }
  }
  ~Process() { Stop(); }

  pid_t Pid() const { return Pid_; }

  // Also collects the exit status, which waitpid hands out once. After that the kernel may give
  // the id to another process, so Reaped_ keeps Stop from signalling it.
  bool Alive()
  {
    if (Reaped_) return false;
    pid_t Got = waitpid(Pid_, &Status_, WNOHANG);
    if (Got == Pid_) Reaped_ = true;
    return !Reaped_;
  }

  std::string ExitText() const
  {
    if (!Reaped_) return "running";
    if (WIFEXITED(Status_)) return "exit status " + std::to_string(WEXITSTATUS(Status_));
    if (WIFSIGNALED(Status_)) return "signal " + std::to_string(WTERMSIG(Status_));
    return "ended";
  }

  // May be called again: ~QemuMachine calls it first and ~Process once more, which then returns at
  // once. The loop relies on Alive to reap the child within the grace time.
  void Stop()
  {
    if (Reaped_ || Pid_ <= 0) return;
    kill(Pid_, SIGTERM);
    Clock::time_point Deadline = Clock::now() + TermGrace;
    while (Alive() && Clock::now() < Deadline) {
      usleep(5000);
    }
    if (!Reaped_) {
      kill(Pid_, SIGKILL);
      // SIGKILL cannot be caught; the wait ends as soon as the kernel has
      // torn the process down.
      while (waitpid(Pid_, &Status_, 0) < 0 && errno == EINTR) {
      }
      Reaped_ = true;
    }
  }

 private:
  pid_t Pid_ = -1;
  bool Reaped_ = false;
  int Status_ = 0;
};

// Returns the first match in PATH order, or an empty string, which the constructor reports as not
// installed.
std::string QemuMachine::FindExecutable()
{
  const char *Path = getenv("PATH");
  std::stringstream Dirs(Path != nullptr ? Path : "/usr/bin:/bin");
  std::string Dir;
  while (std::getline(Dirs, Dir, ':')) {
    if (Dir.empty()) continue;
    std::string Candidate = Dir + "/" + Executable;
    if (access(Candidate.c_str(), X_OK) == 0) return Candidate;
  }
  return {};
}

std::vector<uint8_t> QemuMachine::HaltLoopRom()
{
  // Anything that lands in the ROM halts; the reset vector masks interrupts
  // and halts for good, jumping back should an NMI or SMI wake it.
  std::vector<uint8_t> Rom(HaltLoopRomSize, 0xF4);
  // The jump at FFF2h ends at FFF4h, and its displacement FDh (-3) leads back to the hlt at FFF1h,
  // leaving interrupts masked. HaltLoopRomSize must therefore be at least FFF4h.
  const uint8_t ResetVector[] = {0xFA, 0xF4, 0xEB, 0xFD};  // cli; hlt; jmp $-1
  std::copy(std::begin(ResetVector), std::end(ResetVector), Rom.begin() + 0xFFF0);
  return Rom;
}

QemuMachine::QemuMachine(const QemuOptions &Options) : Options_(Options)
{
  if (Options_.RamSize < 2 * OneMiB || Options_.RamSize > MaxRamSize || Options_.RamSize % OneMiB != 0) {
    throw QemuError("guest RAM must be a multiple of 1 MiB from 2 MiB to 2 GiB");
  }
  for (const std::string &Device : Options_.Devices) {
    if (Device.empty() || Device.front() == '-') {
      throw QemuError("not a device description: \"" + Device + "\"");
    }
  }
  for (const std::string &Object : Options_.Objects) {
    if (Object.empty() || Object.front() == '-') {
      throw QemuError("not an object description: \"" + Object + "\"");
    }
  }
  std::string Qemu = FindExecutable();
  if (Qemu.empty()) {
    throw QemuError(std::string(Executable) + " is not installed");
  }

  Folder_ = std::make_unique<TempFolder>();
  const TempFolder &Dir = *Folder_;
  std::string RamPath = Dir / "ram";
  int Ram = open(RamPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (Ram < 0 || ftruncate(Ram, static_cast<off_t>(Options_.RamSize)) != 0) {
    int Why = errno;
    if (Ram >= 0) close(Ram);
    throw QemuError("cannot create the guest RAM file: " + std::string(strerror(Why)));
  }
  // From here Ram_ closes the descriptor, also when a later step throws: ~QemuMachine does not run
  // for a half-built object, but the destructors of its finished members do.
  Ram_.Fd = Ram;

  std::string Size = std::to_string(Options_.RamSize >> 20) + "M";
  // share=on makes QEMU's writes reach the file that MapGuestRam maps. The sockets run in opposite
  // directions: QEMU connects to the qtest socket as a client but serves QMP itself, with wait=off
  // so that it starts without a QMP client.
  CommandLine_ = {Qemu,
                  "-machine",
                  "q35,memory-backend=guest-ram",
                  "-m",
                  Size,
                  "-object",
                  "memory-backend-file,id=guest-ram,size=" + Size + ",mem-path=" + RamPath + ",share=on",
                  "-nodefaults",
                  "-display",
                  "none",
                  "-qtest",
                  "unix:" + (Dir / "qtest"),
                  // Without this QEMU logs every command, bulk data included.
                  "-qtest-log",
                  "/dev/null",
                  "-qmp",
                  "unix:" + (Dir / "qmp") + ",server=on,wait=off"};
  if (Options_.Start == GuestStart::Stopped) {
    CommandLine_.push_back("-S");
  } else {
    std::string RomPath = Dir / "halt-loop.rom";
    std::vector<uint8_t> Rom = HaltLoopRom();
    std::ofstream Out(RomPath, std::ios::binary);
    Out.write(reinterpret_cast<const char *>(Rom.data()), static_cast<std::streamsize>(Rom.size()));
    if (!Out) throw QemuError("cannot write " + RomPath);
    CommandLine_.insert(CommandLine_.end(), {"-bios", RomPath});
  }
  for (const std::string &Object : Options_.Objects) {
    CommandLine_.insert(CommandLine_.end(), {"-object", Object});
  }
  for (const std::string &Device : Options_.Devices) {
    CommandLine_.insert(CommandLine_.end(), {"-device", Device});
  }

  // Must listen before the child starts, since QEMU connects to this path while starting up. The
  // listener closes when the constructor is left, by return or by exception.
  struct Listener {
    int Fd;
    ~Listener() { close(Fd); }
  } Qt{ListenUnix(Dir / "qtest")};
  Child_ = std::make_unique<Process>(CommandLine_, Dir / "qemu.log");

  auto Alive = [](void *Context) { return static_cast<Process *>(Context)->Alive(); };
  try {
    // One deadline covers both connections, so time spent waiting for qtest is taken from the wait
    // for QMP.
    Clock::time_point Deadline = Clock::now() + Options_.StartTimeout;
    Qtest_ = std::make_unique<QtestBackend>(AcceptWithin(Qt.Fd, Deadline, Alive, Child_.get()), Options_.StartTimeout);
    Qmp_ = std::make_unique<QmpClient>(ConnectUnix(Dir / "qmp", Deadline, Alive, Child_.get()), Options_.StartTimeout);
  } catch (const QemuError &E) {
    // Called for its side effect: it collects the status of a child that has just died, so that
    // ExitText need not say "running".
    Child_->Alive();
    std::string Why = std::string(E.what()) + " (" + Child_->ExitText() + ")";
    std::string Said = Log();
    throw QemuError(Said.empty() ? Why : Why + ": " + Tail(Said, 800));
  }

  if (Options_.MapRam) {
    if (Options_.MapInto == nullptr) {
      OwnMemory_ = std::make_unique<Machine::PhysicalMemory>();
    }
    MapGuestRam(Options_.MapInto != nullptr ? *Options_.MapInto : *OwnMemory_);
  }
  Program();
  Qtest_->SetReplyTimeout(Options_.ReplyTimeout);
  Qmp_->SetReplyTimeout(Options_.ReplyTimeout);
}

QemuMachine::~QemuMachine()
{
  if (Child_) Child_->Stop();
}

QemuMachine::OwnedFd::~OwnedFd()
{
  if (Fd >= 0) close(Fd);
}

// Guest address and file offset are equal, so address 100000h lies at offset 100000h of the RAM
// file. RAM below LegacyLimit stays unmapped here. Memory_ is set only after MapFile succeeds, so
// a failed call does not count as mapped.
void QemuMachine::MapGuestRam(Machine::PhysicalMemory &Memory)
{
  if (Memory_ != nullptr) {
    throw QemuError("the guest RAM is mapped already");
  }
  // Above the sanitizer's limit the host address space is not ours.
  uint64_t Base = Machine::PhysicalMemory::LegacyLimit;
  uint64_t Limit = std::min<uint64_t>(Options_.RamSize, Machine::PhysicalMemory::SanitizerSafeLimit);
  std::string Error;
  if (!Memory.MapFile(Base, Limit - Base, Ram_.Fd, Base, &Error)) {
    throw QemuError("guest RAM: " + Error);
  }
  Memory_ = &Memory;
  MappedBase_ = Base;
  MappedLimit_ = Limit;
}

pid_t QemuMachine::Pid() const { return Child_->Pid(); }

std::string QemuMachine::Folder() const { return Folder_->Path(); }

std::string QemuMachine::Log() const
{
  std::ifstream In(*Folder_ / "qemu.log");
  return std::string((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
}

void QemuMachine::Program()
{
  QtestBackend &Q = *Qtest_;
  uint64_t Base = Options_.EcamBase;
  // 256 buses of 1 MiB each make a 256 MiB window. E0000000h passes, as it ends at F0000000h;
  // F0000000h is refused, as it would end at 4 GiB, past the I/O APIC at FEC00000h.
  if (Base % (256 * OneMiB) != 0 || Base < Options_.RamSize || Base + 256 * OneMiB > 0xFEC00000ull) {
    throw QemuError("the ECAM base must be 256 MiB aligned, above the guest RAM and below the I/O APIC");
  }
  // The high half first, so that the window never decodes at a stale
  // address above 4 GiB while the low half is written.
  Q.PciCf8Write(0, McHostBridgeDevice, 0, PciExBarHigh, 4, static_cast<uint32_t>(Base >> 32));
  Q.PciCf8Write(0, McHostBridgeDevice, 0, PciExBarLow, 4, static_cast<uint32_t>(Base) | PciExBarEnable);
  // Reads the host bridge's first configuration dword, its vendor and device id, by both routes;
  // equal values show that the window decodes.
  uint32_t ThroughCf8 = Q.PciCf8Read(0, McHostBridgeDevice, 0, 0, 4);
  uint32_t ThroughEcam = Q.Readl(EcamAddress(0, McHostBridgeDevice, 0, 0));
  if (ThroughEcam != ThroughCf8) {
    throw QemuError("the ECAM window does not decode at the programmed base");
  }

  // The base is set before the block is enabled, so that it does not start decoding at an old
  // address. ACPI_CNTL is read first to keep its other bits.
  Q.PciCf8Write(0, LpcDevice, 0, LpcPmBase, 4, Options_.PmBase | 1u);
  uint8_t Control = static_cast<uint8_t>(Q.PciCf8Read(0, LpcDevice, 0, LpcAcpiControl, 1));
  Q.PciCf8Write(0, LpcDevice, 0, LpcAcpiControl, 1, Control | LpcAcpiEnable);
  Q.ResetRoundTrips();
}

}  // namespace Qemu
