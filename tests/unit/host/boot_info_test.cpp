/*
 * Tests the boot information parsers against tables of literal input. parse_cmdline turns kernel
 * command-line text into a map from key to value, and pull_cmdline does the same from a file,
 * giving an empty map when the file is empty or gone. parse_efi_entry turns one line of a verbose
 * EFI boot-manager listing into an entry id and a JSON description. It gives neither for lines
 * that are not boot entries, and throws invalid_argument for boot lines it cannot classify.
 */
#include "kt/host/boot_info.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

using kt::Json;
using Cmdline = std::map<std::string, std::string>;
namespace fs = std::filesystem;

// Only words holding "=" are kept, split at their first "=", so "kt.opts=a=b=c" keeps "a=b=c".
// Bare words such as ro and quiet are dropped. A repeated key keeps its last value, as the two
// console words show. Quotes are not honoured, so "label=\"my disk\"" yields "\"my". "x=" gives an
// empty value.
TEST(BootInfo, CmdlineKeyValueWords) {
  struct Case {
    const char* text;
    Cmdline values;
  };
  const Case cases[] = {
      {"root=UUID=abc ro quiet\n", {{"root", "UUID=abc"}}},
      {"BOOT_IMAGE=/vmlinuz-5.14  console=tty0 console=ttyS0,115200n8 rd.break",
       {{"BOOT_IMAGE", "/vmlinuz-5.14"}, {"console", "ttyS0,115200n8"}}},
      {"ip=::::node01:eth0:dhcp kt.opts=a=b=c",
       {{"ip", "::::node01:eth0:dhcp"}, {"kt.opts", "a=b=c"}}},
      {"label=\"my disk\" x=", {{"label", "\"my"}, {"x", ""}}},
      {"", {}},
      {"  \n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(kt::parse_cmdline(c.text), c.values) << c.text;
}

TEST(BootInfo, PullCmdlineReadsTheFileOrNothing) {
  char pattern[] = "/tmp/kt-cmdline-XXXXXX";
  // mkstemp makes a file with a unique name. Its descriptor is closed at once, because the file is
  // rewritten through ofstream.
  int fd = mkstemp(pattern);
  ASSERT_GE(fd, 0);
  close(fd);
  std::ofstream(pattern) << "ro root=/dev/sda1\n";
  EXPECT_EQ(kt::pull_cmdline(pattern), (Cmdline{{"root", "/dev/sda1"}}));
  // Truncating leaves an empty file, which must read as an empty map.
  std::ofstream(pattern, std::ios::trunc).flush();
  EXPECT_EQ(kt::pull_cmdline(pattern), Cmdline{});
  fs::remove(pattern);
  // Once the file is gone, reading it must give an empty map, not an exception.
  EXPECT_EQ(kt::pull_cmdline(pattern), Cmdline{});
}

// Lines other than BootNNNN entries give neither an id nor an entry. The cases show the
// classification: a MAC path is "network", with ipv4 or ipv6 from the IP node and "http" when a
// Uri() node follows, "pxe" otherwise. An Fv path is "firmware". A GPT HD path with a File node is
// "os", keeping the disk uuid, the loader and the raw path. Anything else is "unknown".
// Surrounding white space is trimmed, and an entry without "*" still parses.
TEST(BootInfo, EfiEntries) {
  struct Case {
    const char* line;
    const char* id;     // nullptr: not a boot entry
    const char* entry;  // the whole entry as JSON, or only its "type"
  };
  const Case cases[] = {
      {"BootCurrent: 0001", nullptr, nullptr},
      {"BootNext: 0003", nullptr, nullptr},
      {"BootOrder: 0001,0002,0000", nullptr, nullptr},
      {"Timeout: 1 seconds", nullptr, nullptr},
      {"", nullptr, nullptr},
      {"Boot0001* UEFI HTTPv4 (MAC:525400AB12CD)\tPciRoot(0x0)/Pci(0x3,0x0)/MAC(525400AB12CD,1)/"
       "IPv4(0.0.0.0,0,DHCP,0.0.0.0,0.0.0.0,0.0.0.0)/Uri()",
       "0001",
       R"json({"id": "0001", "label": "UEFI HTTPv4 (MAC:525400AB12CD)", "type": "network",
           "network": {"mac": "525400AB12CD", "type": "ipv4", "protocol": "http"}})json"},
      {"Boot0002* UEFI PXEv6 (MAC:525400AB12CD)\tPciRoot(0x0)/Pci(0x3,0x0)/MAC(525400AB12CD,1)/"
       "IPv6([::]:<->[::]:,0,Static)",
       "0002",
       R"json({"id": "0002", "label": "UEFI PXEv6 (MAC:525400AB12CD)", "type": "network",
           "network": {"mac": "525400AB12CD", "type": "ipv6", "protocol": "pxe"}})json"},
      {"Boot0003* UEFI PXEv4\tPciRoot(0x0)/Pci(0x3,0x0)/MAC(001122334455,1)/IPv4(0.0.0.0)", "0003",
       R"json({"id": "0003", "label": "UEFI PXEv4", "type": "network",
           "network": {"mac": "001122334455", "type": "ipv4", "protocol": "pxe"}})json"},
      {"Boot0000* UiApp\tFv(7cb8bdc9-f8eb-4f34-aaea-3ee4af6516a1)/"
       "FvFile(462caa21-7614-4503-836e-8ab6f4662331)",
       "0000", R"json({"id": "0000", "label": "UiApp", "type": "firmware"})json"},
      {"  Boot0004* Rocky Linux\tHD(1,GPT,0f3a4b5c-1111-2222-3333-444455556666,0x800,0x12c000)/"
       "File(\\EFI\\rocky\\shimx64.efi)  \n",
       "0004",
       R"json({"id": "0004", "label": "Rocky Linux", "type": "os",
           "os": {"uuid": "0f3a4b5c-1111-2222-3333-444455556666",
                  "file": "\\EFI\\rocky\\shimx64.efi",
                  "raw": "HD(1,GPT,0f3a4b5c-1111-2222-3333-444455556666,0x800,0x12c000)/File(\\EFI\\rocky\\shimx64.efi)"}})json"},
      {"Boot0005  UEFI Misc Device\tPciRoot(0x0)/Pci(0x1,0x1)/Ata(0,0,0)", "0005",
       R"json({"id": "0005", "label": "UEFI Misc Device", "type": "unknown"})json"},
  };
  for (const auto& c : cases) {
    auto [id, entry] = kt::parse_efi_entry(c.line);
    if (c.id == nullptr) {
      EXPECT_FALSE(id.has_value()) << c.line;
      EXPECT_FALSE(entry.has_value()) << c.line;
      continue;
    }
    EXPECT_EQ(id, c.id);
    ASSERT_TRUE(entry.has_value()) << c.line;
    // Comparing the dumps, not the Json values, also checks member order.
    EXPECT_EQ(entry->dump(), Json::parse(c.entry).dump()) << c.line;  // member order too
  }
}

TEST(BootInfo, MalformedEfiEntriesFail) {
  // Each line is a boot entry that cannot be classified: no tab-separated device path, a File node
  // without HD, a short GPT uuid, or an HD without a File node.
  const char* bad[] = {
      "Boot",
      "Boot0001* label without its device path",
      "Boot0001* Non-verbose listing",
      "Boot0006* Odd loader\tPciRoot(0x0)/Pci(0x1,0x1)/File(\\EFI\\x.efi)",
      "Boot0007* Short disk\tHD(1,GPT,0f3a4b5c)/File(\\EFI\\x.efi)",
      "Boot0008* No loader\tHD(1,GPT,0f3a4b5c-1111,0x800,0x1000)/VenHw(File)",
  };
  for (const char* line : bad)
    EXPECT_THROW(kt::parse_efi_entry(line), std::invalid_argument) << line;
}
