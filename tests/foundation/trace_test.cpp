// Trace categories: line heads, level filtering, hex dumps, function tracers and the log files
// in /tmp (creation mode, truncation past 100 MiB, names planted by someone else, descriptors kept
// between lines, several threads and processes).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KavroPaths.h"
#include "krw.h"
#include "krwcategories.h"
#include "test_support.h"
#include "other_user.h"
#include "test_time.h"

using KRW::CTrace;
using KRW::CTraceCategory;

namespace {

// Uses lstat, so a symbolic link counts as existing even when it dangles, and it is never
// followed.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Returns an empty string when the file cannot be opened, because the stream then copies nothing.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The mode given to open is reduced by the umask and ignored for an existing file, so fchmod sets
// the exact mode afterwards.
void WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  fchmod(fd, mode);
  close(fd);
}

// Keeps the permission, setuid, setgid and sticky bits and drops the file type. A failed stat
// leaves st zeroed, so a missing file reports 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Returns 0 for a missing file, because st starts zeroed.
off_t SizeOf(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_size;
}

// A file category's lines carry the time; take it out to compare the rest.
std::string StripTime(const std::string& text) {
  return std::regex_replace(text, std::regex("\\[\\d\\d,\\d\\d:\\d\\d:\\d\\d\\.000\\]"), "");
}

// A log's text without the times of its lines.
std::string Text(const std::string& path) { return StripTime(ReadFile(path)); }

std::string Pid() { return std::to_string(getpid()); }
std::string Tid() {
  // pthread_self is cut to 32 bits and read as a signed int, the form the head prints. That is why
  // other patterns accept a minus sign for TID.
  return std::to_string(static_cast<int>(static_cast<std::uint32_t>(pthread_self())));
}

// Each case turns on some of the head fields through the flag bits and matches the whole line
// against a pattern.
TEST(TraceHead, FieldsFollowTheCategoryFlags) {
  struct Case {
    std::uint32_t flags;
    const char* path;
    std::string expected;  // a regular expression for the whole text
  };
  // Built once, because every case runs on this thread in this process.
  const std::string pidtid = "\\[PID:" + Pid() + "\\]\\[TID:" + Tid() + "\\]";
  // According to the table, 0x10 cuts the file to its last component, 0x08 prints it as given and
  // wins when both are set, and 0x40 drops the level. 0x20 adds the process and thread ids, 0x04
  // adds the time after the name, and a null file omits the file field.
  const std::vector<Case> cases = {
      {0x10, "src/dir/unit.cpp", "\\[Cat\\]\\[Level:3\\]\\[unit\\.cpp\\(12\\)\\]msg\n"},
      {0x08, "src/dir/unit.cpp", "\\[Cat\\]\\[Level:3\\]\\[src/dir/unit\\.cpp\\(12\\)\\]msg\n"},
      {0x18, "src/dir/unit.cpp", "\\[Cat\\]\\[Level:3\\]\\[src/dir/unit\\.cpp\\(12\\)\\]msg\n"},
      {0x10, "unit.cpp", "\\[Cat\\]\\[Level:3\\]\\[unit\\.cpp\\(12\\)\\]msg\n"},
      {0x08, "unit.cpp", "\\[Cat\\]\\[Level:3\\]\\[unit\\.cpp\\(12\\)\\]msg\n"},
      {0x10, nullptr, "\\[Cat\\]\\[Level:3\\]msg\n"},
      {0x50, "unit.cpp", "\\[Cat\\]\\[unit\\.cpp\\(12\\)\\]msg\n"},
      {0x20, nullptr, "\\[Cat\\]\\[Level:3\\]" + pidtid + "msg\n"},
      {0x04, nullptr, "\\[Cat\\]\\[\\d\\d,\\d\\d:\\d\\d:\\d\\d\\.000\\]\\[Level:3\\]msg\n"},
      {0x34, "a/b.cpp",
       "\\[Cat\\]\\[\\d\\d,\\d\\d:\\d\\d:\\d\\d\\.000\\]\\[Level:3\\]\\[b\\.cpp\\(12\\)\\]" + pidtid +
           "msg\n"},
  };
  for (const Case& c : cases) {
    // The second argument is the highest level written: level 3 passes 7. A null file sends the
    // output to standard output.
    CTraceCategory category(c.flags, 7, "Cat", nullptr);
    rnbtest::StdoutCapture capture;
    // The temporary carries the file and line, and calling it with the category, level and format
    // writes one line.
    KRW::CTraceFileAndLineInfo(c.path, 12)(category, 3, "msg\n");
    std::string out = capture.Text();
    EXPECT_TRUE(std::regex_match(out, std::regex(c.expected)))
        << "flags 0x" << std::hex << c.flags << ": " << out;
  }
}

