// The provisioning file: values read by their rules, anything missing or malformed refused
// without writing the output, and the installed file with its defaults. Runs isolated: the
// installation directory is the test's own overlay of the staged installation.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "KavroPaths.h"
#include "KavroProvision.h"

using namespace KavroProvision;

namespace {

// Every test here writes and reads this one fixed path, so each test rewrites it before reading,
// and NoFileIsMissingValues deletes it first.
const char kPath[] = "/tmp/provision-test.ini";

// Opening with trunc replaces the whole file, so one case's text never lingers into the next.
void WriteFile(const std::string& text) {
  std::ofstream out(kPath, std::ios::trunc);
  out << text;
}

// Renders n bytes as upper-case hex, two digits per byte, so {0x01, 0x02} becomes "0102". The
// three-byte buffer holds the two digits and snprintf's terminator.
std::string Hex(const unsigned char* p, unsigned int n) {
  std::string s;
  char b[3];
  for (unsigned int i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02X", p[i]);
    s += b;
  }
  return s;
}

}  // namespace

TEST(Provision, HexValuesByTheirRules) {
  struct Case {
    const char* line;       // the line in section [Provision], or the whole file when it has '['
    unsigned int min, max;  // bytes asked for
    const char* expected;   // hex read, or null: refused
  } cases[] = {
      {"NewPinKey=7D1E95C3084AB62FE5309D71C82B4E06", 16, 16, "7D1E95C3084AB62FE5309D71C82B4E06"},
      {"NewPinKey =  7d1e95c3084ab62fe5309d71c82b4e06  ", 16, 16, "7D1E95C3084AB62FE5309D71C82B4E06"},
      {"NewPinKey=0102", 1, 16, "0102"},
      {"NewPinKey=7D1E95C3084AB62FE5309D71C82B4E", 16, 16, nullptr},       // 15 bytes
      {"NewPinKey=7D1E95C3084AB62FE5309D71C82B4E0600", 16, 16, nullptr},   // 17 bytes
      {"NewPinKey=7D1E95C3084AB62FE5309D71C82B4E0", 1, 16, nullptr},       // odd digits
      {"NewPinKey=7D1E95C3084AB62FE5309D71C82B4EG6", 16, 16, nullptr},     // not hex
      {"NewPinKey=", 1, 16, nullptr},
      {"OtherKey=7D1E95C3084AB62FE5309D71C82B4E06", 16, 16, nullptr},
      {"[Other]\nNewPinKey=7D1E95C3084AB62FE5309D71C82B4E06\n", 16, 16, nullptr},
  };
  // Each case rebuilds the file. A line without '[' is wrapped in a [Provision] section, so only
  // the "[Other]" case puts the key outside that section and must be refused.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string line = c.line;
    WriteFile(line.find('[') != std::string::npos ? line : "[Provision]\n" + line + "\n");
    unsigned char out[16];
    // Both buffers start with sentinels, 0xEE bytes and a length of 99. On a refusal both must
    // come back untouched, which shows that ReadBytes writes nothing unless the whole value
    // passes.
    std::fill(out, out + 16, 0xEE);
    unsigned int length = 99;
    const unsigned int r = CProvision(kPath).ReadBytes(kNewPinKey, out, c.min, c.max, &length);
    if (c.expected != nullptr) {
      EXPECT_EQ(r, 0u);
      EXPECT_EQ(Hex(out, length), c.expected);
    } else {
      EXPECT_EQ(r, KAVRO_PROVISION_MISSING);
      EXPECT_EQ(length, 99u);
      // Sixteen untouched 0xEE bytes render as 32 'E' characters.
      EXPECT_EQ(Hex(out, 16), std::string(32, 'E'));
    }
  }
}

TEST(Provision, DigitsByTheirRules) {
  WriteFile("[Provision]\nUnlockDigits=58203917\nDefaultUserPin=4617a925\nShort=123\n");
  char digits[16] = {};
  unsigned int length = 0;
  const CProvision provision(kPath);
  // With min and max both 8, ReadDigits takes exactly eight decimal digits. "4617a925" fails
  // because of its letter, and "123" fails for being too short.
  ASSERT_EQ(provision.ReadDigits(kUnlockDigits, digits, 8, 8, &length), 0u);
  EXPECT_EQ(std::string(digits, length), "58203917");
  EXPECT_EQ(provision.ReadDigits(kDefaultUserPin, digits, 1, 16, &length), KAVRO_PROVISION_MISSING);
  EXPECT_EQ(provision.ReadDigits("Short", digits, 8, 8, &length), KAVRO_PROVISION_MISSING);
  // Printable text, within the room given.
  ASSERT_EQ(provision.ReadText(kDefaultUserPin, digits, 1, 16, &length), 0u);
  EXPECT_EQ(std::string(digits, length), "4617a925");
  // The same eight characters are refused when the room given is 7: a value longer than max is
  // refused, not cut.
  EXPECT_EQ(provision.ReadText(kDefaultUserPin, digits, 1, 7, &length), KAVRO_PROVISION_MISSING);
  // The literal is split so that "73" is not swallowed by the \x01 hex escape. The control byte
  // makes the text unprintable.
  WriteFile(std::string("[Provision]\nDefaultUserPin=46\x01""73\n"));
  // The object was built before the rewrite yet refuses the new text. This shows that the file is
  // read at each call, not once at construction.
  EXPECT_EQ(provision.ReadText(kDefaultUserPin, digits, 1, 16, &length), KAVRO_PROVISION_MISSING);
}

TEST(Provision, NoFileIsMissingValues) {
  std::remove(kPath);
  unsigned char key[16];
  // With no file at all, the key is reported as missing, the same code as an absent entry.
  EXPECT_EQ(CProvision(kPath).ReadKey(kNewPinKey, key, 16), KAVRO_PROVISION_MISSING);
}

TEST(Provision, InstalledFileCarriesTheDefaultsAndNoKeys) {
  const CProvision installed;  // the installation directory's file
  unsigned char pin[16];
  unsigned int length = 0;
  ASSERT_EQ(installed.ReadBytes(kAdminPin, pin, 1, 16, &length), 0u);
  // AdminPin is read here as hex bytes, while DefaultUserPin below is read as decimal digits.
  EXPECT_EQ(Hex(pin, length), "D04A7E19B3C65F820E7D14A9C3B6085F");
  char digits[16];
  ASSERT_EQ(installed.ReadDigits(kDefaultUserPin, digits, 1, 16, &length), 0u);
  EXPECT_EQ(std::string(digits, length), "46173925");
  // The installed file carries no key material, so ReadKey refuses each of these names.
  for (const char* name : {kPinUnblockMask, kUnlockWorkKey, kNewPinKey}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(installed.ReadKey(name, pin, 16), KAVRO_PROVISION_MISSING);
  }
  EXPECT_EQ(installed.ReadDigits(kUnlockDigits, digits, 8, 8, &length), KAVRO_PROVISION_MISSING);
}
