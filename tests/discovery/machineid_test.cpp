/*
 * Checks how a stable per-application identifier is derived from the machine's own id. ProtectedID
 * takes the first machine id file that yields text, or else the output of ioreg, turns it into a
 * keyed digest with protectCompatible and shapes that into a UUID with formatUUIDFromHex. The
 * steps are tested singly and as a chain, with temporary files and small shell scripts in place of
 * the system's own. The same 32-digit id is used in several tests, so their expected values must
 * change together.
 */
#include "discovery/machineid.hpp"

#include <gtest/gtest.h>

#include "discovery/test_util.hpp"

namespace quornale::discovery {
namespace {

using testing::TempDir;

constexpr const char* kApp = "app.quornale.desktop";

TEST(MachineID, FormatUUIDFromHex) {
  // Of the 64 digits only the first 32 are kept, lower-cased and grouped 8-4-4-4-12. The
  // surrounding spaces and newline do not count.
  auto ok = formatUUIDFromHex("  B9AF6689156AFC5AC989F4AAA695686CE0140E828663AAA08F74078DB7C26DAE\n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "b9af6689-156a-fc5a-c989-f4aaa695686c");
  auto exact = formatUUIDFromHex("0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(exact);
  EXPECT_EQ(*exact, "01234567-89ab-cdef-0123-456789abcdef");
  auto shortText = formatUUIDFromHex("abc");
  ASSERT_FALSE(shortText);
  EXPECT_EQ(shortText.error().Text(), "unexpected protected machine id length: 3");
}

TEST(MachineID, ProtectCompatibleIsHmacSha256KeyedWithTheMachineID) {
  // The first 32 digits of this digest are the UUID that the ProtectedID test below expects.
  EXPECT_EQ(protectCompatible(kApp, "0123456789abcdef0123456789abcdef"),
            "b9af6689156afc5ac989f4aaa695686ce0140e828663aaa08f74078db7c26dae");
}

TEST(MachineID, ProtectedIDUsesTheFirstReadableMachineIDFile) {
  TempDir dir;
  std::string missing = dir.path() + "/missing";
  // The file ends in a newline, yet the result matches the digest of the bare id, so the text is
  // trimmed before it is hashed.
  std::string second = dir.Write("dbus-machine-id", "0123456789abcdef0123456789abcdef\n");
  MachineIDOptions opts;
  opts.machineIDFiles = {missing, second};
  // With no ioreg at this path, the id can only have come from the second file.
  opts.ioregPath = dir.path() + "/no-ioreg";
  auto id = ProtectedID(kApp, opts);
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(*id, "b9af6689-156a-fc5a-c989-f4aaa695686c");
  // Stable for the same input; another application gets another identifier.
  EXPECT_EQ(*ProtectedID(kApp, opts), *id);
  EXPECT_NE(*ProtectedID("app.other", opts), *id);
}

TEST(MachineID, ProtectedIDFallsBackToIoregThenReportsTheFirstFailure) {
  TempDir dir;
  MachineIDOptions opts;
  // A file that holds only a newline counts as having no id, so the search goes on to ioreg.
  opts.machineIDFiles = {dir.path() + "/missing", dir.Write("empty", "\n")};
  opts.ioregPath = dir.Write("ioreg",
                             "#!/bin/sh\n"
                             "echo '+-o J316sAP  <class IOPlatformExpertDevice, id 0x100000228>'\n"
                             "echo '    \"IOPlatformUUID\" = \"UUID-1234\"'\n",
                             true);
  auto id = ProtectedID(kApp, opts);
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(*id, "d6d82b4e-9cba-fc8c-5237-c8bb27f61bcd");

  opts.ioregPath = dir.path() + "/no-ioreg";
  auto none = ProtectedID(kApp, opts);
  ASSERT_FALSE(none);
  // Both sources fail here, and the error is the one from the files, not the one from ioreg.
  EXPECT_EQ(none.error().Text(), "machine id not found");
}

TEST(MachineID, IoregOutputParser) {
  const char* sample =
      "+-o MacBookPro18,3  <class IOPlatformExpertDevice, id 0x100000228, registered, matched, active, busy "
      "0 (0 ms), retain 36>\n"
      "    {\n"
      "      \"IOPlatformSerialNumber\" = \"C02XXXXXXXXX\"\n"
      "      \"IOPlatformUUID\" = \"6F1D2A9C-3B4E-4F5A-8C7D-1E2F3A4B5C6D\"\n"
      "      \"IOPolledInterface\" = \"AppleARMPlatformPolledInterface is not serializable\"\n"
      "    }\n";
  auto id = parseIoregOutput(sample);
  ASSERT_TRUE(id) << id.error().Text();
  // The value keeps its upper case, since parsing only cuts it out of the line.
  EXPECT_EQ(*id, "6F1D2A9C-3B4E-4F5A-8C7D-1E2F3A4B5C6D");

  // A line is used only if it splits into exactly two parts at the equals sign and the value is
  // not empty after quotes and spaces are stripped. A line that fails this does not end the
  // search: in the fourth case the second line still gives X.
  struct Case {
    const char* output;
    const char* want;  // nullptr: not found
  } cases[] = {
      {"", nullptr},
      {"\"IOPlatformUUID\" = \"\"\n", nullptr},
      {"\"IOPlatformUUID\" = \"A\" = \"B\"\n", nullptr},  // three parts: skipped
      {"\"IOPlatformUUID\" = \"A\" = \"B\"\n\"IOPlatformUUID\" = \"X\"", "X"},
      {"IOPlatformUUID without separator\n", nullptr},
      {"  \"IOPlatformUUID\" = \"  spaced \"\"\n", "spaced"},
  };
  for (const auto& c : cases) {
    auto r = parseIoregOutput(c.output);
    if (c.want) {
      ASSERT_TRUE(r) << c.output;
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r) << c.output;
      EXPECT_EQ(r.error().Text(), "IOPlatformUUID not found in /usr/sbin/ioreg output");
    }
  }
}

TEST(MachineID, IoregFailureIsAnError) {
  TempDir dir;
  // The script runs but exits with 3, while the next path does not exist at all. Both must come
  // back as errors.
  auto failing = dir.Write("ioreg", "#!/bin/sh\nexit 3\n", true);
  EXPECT_FALSE(darwinAbsoluteIoregID(failing));
  EXPECT_FALSE(darwinAbsoluteIoregID(dir.path() + "/absent"));
}

}  // namespace
}  // namespace quornale::discovery