// Numbers print as printf's %d does, and a head longer than its bound is cut at 1,023 bytes
// with the message behind it.
TEST(TraceHead, NumbersAndTheHeadsBound) {
  // These cover zero, a negative number and both ends of int. The minimum is spelled -2147483647 -
  // 1 because 2147483648 alone does not fit in an int.
  for (int line : {0, -7, 2147483647, -2147483647 - 1}) {
    CTraceCategory category(0x10, 7, "N", nullptr);
    rnbtest::StdoutCapture capture;
    KRW::CTraceFileAndLineInfo("d/u.cpp", line)(category, 3, "m\n");
    char expected[64];
    // snprintf builds the expected text, so printf's own %d is the reference.
    std::snprintf(expected, sizeof(expected), "[N][Level:3][u.cpp(%d)]m\n", line);
    EXPECT_EQ(capture.Text(), expected);
  }
  // A name of 1100 bytes does not fit in the head's bound.
  const std::string name(1100, 'n');
  CTraceCategory category(0x20, 7, name.c_str(), nullptr);
  rnbtest::StdoutCapture capture;
  KRW::CTraceFileAndLineInfo("d/u.cpp", 5)(category, 3, "m\n");
  // "[" plus 1022 name bytes makes the 1023-byte cut. The pid field and the rest of the name are
  // lost, and the message follows right behind.
  EXPECT_EQ(capture.Text(), "[" + name.substr(0, 1022) + "m\n");
}

TEST(TraceHead, TheSystemsCategories) {
  rnbtest::StdoutCapture capture;
  // The level 7 call below has to print nothing, so out holds only this line.
  KRW_TRACE(KRW::krwTraceGeneral, 3, "general %d\n", 1);
  KRW_TRACE(KRW::krwTraceGeneral, 7, "dropped\n");
  std::string out = capture.Text();
  EXPECT_TRUE(std::regex_match(out, std::regex("\\[TraceGeneral\\]\\[Level:3\\]\\[trace_test\\.cpp\\(\\d+\\)\\]general 1\n")))
      << out;

  KRW_TRACE(g_TokenTrace, 5, "token line\n");
  // The token category writes to its file, and the pattern requires the time, level, file, pid and
  // tid fields.
  std::string file = ReadFile(KavroPaths::kTokenTraceFile);
  EXPECT_TRUE(std::regex_match(
      file, std::regex("\\[TOKEN\\]\\[\\d\\d,\\d\\d:\\d\\d:\\d\\d\\.000\\]\\[Level:5\\]"
                       "\\[trace_test\\.cpp\\(\\d+\\)\\]\\[PID:" + Pid() + "\\]\\[TID:-?\\d+\\]"
                       "token line\n")))
      << file;
  // The category's log is created readable and writable by everyone.
  EXPECT_EQ(ModeOf(KavroPaths::kTokenTraceFile), 0666u);
  EXPECT_EQ(g_DevSockTrace.GetFlags(), 0x1000035u);
  EXPECT_STREQ(g_DevSockTrace.GetFile(), "/tmp/Kavro_RNB.log");
}

// A line above the category's level writes nothing and creates no file; the first line that passes
// creates it.
TEST(TraceLevel, DisabledLinesWriteNothingAndCreateNoFile) {
  const std::string path = "/tmp/filtered.log";
  // The threshold is 4, so every level 5 call below is dropped.
  CTraceCategory category(0x10, 4, "Filtered", path.c_str());
  KRW::CTraceFileAndLineInfo(__FILE__, __LINE__)(category, 5, "not written\n");
  {
    CTrace t(nullptr, 0, &category);
    t.Entry(5, "Quiet");
    t("nor this");
    t.WriteHex("bytes", "abc", 3);
    KRW::TraceHexHead(category, 5, "cmd", "abc", 3, 1);
  }
  // The file is only opened when a line passes the level.
  EXPECT_FALSE(Exists(path));
  KRW::CTraceFileAndLineInfo(nullptr, 0)(category, 4, "written\n");
  // Flags 0x10 without a file name write no file field.
  EXPECT_EQ(StripTime(ReadFile(path)), "[Filtered][Level:4]written\n");
}

