// Command line of the boot runner.
#pragma once

#include <string>
#include <vector>

namespace Boot {

struct Options {
  std::string BoardFile;        // --board FILE; empty: the embedded default board
  std::string OutDir = "out";   // --out DIR
  std::string ImageDir;         // --images DIR; default: the images folder of the build
  bool ResetNvram = false;      // --reset-nvram
  bool Quiet = false;           // --quiet: no summary on stdout
  std::string Qemu;             // --qemu "DEVICE ARGS": run on QEMU's device models
};

// Parses argv.  On error returns false with a message in Error; --help
// returns false with the usage text in Error and Help set.
bool ParseOptions(int Argc, char **Argv, Options *Out, std::string *Error, bool *Help);
std::string Usage();

}  // namespace Boot
