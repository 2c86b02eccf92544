// One boot of the simulated server.
#pragma once

#include <string>
#include <vector>

#include "Options.h"

namespace Boot {

// The driver images in the order the firmware dispatches them.
extern const char *const DriverOrder[6];

struct DispatchResult {
  std::string Image;
  bool Present = false;
  bool Loaded = false;
  unsigned long long Status = 0;
  std::string Error;
};

struct BootResult {
  int ExitCode = 0;
  std::vector<DispatchResult> Dispatched;
  bool ResetRequested = false;
  std::string Summary;
};

// Runs one boot as Options say and writes its outputs; never throws.
BootResult RunBoot(const Options &Opts);

}  // namespace Boot