// Argument text is copied as is, and its percent signs are not read as directives. Only the
// format's "%%" turns into a single "%".
TEST(TraceMessage, PercentSignsReachTheOutputUnchanged) {
  CTraceCategory toStdout(0x40, 7, "P", nullptr);
  CTraceCategory toFile(0x40, 7, "P", "/tmp/percent.log");
  const char* nasty = "%s%n%d %x";
  rnbtest::StdoutCapture capture;
  KRW::CTraceFileAndLineInfo(nullptr, 0)(toStdout, 5, "100%% %s\n", nasty);
  CTrace t(nullptr, 0, &toStdout);
  // Entry with a null name prints no entry line, as the two-line result shows.
  t.Entry(5, nullptr);
  // The function tracer adds the newline itself; the format has none.
  t("%s", nasty);
  std::string out = capture.Text();
  EXPECT_EQ(out, "[P]100% %s%n%d %x\n[P]%s%n%d %x\n");
  KRW::CTraceFileAndLineInfo(nullptr, 0)(toFile, 5, "100%% %s\n", nasty);
  EXPECT_EQ(StripTime(ReadFile("/tmp/percent.log")), "[P]100% %s%n%d %x\n");
}

// The message is cut at 1023 bytes on both paths. The first line loses the newline from its
// format, while the tracer's own newline survives. The result is the two cut texts back to back
// followed by one "\n".
TEST(TraceMessage, LongMessagesAreCutAtTheirBound) {
  CTraceCategory category(0x40, 7, "L", nullptr);
  std::string big(5000, 'y');
  rnbtest::StdoutCapture capture;
  KRW::CTraceFileAndLineInfo(nullptr, 0)(category, 5, "%s\n", big.c_str());
  CTrace t(nullptr, 0, &category);
  t.Entry(5, nullptr);
  t("%s", big.c_str());
  std::string out = capture.Text();
  const std::string cut = "[L]" + std::string(1023, 'y');
  EXPECT_EQ(out, cut + cut + "\n");
}

TEST(TraceHex, LinesOfSixteenBytes) {
  CTraceCategory category(0x40, 7, "H", nullptr);
  unsigned char bytes[40];
  // Byte i holds i*7, so byte 16 is 112, printed as 70.
  for (int i = 0; i < 40; ++i) bytes[i] = static_cast<unsigned char>(i * 7);
  const std::string line16 =
      "\t00 07 0E 15 1C 23 2A 31 38 3F 46 4D 54 5B 62 69 \n";
  rnbtest::StdoutCapture c1;
  // 17 bytes give one full line plus a line with the one remaining byte; 0 bytes print nothing.
  KRW::TraceHex(category, bytes, 17);
  KRW::TraceHex(category, bytes, 0);
  EXPECT_EQ(c1.Text(), line16 + "\t70 \n");

  CTrace t(nullptr, 0, &category);
  t.Entry(5, nullptr);
  rnbtest::StdoutCapture c2;
  // The length is printed as 8 hex digits. Exactly 16 bytes continue on the title's line, while 17
  // bytes start on a new line, and 0 bytes leave only the title.
  t.WriteHex("Reply", bytes, 16);
  t.WriteHex("Reply", bytes, 17);
  t.WriteHex("None", bytes, 0);
  EXPECT_EQ(c2.Text(), "Reply(0x00000010):" + line16 + "Reply(0x00000011):\n" + line16 +
                           "\t70 \nNone(0x00000000):\n");

  // A command carrying a secret: header and length only.
  const unsigned char verify[13] = {0x00, 0x20, 0x00, 0x01, 0x08, '1', '2', '3', '4', '5', '6', '7', '8'};
  rnbtest::StdoutCapture c3;
  // Only the first 5 bytes are shown, and the rest is given as a count: 13 - 5 = 8 withheld. With
  // 0 shown, all 13 are withheld.
  t.WriteHexHead(5, "VERIFY", verify, sizeof(verify), 5);
  t.WriteHexHead(5, "Secret", verify, sizeof(verify), 0);
  EXPECT_EQ(c3.Text(),
            "VERIFY(0x0000000D):\t00 20 00 01 08 \n\t(8 bytes withheld)\n"
            "Secret(0x0000000D):\n\t(13 bytes withheld)\n");
}

