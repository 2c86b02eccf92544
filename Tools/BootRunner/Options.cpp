/*
 * Fills an Options record in one left-to-right pass over the arguments and stops at the first one
 * it cannot use. Fields set before that point keep their new values, so a false result can leave
 * the record partly changed.
 */
#include "Options.h"

namespace Boot {

std::string Usage()
{
  return "usage: boot [--board FILE] [--out DIR] [--images DIR] [--reset-nvram] [--quiet]\n"
         "  Boots the simulated server: dispatches the driver images in firmware order,\n"
         "  plays the boot through to the operating-system hand-off and writes what the\n"
         "  drivers produced into DIR (default out/).  The non-volatile variable store\n"
         "  lives in DIR, so a second run with the same DIR is the next boot of the same\n"
         "  machine; --reset-nvram starts from an empty store.\n";
}

bool ParseOptions(int Argc, char **Argv, Options *Out, std::string *Error, bool *Help)
{
  *Help = false;
  for (int Index = 1; Index < Argc; Index++) {
    std::string Arg = Argv[Index];
    // Moves Index past the value it takes, so the loop does not read that value as an option. The
    // next argument is taken as it stands: "--out --quiet" names the folder "--quiet" and leaves
    // Quiet alone.
    auto value = [&](std::string *Into) {
      if (Index + 1 >= Argc) {
        *Error = Arg + " needs a value";
        return false;
      }
      *Into = Argv[++Index];
      return true;
    };
    if (Arg == "--board") {
      if (!value(&Out->BoardFile)) return false;
    } else if (Arg == "--out") {
      if (!value(&Out->OutDir)) return false;
    } else if (Arg == "--images") {
      if (!value(&Out->ImageDir)) return false;
    } else if (Arg == "--qemu") {
      if (!value(&Out->Qemu)) return false;
    } else if (Arg == "--reset-nvram") {
      Out->ResetNvram = true;
    } else if (Arg == "--quiet") {
      Out->Quiet = true;
    } else if (Arg == "--help" || Arg == "-h") {
      *Help = true;
      *Error = Usage();
      return false;
    } else {
      *Error = "unknown argument: " + Arg + "\n" + Usage();
      return false;
    }
  }
  // A default Options already holds "out", so this catches an explicitly empty value.
  if (Out->OutDir.empty()) {
    *Error = "--out needs a folder";
    return false;
  }
  return true;
}

}  // namespace Boot
