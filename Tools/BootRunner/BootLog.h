// The boot log: what the platform did (dispatch order, entry-point results,
// progress codes, event-group signals) interleaved with the text the
// machine's serial port (COM1) and debug port carried, each line stamped
// with the virtual time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Boot {

class BootLog {
 public:
  using ClockFn = std::function<uint64_t()>;  // nanoseconds
  explicit BootLog(ClockFn Clock) : Clock_(std::move(Clock)) {}

  // A line of the platform's own.
  void Line(const std::string &Text);
  // Bytes a device transmitted; lines are cut at '\n' and tagged with the
  // source ("COM1", "DEBUG").
  void DeviceBytes(const std::string &Source, const char *Bytes, size_t Length);

  // Flushes partial device lines and returns the whole log.
  std::string Text();
  const std::vector<std::string> &Lines() const { return Lines_; }
  std::string Com1Text() const { return Com1_; }

 private:
  std::string Stamp() const;
  ClockFn Clock_;
  std::vector<std::string> Lines_;
  std::vector<std::pair<std::string, std::string>> Partial_;  // source -> unfinished line
  std::string Com1_;
};

std::string StatusText(uint64_t Status);

}  // namespace Boot