// Lines gathered in a batch come out as the same bytes, in the same order, as when each is
// written by itself; lines above the level are dropped, and a batch larger than its buffer
// delivers what it has before it fills.
TEST(TraceBatch, SameBytesAsSeparateLines) {
  // The threshold is 5, so the level 7 line is dropped on both paths.
  CTraceCategory category(0x10, 5, "B", nullptr);
  const std::string big(1500, 'z');
  auto separately = [&] {
    KRW::CTraceFileAndLineInfo("a/x.cpp", 3)(category, 5, "one %d\n", 1);
    KRW::CTraceFileAndLineInfo("a/x.cpp", 4)(category, 7, "dropped\n");
    // TraceOutputA writes the text with no head, which matches batch.Add with an explicit length.
    KRW::TraceOutputA(category, "raw\n");
    for (int i = 0; i < 3; ++i) {
      KRW::CTraceFileAndLineInfo(nullptr, 0)(category, 3, "%s\n", big.c_str());
    }
  };
  auto batched = [&] {
    KRW::CTraceBatch batch(category);
    batch(5, "a/x.cpp", 3, "one %d\n", 1);
    batch(7, "a/x.cpp", 4, "dropped\n");
    batch.Add("raw\n", 4);
    for (int i = 0; i < 3; ++i) batch(3, nullptr, 0, "%s\n", big.c_str());
  };
  rnbtest::StdoutCapture first;
  separately();
  const std::string expected = first.Text();
  rnbtest::StdoutCapture second;
  batched();
  EXPECT_EQ(second.Text(), expected);
  // Checks the first bytes directly, so the comparison cannot pass just because both paths wrote
  // nothing.
  EXPECT_EQ(expected.substr(0, 32), "[B][Level:5][x.cpp(3)]one 1\nraw\n");
}

// A thread's hold gathers every text of its category (lines, hex dumps, batches) and writes the
// same bytes in the same order when flushed; what does not fit is written in order before the
// rest. Other categories, other threads and a second hold on the same thread are not held.
TEST(TraceHold, SameBytesInOrderWrittenAtTheFlush) {
  const std::string heldLog = "/tmp/held.log";
  const std::string plainLog = "/tmp/held-plain.log";
  // held and plain share the name "H". plain is written without a hold, and its file gives the
  // expected bytes for held.
  CTraceCategory held(0x40, 7, "H", heldLog.c_str());
  CTraceCategory plain(0x40, 7, "H", plainLog.c_str());
  CTraceCategory other(0x40, 7, "O", "/tmp/held-other.log");
  const std::string big(1500, 'z');
  // Only six bytes are given; the remaining fourteen are zero.
  const unsigned char bytes[20] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
  auto write = [&](const CTraceCategory& category) {
    KRW::CTraceFileAndLineInfo(nullptr, 0)(category, 5, "one %d\n", 1);
    // Level 7 equals the threshold, so the dump is written.
    KRW::TraceHexHead(category, 7, "dump", bytes, sizeof(bytes), 4);
    {
      KRW::CTraceBatch batch(category);
      batch(5, nullptr, 0, "batched\n");
    }
    for (int i = 0; i < 5; ++i) {
      KRW::CTraceFileAndLineInfo(nullptr, 0)(category, 3, "%s\n", big.c_str());
    }
    KRW::CTraceFileAndLineInfo(nullptr, 0)(category, 5, "last\n");
  };
  write(plain);
  {
    KRW::CTraceHold hold(held);
    KRW::CTraceHold second(other);  // the thread has a hold already: nothing is gathered here
    KRW::CTraceFileAndLineInfo(nullptr, 0)(held, 5, "first\n");
    KRW::CTraceFileAndLineInfo(nullptr, 0)(other, 5, "at once\n");
    // A line from another thread is not held and reaches the file at once.
    std::thread([&] { KRW::CTraceFileAndLineInfo(nullptr, 0)(held, 5, "thread\n"); }).join();
    EXPECT_EQ(Text(heldLog), "[H]thread\n");
    EXPECT_EQ(Text("/tmp/held-other.log"), "[O]at once\n");
    // Flushing writes what is held so far and keeps the hold, so "first" lands after the other
    // thread's line.
    KRW::FlushHeldTrace();
    EXPECT_EQ(Text(heldLog), "[H]thread\n[H]first\n");
    // This produces more than the hold can keep, so part of it is written before the hold ends.
    write(held);
    // The buffer filled on the way: what came before was written, the rest waits.
    const std::string early = Text(heldLog);
    EXPECT_GT(early.size(), std::string("[H]thread\n[H]first\n").size());
    EXPECT_EQ(early.find("[H]last"), std::string::npos);
  }
  // Leaving the hold's scope writes the rest. The times are stripped because the two files were
  // written at different moments.
  EXPECT_EQ(Text(heldLog), "[H]thread\n[H]first\n" + Text(plainLog));
  KRW::FlushHeldTrace();  // no hold any more: nothing happens
  EXPECT_EQ(Text(heldLog), "[H]thread\n[H]first\n" + Text(plainLog));
}

