/*
 * Keeps the boot log as finished lines, each stamped with the virtual time at which it was added,
 * and turns status values into text. Device bytes gather per source in Partial_ until a newline
 * completes the line, so output from two ports does not mix within one. Text() moves unfinished
 * lines into the log before joining it.
 */
#include "BootLog.h"

#include <cstdio>

namespace Boot {

std::string BootLog::Stamp() const
{
  uint64_t Ns = Clock_ ? Clock_() : 0;
  char Buffer[32];
  // Seconds and microseconds: 1234567890 ns prints as "[    1.234567] ".
  snprintf(Buffer, sizeof(Buffer), "[%5llu.%06llu] ", static_cast<unsigned long long>(Ns / 1000000000ULL),
           static_cast<unsigned long long>((Ns / 1000ULL) % 1000000ULL));
  return Buffer;
}

void BootLog::Line(const std::string &Text) { Lines_.push_back(Stamp() + Text); }

void BootLog::DeviceBytes(const std::string &Source, const char *Bytes, size_t Length)
{
  // Kept byte for byte, carriage returns included, apart from the stamped lines.
  if (Source == "COM1") {
    Com1_.append(Bytes, Length);
  }
  std::string *Pending = nullptr;
  for (auto &Entry : Partial_) {
    if (Entry.first == Source) {
      Pending = &Entry.second;
    }
  }
  if (Pending == nullptr) {
    Partial_.emplace_back(Source, "");
    Pending = &Partial_.back().second;
  }
  for (size_t Index = 0; Index < Length; Index++) {
    char C = Bytes[Index];
    if (C == '\n') {
      Lines_.push_back(Stamp() + Source + ": " + *Pending);
      Pending->clear();
    } else if (C != '\r') {
      Pending->push_back(C);
    }
  }
}

std::string BootLog::Text()
{
  // Clearing each part keeps a second call from adding it again.
  for (auto &Entry : Partial_) {
    if (!Entry.second.empty()) {
      Lines_.push_back(Stamp() + Entry.first + ": " + Entry.second);
      Entry.second.clear();
    }
  }
  std::string All;
  for (const std::string &L : Lines_) {
    All += L;
    All += '\n';
  }
  return All;
}

std::string StatusText(uint64_t Status)
{
  static const char *const Errors[] = {
      "Success", "Load Error", "Invalid Parameter", "Unsupported", "Bad Buffer Size", "Buffer Too Small",
      "Not Ready", "Device Error", "Write Protected", "Out of Resources", "Volume Corrupt", "Volume Full",
      "No Media", "Media Changed", "Not Found", "Access Denied", "No Response", "No Mapping", "Time Out",
      "Not Started", "Already Started", "Aborted", "ICMP Error", "TFTP Error", "Protocol Error",
      "Incompatible Version", "Security Violation", "CRC Error", "End of Media", "29", "30", "End of File",
      "Invalid Language", "Compromised Data"};
  constexpr uint64_t TopBit = 1ULL << 63;
  char Buffer[40];
  // Errors carry the top bit: 0x800000000000000E gives index 14, "Not Found". Nonzero values
  // without that bit, or beyond the table, are printed in hex.
  if ((Status & TopBit) != 0 && (Status & ~TopBit) < sizeof(Errors) / sizeof(Errors[0]) && (Status & ~TopBit) != 0) {
    return Errors[Status & ~TopBit];
  }
  if (Status == 0) {
    return Errors[0];
  }
  snprintf(Buffer, sizeof(Buffer), "status 0x%llx", static_cast<unsigned long long>(Status));
  return Buffer;
}

}  // namespace Boot
