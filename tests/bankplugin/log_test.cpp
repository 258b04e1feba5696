// The bank API's plain log /tmp/librnbhQVT.log and the text helpers of its module.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "BankLog.h"

namespace {

// Each test removes this path in SetUp, so the text read back is only what that test's own calls
// wrote.
constexpr char kLog[] = "/tmp/librnbhQVT.log";

// A file that cannot be opened yields the empty string, because its buffer gives no characters.
std::string ReadAll(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class BankLogTest : public ::testing::Test {
 protected:
  void SetUp() override { ::unlink(kLog); }
};

TEST_F(BankLogTest, LinesAsFormattedWithoutHead) {
  // The arguments go through printf formatting, and each call writes exactly its text and a
  // newline, with no prefix.
  LogTRACE("rnbh: GetMediaID enter,device sn = %c", '2');
  LogTRACE("rnbh: GetListNum leave,dwSlotCount =%d, DeviceCnt = %d", 3, 2);
  sig_handler(15);
  const unsigned char bytes[] = {0x01, 0xAB};
  LogHexTRACE(bytes, 2);
  // A null buffer still writes the begin and end markers, with nothing between them.
  LogHexTRACE(nullptr, 4);
  EXPECT_EQ(ReadAll(kLog),
            "rnbh: GetMediaID enter,device sn = 2\n"
            "rnbh: GetListNum leave,dwSlotCount =3, DeviceCnt = 2\n"
            "sig_handler signo 15\n"
            "HEX begin:[\n01AB]HEX end\n"
            "HEX begin:[\n]HEX end\n");
}

TEST_F(BankLogTest, LongMessagesAreCutAt999Characters) {
  const std::string longText(1500, 'x');
  // 1500 characters come back as 999, and exactly 999 come back whole.
  LogTRACE("%s", longText.c_str());
  LogTRACE("%s", std::string(999, 'y').c_str());
  EXPECT_EQ(ReadAll(kLog), std::string(999, 'x') + "\n" + std::string(999, 'y') + "\n");
}

TEST_F(BankLogTest, AppendsWithTheDefaultModeAndNeverThroughALink) {
  {
    std::ofstream old(kLog);
    old << "kept\n";
  }
  LogTRACE("added");
  EXPECT_EQ(ReadAll(kLog), "kept\nadded\n") << "the log is never emptied";

  ::unlink(kLog);
  // The check below expects 0640, which is 0666 under a umask of 027.
  const mode_t saved = ::umask(027);
  LogTRACE("fresh");
  ::umask(saved);
  struct stat st {};
  ASSERT_EQ(::stat(kLog, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "created with the process's default permissions";

  ::unlink(kLog);
  {
    std::ofstream target("/tmp/elsewhere");
    target << "secret\n";
  }
  // The log path now links to another file, and that file must still hold only its own line after
  // the call.
  ASSERT_EQ(::symlink("/tmp/elsewhere", kLog), 0);
  LogTRACE("planted");
  EXPECT_EQ(ReadAll("/tmp/elsewhere"), "secret\n") << "a planted link is not followed";
}

TEST(BankText, UpperCaseAndBlankFields) {
  char text[] = "abc\xE9z09-Q";
  // The conversion happens in place and returns its argument. Digits, punctuation and the
  // non-ASCII byte stay as they are.
  EXPECT_EQ(strupr(text), text);
  EXPECT_STREQ(text, "ABC\xE9Z09-Q");
  EXPECT_EQ(strupr(nullptr), nullptr);

  unsigned char field[6] = {'a', 'b', ' ', 'c', ' ', ' '};
  // Trailing blanks become NUL bytes, and the length that is left is returned. "ab c  " keeps 4
  // bytes and its inner blank, and an all-blank field gives 0.
  EXPECT_EQ(rspacetozero(field, 6), 4u);
  EXPECT_EQ(std::memcmp(field, "ab c\0\0", 6), 0);
  unsigned char blanks[3] = {' ', ' ', ' '};
  EXPECT_EQ(rspacetozero(blanks, 3), 0u);
}

}  // namespace