// A traced function that may fail or throw.
void Traced(const CTraceCategory& category, std::uint32_t error, bool doThrow) {
  // Entry writes the entry line, and the destructor writes the leave line with the code set by
  // SetErrorNo.
  CTrace t(nullptr, 0, &category);
  t.Entry(5, "Traced");
  t("working %d", 1);
  t.SetErrorNo(error);
  // Throwing still runs the tracer's destructor during unwinding, which is why the leave line
  // appears in that case.
  if (doThrow) KRW::KrwThrow(static_cast<int>(error));
}

TEST(TraceFunction, EntryAndLeaveLines) {
  struct Case {
    const char* what;
    std::uint32_t categoryLevel;
    std::uint32_t error;
    bool doThrow;
    std::string expected;
  };
  const std::string entry = "[F][Level:5]<Function Traced Entry>\n[F][Level:5]working 1\n";
  // An error leave line is written at level 3, so it still appears when the category's level 4
  // suppresses the level 5 lines. The code is printed in hex and as a signed int: 0xE0110010 is
  // 3759210512, and minus 4294967296 that gives -535756784.
  const std::vector<Case> cases = {
      {"ok", 7, 0, false, entry + "[F][Level:5]<Function Traced Leave> OK\n\n"},
      {"error", 7, 0xE0110010u, false,
       entry + "[F][Level:3]<Function Traced Leave> Error!!!=0xe0110010(-535756784)\n\n"},
      {"error above the entry level", 4, 0xE0110010u, false,
       "[F][Level:3]<Function Traced Leave> Error!!!=0xe0110010(-535756784)\n\n"},
      {"ok above the entry level", 4, 0, false, ""},
      {"left by an exception", 7, 0x8007000Du, true,
       entry + "[F][Level:3]<Function Traced Leave> Error!!!=0x8007000d(-2147024883)\n\n"},
  };
  for (const Case& c : cases) {
    CTraceCategory category(0, c.categoryLevel, "F", nullptr);
    rnbtest::StdoutCapture capture;
    bool thrown = false;
    try {
      Traced(category, c.error, c.doThrow);
    } catch (const KRW::CKrwException&) {
      thrown = true;
    }
    std::string out = capture.Text();
    EXPECT_EQ(out, c.expected) << c.what;
    EXPECT_EQ(thrown, c.doThrow) << c.what;
  }
  // Without Entry there is no leave line.
  CTraceCategory category(0, 7, "F", nullptr);
  rnbtest::StdoutCapture capture;
  { CTrace t(nullptr, 0, &category); t.SetErrorNo(5); }
  EXPECT_EQ(capture.Text(), "");
}

TEST(TraceFile, CreatedForEveryoneWhateverTheUmask) {
  const std::string path = "/tmp/umask.log";
  CTraceCategory category(0x40, 7, "U", path.c_str());
  // Under umask 077, a mode taken from open alone would be 0600. The expected 0666 shows the
  // writer sets the mode itself.
  mode_t old = umask(077);
  KRW::CTraceFileAndLineInfo(nullptr, 0)(category, 5, "one\n");
  mode_t first = ModeOf(path);
  unlink(path.c_str());  // deleted by someone else
  KRW::CTraceFileAndLineInfo(nullptr, 0)(category, 5, "two\n");
  umask(old);
  EXPECT_EQ(first, 0666u);
  EXPECT_EQ(ModeOf(path), 0666u);
  // Only the second line is there; the first went away with the deleted file.
  EXPECT_EQ(StripTime(ReadFile(path)), "[U]two\n");
}

