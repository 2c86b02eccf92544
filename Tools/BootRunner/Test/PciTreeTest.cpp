// The checks of out/pci.json on small trees: a sound one passes, and each
// kind of misplacement is named.
#include "PciTree.h"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;

json Bar(int Index, const char *Type, uint64_t Base, uint64_t Length, bool Prefetchable = false)
{
  return {{"index", Index}, {"type", Type}, {"prefetchable", Prefetchable}, {"base", Base}, {"length", Length}};
}

json Window(const char *Type, uint64_t Base, uint64_t Length)
{
  return {{"type", Type}, {"base", Base}, {"length", Length}};
}

// Root bus 0 (memory C0000000-CFFFFFFF, I/O 1000-FFFF): an endpoint at
// 00:02.0 and a bridge at 00:03.0 (buses 1-1, memory C0100000-C01FFFFF)
// with an endpoint at 01:00.0.
json SoundTree()
{
  json Tree;
  // The bus limit 3F makes a subordinate bus of 40 the first value out of range.
  Tree["roots"] = json::array({{{"name", "pci0"},
                                {"segment", 0},
                                {"busBase", 0},
                                {"busLimit", 0x3F},
                                {"io", json::array({{{"base", 0x1000}, {"length", 0xF000}}})},
                                {"mmio", json::array({{{"base", 0xC0000000ULL}, {"length", 0x10000000}}})}}});
  auto Function = [](int Bus, int Device, json Bars) {
    return json{{"segment", 0}, {"bus", Bus},         {"device", Device}, {"function", 0},       {"vendorId", 0x8086},
                {"deviceId", 1}, {"classCode", 0x020000}, {"headerType", 0}, {"command", 0}, {"state", "started"},
                {"bars", Bars}};
  };
  // Starts as a plain function without BARs; the lines below add the type 1 header, bus range and
  // windows.
  json Bridge = Function(0, 3, json::array());
  Bridge["headerType"] = 1;
  Bridge["command"] = 7;
  Bridge["busRange"] = {{"primary", 0}, {"secondary", 1}, {"subordinate", 1}};
  // The I/O and prefetchable windows have length 0 and bases outside the root's ranges, yet the
  // tree must pass, so a closed window is no fault. The memory window has to stay at index 1,
  // where a case below moves it.
  Bridge["windows"] = json::array({Window("io", 0xFFF000, 0), Window("mem", 0xC0100000ULL, 0x100000),
                                   Window("pmem", 0xFFF00000ULL, 0)});
  // The cases address these by position: 0 is the endpoint on the root bus, 1 the bridge, 2 the
  // endpoint behind it.
  Tree["functions"] = json::array({Function(0, 2, json::array({Bar(0, "mem32", 0xC0000000ULL, 0x1000),
                                                                Bar(1, "io", 0x1000, 0x20)})),
                                   Bridge, Function(1, 0, json::array({Bar(0, "mem32", 0xC0100000ULL, 0x4000)}))});
  return Tree;
}

TEST(PciTreeTest, SoundTreePassesAndEachFaultIsNamed)
{
  EXPECT_EQ(Boot::CheckPciTree(SoundTree()), std::vector<std::string>{});
  // Each case changes one value of the sound tree. C0000800 is no multiple of the BAR's length
  // 1000; C0200000 is the first address past the bridge's window but still inside the root's
  // memory; C0100000 puts the root bus endpoint on the start of its sibling bridge's window.
  struct Case {
    const char *Name;
    void (*Break)(json &Tree);
    const char *Expected;
  } Cases[] = {
      {"misaligned BAR", [](json &T) { T["functions"][0]["bars"][0]["base"] = 0xC0000800ULL; }, "not aligned"},
      {"BAR outside its bridge's window", [](json &T) { T["functions"][2]["bars"][0]["base"] = 0xC0200000ULL; },
       "outside the windows of bridge"},
      {"I/O BAR outside the root's I/O", [](json &T) { T["functions"][0]["bars"][1]["base"] = 0x20000; },
       "outside the windows of root"},
      {"BAR not placed", [](json &T) { T["functions"][0]["bars"][0]["base"] = 0; }, "not placed"},
      {"siblings overlap", [](json &T) { T["functions"][0]["bars"][0]["base"] = 0xC0100000ULL; }, "overlaps"},
      {"window outside the root's", [](json &T) { T["functions"][1]["windows"][1]["base"] = 0xD0000000ULL; },
       "window: outside"},
      {"bus range beyond the root's", [](json &T) { T["functions"][1]["busRange"]["subordinate"] = 0x40; },
       "bus range outside"},
      {"function on a bus nobody forwards to", [](json &T) { T["functions"][2]["bus"] = 5; }, "no bridge forwards"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // A fresh tree for each case, so faults don't add up.
    json Tree = SoundTree();
    C.Break(Tree);
    std::vector<std::string> Problems = Boot::CheckPciTree(Tree);
    // Ends the test on an empty list, which also keeps the front() call below valid.
    ASSERT_FALSE(Problems.empty());
    bool Named = false;
    // One change can cause several problems: a bridge window moved to D0000000 also leaves the BAR
    // at C0100000 outside it. Hence the expected text may be in any of them.
    for (const std::string &P : Problems) {
      Named = Named || P.find(C.Expected) != std::string::npos;
    }
    EXPECT_TRUE(Named) << Problems.front();
  }
  // A dropped function's BARs are not held against the tree.
  json Tree = SoundTree();
  // Base 0 is the value that the "not placed" case reports for a started function; here the state
  // alone makes the difference.
  Tree["functions"][0]["state"] = "dropped";
  Tree["functions"][0]["bars"][0]["base"] = 0;
  EXPECT_EQ(Boot::CheckPciTree(Tree), std::vector<std::string>{});
}

}  // namespace
