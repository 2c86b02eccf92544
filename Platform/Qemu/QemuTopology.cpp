/*
 * Turns a one-line device description string into the argument lists QEMU is started with. The
 * text is first split into words with quotes resolved, then sorted into devices and memory
 * backends while other options are refused. The narrower list and argument forms build on that one
 * parser, so a description is judged by the same rules whichever form is asked for.
 */
#include "QemuTopology.h"

#include <cctype>
#include <cstdlib>

#include "LineChannel.h"

namespace Qemu {

namespace {

// A quote may open in the middle of a word and is itself dropped: a,b='x y' becomes the single
// word a,b=x y. InWord is separate from Word so that '' still yields an empty word, which
// ParseTopology then refuses.
std::vector<std::string> Words(const std::string &Text)
{
  std::vector<std::string> Out;
  std::string Word;
  bool InWord = false;
  char Quote = 0;
  for (char C : Text) {
    if (Quote != 0) {
      if (C == Quote) {
        Quote = 0;
      } else {
        Word.push_back(C);
      }
    } else if (C == '\'' || C == '"') {
      Quote = C;
      InWord = true;
    } else if (isspace(static_cast<unsigned char>(C))) {
      if (InWord) Out.push_back(Word);
      Word.clear();
      InWord = false;
    } else {
      Word.push_back(C);
      InWord = true;
    }
  }
  if (Quote != 0) throw QemuError("device list: unclosed quote");
  if (InWord) Out.push_back(Word);
  return Out;
}

}  // namespace

Topology ParseTopology(const std::string &Text)
{
  Topology Out;
  std::vector<std::string> List = Words(Text);
  for (size_t Index = 0; Index < List.size(); Index++) {
    const std::string &Word = List[Index];
    bool Device = Word == "-device" || Word == "--device";
    bool Object = Word == "-object" || Word == "--object";
    if (Device || Object) {
      if (Index + 1 == List.size() || List[Index + 1].empty() || List[Index + 1].front() == '-') {
        throw QemuError("device list: " + Word + " without a description");
      }
      // Advancing Index here consumes the description, so the loop does not take it for a further
      // device.
      const std::string &What = List[++Index];
      // A RAM backend is memory and nothing else; other objects reach
      // files, sockets or QEMU's own workings.
      if (Object && What.rfind("memory-backend-ram,", 0) != 0) {
        throw QemuError("device list: \"" + What + "\" is not a memory-backend-ram object");
      }
      (Object ? Out.Objects : Out.Devices).push_back(What);
    } else if (Word.empty() || Word.front() == '-') {
      throw QemuError("device list: \"" + Word + "\" is not a device");
    } else {
      Out.Devices.push_back(Word);
    }
  }
  return Out;
}

std::vector<std::string> ParseDeviceList(const std::string &Text)
{
  Topology T = ParseTopology(Text);
  if (!T.Objects.empty()) throw QemuError("device list: -object where only devices are taken");
  return T.Devices;
}

std::vector<std::string> DeviceArguments(const std::string &Text)
{
  std::vector<std::string> Args;
  for (std::string &Device : ParseDeviceList(Text)) {
    Args.push_back("-device");
    Args.push_back(std::move(Device));
  }
  return Args;
}

// Devices of other types and expanders without bus_nr add nothing to the result.
std::vector<uint8_t> ExpanderRootBuses(const std::vector<std::string> &Devices)
{
  std::vector<uint8_t> Buses;
  for (const std::string &Device : Devices) {
    std::vector<std::string> Fields;
    size_t From = 0;
    for (size_t Comma; (Comma = Device.find(',', From)) != std::string::npos; From = Comma + 1) {
      Fields.push_back(Device.substr(From, Comma - From));
    }
    Fields.push_back(Device.substr(From));
    if (Fields[0] != "pxb-pcie" && Fields[0] != "driver=pxb-pcie") continue;
    for (const std::string &Field : Fields) {
      if (Field.rfind("bus_nr=", 0) != 0) continue;
      char *End = nullptr;
      // Base 0 accepts decimal and 0x forms: bus_nr=64 and bus_nr=0x40 both give bus 64.
      unsigned long Bus = strtoul(Field.c_str() + 7, &End, 0);
      if (*End != '\0' || Bus > 0xFF) throw QemuError("device list: bad bus_nr in \"" + Device + "\"");
      Buses.push_back(static_cast<uint8_t>(Bus));
    }
  }
  return Buses;
}

}  // namespace Qemu