TEST(TraceFile, EmptiedOnlyPastOneHundredMebibytes) {
  const std::string path = "/tmp/big.log";
  CTraceCategory category(0x40, 7, "B", path.c_str());
  // At exactly the limit the line is appended; one byte over, the file is emptied first.
  for (off_t size : {KRW::KRW_TRACE_MAX_FILE_SIZE, KRW::KRW_TRACE_MAX_FILE_SIZE + 1}) {
    WriteFile(path, "", 0644);
    // truncate extends the file with a hole, so no 100 MiB is written to disk.
    ASSERT_EQ(truncate(path.c_str(), size), 0);  // sparse
    KRW::CTraceFileAndLineInfo(nullptr, 0)(category, 5, "fresh line\n");
    const std::string line = "[B]fresh line\n";
    // The time field "[dd,dd:dd:dd.000]" is 17 bytes long.
    const off_t timePart = 17;
    if (size > KRW::KRW_TRACE_MAX_FILE_SIZE) {
      EXPECT_EQ(StripTime(ReadFile(path)), line);
      EXPECT_EQ(ModeOf(path), 0666u) << "an emptied log is opened to everyone";
    } else {
      // The file grows by 17 bytes of time plus the 14 bytes of "[B]fresh line\n", 31 in all.
      EXPECT_EQ(SizeOf(path), size + timePart + static_cast<off_t>(line.size()));
    }
    unlink(path.c_str());
  }
}

