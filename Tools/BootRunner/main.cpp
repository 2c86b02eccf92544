// boot: runs one boot of the simulated server (see docs/running.md).
#include <cstdio>

#include "BootRunner.h"
#include "Options.h"

int main(int Argc, char **Argv)
{
  Boot::Options Opts;
  std::string Error;
  bool Help = false;
  // False also covers a help request, which prints to stdout and exits 0 instead of 2.
  if (!Boot::ParseOptions(Argc, Argv, &Opts, &Error, &Help)) {
    fputs(Error.c_str(), Help ? stdout : stderr);
    return Help ? 0 : 2;
  }
  Boot::BootResult Result = Boot::RunBoot(Opts);
  // Quiet silences only success; a failed boot still prints its summary.
  if (!Opts.Quiet || Result.ExitCode != 0) {
    fputs(Result.Summary.c_str(), Result.ExitCode == 0 ? stdout : stderr);
  }
  return Result.ExitCode;
}