TEST(TraceFile, PlantedNamesAreNeverFollowed) {
  const std::string victim = "/tmp/victim";
  const std::string bigVictim = "/tmp/big-victim";
  WriteFile(victim, "keep me", 0600);
  WriteFile(bigVictim, "", 0600);
  ASSERT_EQ(truncate(bigVictim.c_str(), KRW::KRW_TRACE_MAX_FILE_SIZE + 10), 0);
  // The old token log is removed so the symbolic link can take its name.
  unlink(KavroPaths::kTokenTraceFile);
  ASSERT_EQ(symlink(victim.c_str(), KavroPaths::kTokenTraceFile), 0);
  ASSERT_EQ(symlink(bigVictim.c_str(), "/tmp/big-link.log"), 0);
  ASSERT_EQ(symlink("/tmp/dangling-target", "/tmp/dangling.log"), 0);
  // A FIFO with no reader: a writer that waited for a reader would break the time bound below.
  ASSERT_EQ(mkfifo("/tmp/fifo.log", 0666), 0);
  // Hard links: appending would write into the victim, emptying would cut it and open it to all.
  ASSERT_EQ(link(victim.c_str(), "/tmp/hard.log"), 0);
  ASSERT_EQ(link(bigVictim.c_str(), "/tmp/big-hard.log"), 0);

  // The token category's own file is now a link to the victim, and this line must not reach the
  // victim.
  KRW_TRACE(g_TokenTrace, 3, "must not reach the victim\n");
  for (const char* name : {"/tmp/big-link.log", "/tmp/dangling.log", "/tmp/fifo.log",
                           "/tmp/hard.log", "/tmp/big-hard.log"}) {
    CTraceCategory category(0, 7, "S", name);
    auto start = std::chrono::steady_clock::now();
    KRW::CTraceFileAndLineInfo(nullptr, 0)(category, 3, "nor here\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, rnbtest::Scaled(std::chrono::seconds(20)))
        << name;
    // The direct append path refuses each of these names as well.
    EXPECT_EQ(KRW::FileTraitsTrace<char>::Append(name, "x", 1), static_cast<int>(KRW::KRW_E_FAIL))
        << name;
  }
  EXPECT_EQ(ReadFile(victim), "keep me");
  EXPECT_EQ(ModeOf(victim), 0600u);
  // The big victim keeps both its size and its mode, so it was not emptied through either link.
  EXPECT_EQ(SizeOf(bigVictim), KRW::KRW_TRACE_MAX_FILE_SIZE + 10);
  EXPECT_EQ(ModeOf(bigVictim), 0600u);
  // Opening through the dangling link did not create its target.
  EXPECT_FALSE(Exists("/tmp/dangling-target"));
}

// The writer keeps a log's descriptor between lines, but every line goes to the file that is at
// the path when it is written, checked as at the first open: whatever happened to the file
// between two lines, the second lands where a fresh open would put it, or nowhere.
TEST(TraceFile, EveryLineGoesToTheFileNowAtThePath) {
  const std::string victim = "/tmp/kept-victim";
  struct Case {
    const char* what;
    // change runs between the two lines, and check then inspects where the second line went.
    std::function<void(const std::string& log)> change;
    std::function<void(const std::string& log)> check;
  };
  const std::vector<Case> cases = {
      {"renamed away, another file put in its place",
       [](const std::string& log) {
         ASSERT_EQ(rename(log.c_str(), (log + ".old").c_str()), 0);
         // The kept descriptor now points at the .old file, but the second line has to follow the
         // path to the new file.
         WriteFile(log, "other\n", 0644);
       },
       [](const std::string& log) {
         EXPECT_EQ(Text(log), "other\n[K]two\n");
         EXPECT_EQ(Text(log + ".old"), "[K]one\n");
       }},
      {"deleted",
       [](const std::string& log) { ASSERT_EQ(unlink(log.c_str()), 0); },
       [](const std::string& log) {
         // The deleted log is created again, with mode 0666.
         EXPECT_EQ(Text(log), "[K]two\n");
         EXPECT_EQ(ModeOf(log), 0666u);
       }},
      {"grown past 100 MiB",
       [](const std::string& log) {
         // The file grows past the limit while the descriptor is held, so the next line empties it
         // and opens it to everyone.
         ASSERT_EQ(truncate(log.c_str(), KRW::KRW_TRACE_MAX_FILE_SIZE + 1), 0);
         ASSERT_EQ(chmod(log.c_str(), 0600), 0);
       },
       [](const std::string& log) {
         EXPECT_EQ(Text(log), "[K]two\n");
         EXPECT_EQ(ModeOf(log), 0666u);
       }},
      {"hard-linked by someone else",
       [](const std::string& log) { ASSERT_EQ(link(log.c_str(), (log + ".link").c_str()), 0); },
       [](const std::string& log) {
         EXPECT_EQ(Text(log), "[K]one\n");
         EXPECT_EQ(Text(log + ".link"), "[K]one\n");
       }},
      {"replaced by a symbolic link",
       [&](const std::string& log) {
         ASSERT_EQ(unlink(log.c_str()), 0);
         ASSERT_EQ(symlink(victim.c_str(), log.c_str()), 0);
       },
       [&](const std::string&) { EXPECT_EQ(ReadFile(victim), "keep me"); }},
      {"replaced by a hard link to another file",
       [&](const std::string& log) {
         ASSERT_EQ(unlink(log.c_str()), 0);
         ASSERT_EQ(link(victim.c_str(), log.c_str()), 0);
       },
       [&](const std::string&) { EXPECT_EQ(ReadFile(victim), "keep me"); }},
      {"replaced by a FIFO",
       [](const std::string& log) {
         ASSERT_EQ(unlink(log.c_str()), 0);
         // The check is empty here; the time bound and the victim's mode are what this case tests.
         ASSERT_EQ(mkfifo(log.c_str(), 0666), 0);
       },
       [](const std::string&) {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(victim, "keep me", 0600);
    // Each case has its own log, so a descriptor kept from an earlier case cannot interfere.
    const std::string log = "/tmp/kept-" + std::to_string(n++) + ".log";
    CTraceCategory category(0x40, 7, "K", log.c_str());
    // The first line opens the log and keeps its descriptor.
    KRW::CTraceFileAndLineInfo(nullptr, 0)(category, 5, "one\n");
    ASSERT_EQ(Text(log), "[K]one\n");
    c.change(log);
    const auto start = std::chrono::steady_clock::now();
    KRW::CTraceFileAndLineInfo(nullptr, 0)(category, 5, "two\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, rnbtest::Scaled(std::chrono::seconds(20)));
    c.check(log);
    // The victim keeps mode 0600 in every case.
    EXPECT_EQ(ModeOf(victim), 0600u);
  }
}

// Lines written at once by several threads, and by a child forked while the parent holds its
// log open, all land whole, each once.
TEST(TraceFile, LinesOfThreadsAndForkedChildrenStayWhole) {
  const std::string log = "/tmp/threads.log";
  CTraceCategory category(0x40, 7, "T", log.c_str());
  // 0x60 adds the process and thread ids to 0x40, so each line shows which process wrote it.
  CTraceCategory withPid(0x60, 7, "P", "/tmp/pids.log");
  // The parent writes first, so the log is already open when the child is forked and inherits the
  // descriptor.
  KRW::CTraceFileAndLineInfo(nullptr, 0)(category, 5, "parent first\n");
  KRW::CTraceFileAndLineInfo(nullptr, 0)(withPid, 5, "parent\n");
  const pid_t child = rnbtest::ForkOfOneThread();
  ASSERT_GE(child, 0);
  if (child == 0) {
    KRW::CTraceFileAndLineInfo(nullptr, 0)(category, 5, "child\n");
    KRW::CTraceFileAndLineInfo(nullptr, 0)(withPid, 5, "child\n");
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Each line names the process that wrote it.
  EXPECT_TRUE(std::regex_match(
      Text("/tmp/pids.log"),
      std::regex("\\[P\\]\\[PID:" + Pid() + "\\]\\[TID:-?\\d+\\]parent\n\\[P\\]\\[PID:" +
                 std::to_string(child) + "\\]\\[TID:-?\\d+\\]child\n")))
      << Text("/tmp/pids.log");
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Eight threads write 200 lines each, all more than 100 bytes long, at the same time.
    threads.emplace_back([&category, t] {
      for (int i = 0; i < kLines; ++i) {
        KRW::CTraceFileAndLineInfo(nullptr, 0)(category, 5, "thread %d line %d of a long line %s\n",
                                               t, i, std::string(100, 'x').c_str());
      }
    });
  }
  for (std::thread& t : threads) t.join();

  std::istringstream lines(Text(log));
  std::string line;
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(line, "[T]parent first");
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(line, "[T]child");
  // Indexed by thread * kLines + line. Every entry must be exactly 1 across the 1600 lines: none
  // lost and none doubled.
  std::vector<int> seen(kThreads * kLines, 0);
  const std::regex whole("\\[T\\]thread (\\d) line (\\d+) of a long line x{100}");
  while (std::getline(lines, line)) {
    std::smatch m;
    // A line broken up by another thread's write fails this pattern.
    ASSERT_TRUE(std::regex_match(line, m, whole)) << line;
    ++seen[std::stoi(m[1]) * kLines + std::stoi(m[2])];
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), kThreads * kLines);
}

// Callers trace a failed call's errno and read it again afterwards: no kind of trace output, the
// log's own open of an existing file (EEXIST) included, may leave another value behind.
TEST(TraceFile, ErrnoIsLeftAsFound) {
  const std::string path = "/tmp/errno.log";
  // The log already exists, so the writer's open runs into the existing file.
  WriteFile(path, "", 0666);
  CTraceCategory file(0x34, 7, "E", path.c_str());
  CTraceCategory out(0, 7, "O", nullptr);
  // The directory is missing, so the open fails, and its errno must not be left behind.
  CTraceCategory unwritable(0, 7, "N", "/tmp/no-such-dir/x.log");
  const unsigned char bytes[20] = {};
  struct Case {
    const char* what;
    std::function<void()> write;
  };
  const std::vector<Case> cases = {
      {"line to an existing log", [&] { KRW::CTraceFileAndLineInfo("a.cpp", 1)(file, 3, "x\n"); }},
      {"line to standard output", [&] { KRW::CTraceFileAndLineInfo(nullptr, 0)(out, 3, "x\n"); }},
      {"line to a log that cannot be opened",
       [&] { KRW::CTraceFileAndLineInfo(nullptr, 0)(unwritable, 3, "x\n"); }},
      {"function lines",
       [&] {
         CTrace t(nullptr, 0, &file);
         t.Entry(5, "F");
         t("inside");
         t.SetErrorNo(1);
       }},
      {"hex dumps",
       [&] {
         CTrace t(nullptr, 0, &file);
         t.WriteHex(5, "title", bytes, sizeof(bytes));
         t.WriteHexHead(5, "secret", bytes, sizeof(bytes), 4);
       }},
  };
  rnbtest::StdoutCapture capture;
  for (const Case& c : cases) {
    // errno is reset before every case, so a change made by one case cannot hide behind another.
    errno = ECONNRESET;
    c.write();
    EXPECT_EQ(errno, ECONNRESET) << c.what;
  }
  // Shows that the function lines really reached the file, so the errno checks covered real
  // writes.
  EXPECT_NE(ReadFile(path).find("<Function F Leave> Error"), std::string::npos);
}

}  // namespace
