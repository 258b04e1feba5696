// Usage log: file choice between the two files, record format, and that nothing planted in the
// log directory redirects a write; its Base64 codec against OpenSSL's.
// Runs inside the isolation wrapper: /tmp is a private, empty tmpfs.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "KavroLog.h"
#include "KavroPaths.h"

using OS::CKavroLog;

namespace {

const std::string kDir = KavroPaths::kUsageLogDir;
const std::string kFile[2] = {kDir + "/" + KavroPaths::kUsageLogFile1,
                              kDir + "/" + KavroPaths::kUsageLogFile2};

// Reads the whole file as raw bytes. A missing file gives an empty string, so Records on an absent
// file yields no records.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The temporary stream creates or truncates the file, so passing "" leaves an empty file behind.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// lstat reports the entry itself, so a planted link shows its own size, not its target's. A result
// of -1 means nothing exists at the path, which is how the tests prove a file was never created.
off_t Size(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Keeps the setuid, setgid and sticky bits with the permissions (07777), so 01777 can be told from
// 0777. An absent entry gives 0.
mode_t Mode(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Sets both access and modification time and follows links (flag 0). The ASSERT returns only from
// this helper, not from the calling test, although gtest still marks the failure.
void SetMtime(const std::string& path, time_t when) {
  struct timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Decodes one stored line through the codec under test and frees the result with base64_free. The
// length comes from n, not a terminator, because decoded bytes may contain zeros.
std::string Decode(const std::string& text) {
  int n = -1;
  std::unique_ptr<unsigned char, decltype(&base64_free)> p(base64_decode(text.c_str(), &n),
                                                           &base64_free);
  return std::string(reinterpret_cast<const char*>(p.get()), static_cast<size_t>(n));
}

// The decoded records of a log file; every stored line must end in CR LF.
std::vector<std::string> Records(const std::string& path) {
  // Each stored line is the Base64 of one record and ends in CR LF. The decoded record carries its
  // own CR LF inside the encoding.
  std::string text = Read(path);
  std::vector<std::string> out;
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find("\r\n", begin);
    EXPECT_NE(end, std::string::npos) << "unterminated record in " << path;
    // A trailing line without CR LF has already failed the check above; it is dropped so the loop
    // cannot run past the text.
    if (end == std::string::npos) break;
    out.push_back(Decode(text.substr(begin, end - begin)));
    begin = end + 2;
  }
  return out;
}

class UsageLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // SetUp deletes the log directory under /tmp, so it refuses to run unless the wrapper has
    // marked the environment as isolated.
    if (std::getenv("RNB_TEST_ISOLATED") == nullptr)
      GTEST_SKIP() << "writes to /tmp: run through the isolation wrapper";
    // Each test starts with no log directory at all. USER is fixed so every record carries the
    // user field "tester".
    std::filesystem::remove_all(kDir);
    ::setenv("USER", "tester", 1);
  }
  // Creates the directory and both files with the given sizes.
  static void Prepare(off_t size1, off_t size2) {
    // mkdir fails if the directory exists, so callers remove it first.
    ASSERT_EQ(::mkdir(kDir.c_str(), 01777), 0);
    WriteFile(kFile[0], "");
    WriteFile(kFile[1], "");
    // truncate grows the empty files to the wanted size without writing data, so a "full" file
    // costs nothing.
    ASSERT_EQ(::truncate(kFile[0].c_str(), size1), 0);
    ASSERT_EQ(::truncate(kFile[1].c_str(), size2), 0);
  }
};

TEST_F(UsageLogTest, FirstRecordCreatesDirectoryAndFiles) {
  ::umask(022);
  CKavroLog::WriteLog(CKavroLog::LOG_INSERT, "SN0001");
  struct stat st;
  ASSERT_EQ(::lstat(kDir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(Mode(kDir), 01777u);
  EXPECT_EQ(Mode(kFile[0]), 0666u);
  EXPECT_EQ(Mode(kFile[1]), 0666u);
  EXPECT_EQ(Records(kFile[0]).size(), 1u);
  // The first record goes to file 1, and file 2 is created empty alongside it.
  EXPECT_EQ(Size(kFile[1]), 0);

  char path[CKavroLog::kPathSize];
  ASSERT_TRUE(CKavroLog::Init(path));
  EXPECT_EQ(std::string(path), kFile[0]);
  char small[10];
  // The path does not fit in ten bytes, so Init with an explicit size must report failure.
  EXPECT_FALSE(CKavroLog::Init(small, sizeof small));
}

// The switch size is 614400 bytes. File 1 at 614399 still takes the record. At 614400, file 2
// takes it while file 2 is below the limit. With both full, the file with the older mtime is
// emptied and reused, and a tie goes to file 1. For example, sizes 700000 and 614400 with file 2
// older means file 2 is emptied.
TEST_F(UsageLogTest, FileChoice) {
  const time_t kOld = 1000000000, kNew = 1100000000;
  struct Case {
    const char* what;
    off_t size1, size2;
    time_t time1, time2;
    int chosen;
    bool emptied;
  };
  const Case cases[] = {
      {"file 1 just below the switch size", 614399, 0, kNew, kNew, 0, false},
      {"file 1 at the switch size", 614400, 0, kNew, kNew, 1, false},
      {"file 2 just below", 614400, 614399, kNew, kNew, 1, false},
      {"both full, file 1 older", 614400, 614400, kOld, kNew, 0, true},
      {"both full, file 2 older", 700000, 614400, kNew, kOld, 1, true},
      {"both full, same time", 614400, 614400, kOld, kOld, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(kDir);
    Prepare(c.size1, c.size2);
    SetMtime(kFile[0], c.time1);
    SetMtime(kFile[1], c.time2);
    // The starting sizes let the loop check that the file not chosen is left untouched.
    const off_t before[2] = {c.size1, c.size2};

    char path[CKavroLog::kPathSize];
    // Init is asked before the write, so its choice must be the same file the write then uses.
    ASSERT_TRUE(CKavroLog::Init(path));
    EXPECT_EQ(std::string(path), kFile[c.chosen]);
    CKavroLog::WriteLog(CKavroLog::LOG_SIGN, "SN");

    int other = 1 - c.chosen;
    EXPECT_EQ(Size(kFile[other]), before[other]);
    // An emptied file holds only the new record. Otherwise the chosen file must have grown past
    // its starting size.
    if (c.emptied) {
      EXPECT_EQ(Records(kFile[c.chosen]).size(), 1u);
    } else {
      EXPECT_GT(Size(kFile[c.chosen]), before[c.chosen]);
    }
  }
}

TEST_F(UsageLogTest, RecordFormat) {
  const struct {
    int type;
    const char* action;
  } types[] = {{CKavroLog::LOG_INSERT, "Insert"},
               {CKavroLog::LOG_REMOVE, "Remove"},
               {CKavroLog::LOG_SIGN, "Sign"}};
  // Local time is read before writing. The year check accepts the next year too, in case the
  // writes cross New Year.
  time_t now = std::time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  for (const auto& t : types) CKavroLog::WriteLog(t.type, "1234567890123456");

  std::vector<std::string> records = Records(kFile[0]);
  ASSERT_EQ(records.size(), 3u);
  // The timestamp is yyyy.mm.dd-hh:mm:ss.mmm in brackets, followed by the user, the serial and the
  // action name. The CR LF belongs to the decoded record.
  const std::regex format(R"(\[(\d{4})\.(\d\d)\.(\d\d)-(\d\d):(\d\d):(\d\d)\.(\d{3})\])"
                          R"(\[tester\]\[1234567890123456\]\[(\w+)\]\r\n)");
  for (size_t i = 0; i < records.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(records[i], m, format)) << records[i];
    int year = std::stoi(m[1]);
    EXPECT_TRUE(year == local.tm_year + 1900 || year == local.tm_year + 1901) << records[i];
    EXPECT_LE(std::stoi(m[2]), 12);
    EXPECT_LE(std::stoi(m[3]), 31);
    // The records follow the order of writes, so record i must name the action of types[i].
    EXPECT_EQ(m[8], types[i].action);
  }
}

TEST_F(UsageLogTest, SerialAndUserFields) {
  // A 16-byte field without terminator: reading past it would show under AddressSanitizer.
  std::unique_ptr<char[]> field(new char[16]);
  std::memcpy(field.get(), "ABCDEFGHIJKLMNOP", 16);
  std::string longUser(3000, 'u');

  struct Case {
    const char* what;
    const char* user;  // null: unset
    const char* serial;
    std::string expected;
  };
  const Case cases[] = {
      {"20 characters cut to 16", "tester", "12345678901234567890",
       "[tester][1234567890123456][Remove]\r\n"},
      {"short serial", "tester", "ab", "[tester][ab][Remove]\r\n"},
      {"unterminated 16-byte field", "tester", field.get(),
       "[tester][ABCDEFGHIJKLMNOP][Remove]\r\n"},
      {"USER unset", nullptr, "ab", "[][ab][Remove]\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(kDir);
    if (c.user != nullptr) {
      ::setenv("USER", c.user, 1);
    } else {
      ::unsetenv("USER");
    }
    CKavroLog::WriteLog(CKavroLog::LOG_REMOVE, c.serial);
    std::vector<std::string> records = Records(kFile[0]);
    ASSERT_EQ(records.size(), 1u);
    // The first 25 characters are the bracketed timestamp: 1 + 23 + 1. Only the user, serial and
    // action part is compared.
    EXPECT_EQ(records[0].substr(25), c.expected);
  }

  // A very long user name: the plain line is cut to 2048 characters.
  std::filesystem::remove_all(kDir);
  ::setenv("USER", longUser.c_str(), 1);
  CKavroLog::WriteLog(CKavroLog::LOG_REMOVE, "ab");
  std::vector<std::string> records = Records(kFile[0]);
  ASSERT_EQ(records.size(), 1u);
  // The 3000-character user name pushes the record past the limit, so the decoded record is
  // exactly kMaxLine characters long.
  EXPECT_EQ(records[0].size(), CKavroLog::kMaxLine);
}

TEST_F(UsageLogTest, NothingWrittenForBadArguments) {
  // Nothing is written, nor even created.
  CKavroLog::WriteLog(3, "SN");
  CKavroLog::WriteLog(-1, "SN");
  CKavroLog::WriteLog(CKavroLog::LOG_INSERT, nullptr);
  EXPECT_EQ(Size(kFile[0]), -1);
  EXPECT_EQ(Size(kFile[1]), -1);

  // With both files full a good record empties the older one; a bad one must not.
  std::filesystem::remove_all(kDir);
  // Both files are at or over the switch size, so a good record would empty one of them. Unchanged
  // sizes prove that bad records neither write nor empty anything.
  Prepare(614400, 700000);
  for (int type : {3, -1}) CKavroLog::WriteLog(type, "SN");
  EXPECT_EQ(Size(kFile[0]), 614400);
  EXPECT_EQ(Size(kFile[1]), 700000);
}

TEST_F(UsageLogTest, PlantedEntriesAreNotFollowed) {
  // The victim file (0600, "keep") and the empty victim directory are recreated for every case.
  // Any write, truncation, chmod or new entry through a planted path shows up in the checks after
  // the write.
  const std::string victim = "/tmp/victim";
  const std::string victimDir = "/tmp/victimdir";
  enum Plant { kSymlinkFile, kDanglingSymlink, kHardLink, kHardLinkOlderFull, kSymlinkDir, kFifo };
  const struct {
    const char* what;
    Plant plant;
  } cases[] = {
      {"symbolic link in place of file 1", kSymlinkFile},
      {"dangling link in place of file 1", kDanglingSymlink},
      {"hard link in place of file 1", kHardLink},
      {"hard link as the older full file", kHardLinkOlderFull},
      {"symbolic link in place of the directory", kSymlinkDir},
      {"fifo in place of file 1", kFifo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(kDir);
    std::filesystem::remove_all(victimDir);
    ::unlink(victim.c_str());
    ::unlink("/tmp/dangling");
    WriteFile(victim, "keep");
    ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(victimDir.c_str(), 0700), 0);

    switch (c.plant) {
      case kSymlinkFile:
        ASSERT_EQ(::mkdir(kDir.c_str(), 01777), 0);
        ASSERT_EQ(::symlink(victim.c_str(), kFile[0].c_str()), 0);
        break;
      case kDanglingSymlink:
        ASSERT_EQ(::mkdir(kDir.c_str(), 01777), 0);
        ASSERT_EQ(::symlink("/tmp/dangling", kFile[0].c_str()), 0);
        break;
      case kHardLink:
        ASSERT_EQ(::mkdir(kDir.c_str(), 01777), 0);
        ASSERT_EQ(::link(victim.c_str(), kFile[0].c_str()), 0);
        break;
      case kHardLinkOlderFull:
        // The victim is made full and, through the link, becomes the older full file 1. This is
        // exactly the file a good record would empty, so emptying it would truncate the victim.
        ASSERT_EQ(::truncate(victim.c_str(), 614400), 0);
        ASSERT_EQ(::mkdir(kDir.c_str(), 01777), 0);
        ASSERT_EQ(::link(victim.c_str(), kFile[0].c_str()), 0);
        WriteFile(kFile[1], "");
        ASSERT_EQ(::truncate(kFile[1].c_str(), 614400), 0);
        SetMtime(kFile[0], 1000000000);
        SetMtime(kFile[1], 1100000000);
        break;
      case kSymlinkDir:
        ASSERT_EQ(::symlink(victimDir.c_str(), kDir.c_str()), 0);
        break;
      case kFifo:
        ASSERT_EQ(::mkdir(kDir.c_str(), 01777), 0);
        ASSERT_EQ(::mkfifo(kFile[0].c_str(), 0666), 0);
        break;
    }
    // The size is taken after planting, so it is 614400 in the older-full case. The content check
    // below runs only while the victim still holds the four bytes "keep".
    const off_t victimSize = Size(victim);

    CKavroLog::WriteLog(CKavroLog::LOG_SIGN, "SN");

    EXPECT_EQ(Size(victim), victimSize);
    EXPECT_EQ(Mode(victim), 0600u);
    if (victimSize == 4) {
      EXPECT_EQ(Read(victim), "keep");
    }
    EXPECT_EQ(Mode(victimDir), 0700u);
    EXPECT_TRUE(std::filesystem::is_empty(victimDir));
    EXPECT_FALSE(std::filesystem::exists("/tmp/dangling"));
    // With the directory replaced by a link, Init must refuse to give a path. In the other cases
    // file 2 stays empty, except where file 2 was made full on purpose.
    if (c.plant == kSymlinkDir) {
      char path[CKavroLog::kPathSize];
      EXPECT_FALSE(CKavroLog::Init(path));
    } else if (c.plant != kHardLinkOlderFull) {
      EXPECT_EQ(Size(kFile[1]), 0);  // the record is dropped, not sent elsewhere
    }
  }
}

// Four threads each write 100 records to one file. Every one of the 400 lines must decode to a
// single whole record, so no record may be split or interleaved with another.
TEST_F(UsageLogTest, ConcurrentWritersKeepWholeRecords) {
  const int kThreads = 4, kEach = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // The serial string lives for the whole thread, so the pointer passed to WriteLog stays
      // valid across all 100 calls.
      std::string serial = "SERIAL" + std::to_string(t);
      for (int i = 0; i < kEach; ++i) CKavroLog::WriteLog(CKavroLog::LOG_SIGN, serial.c_str());
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::string> records = Records(kFile[0]);
  ASSERT_EQ(records.size(), static_cast<size_t>(kThreads * kEach));
  // The 23 characters cover the timestamp without checking its fields. The digit class [0-3]
  // matches the four thread numbers.
  const std::regex format(R"(\[[0-9.:-]{23}\]\[tester\]\[SERIAL[0-3]\]\[Sign\]\r\n)");
  for (const std::string& r : records) ASSERT_TRUE(std::regex_match(r, format)) << r;
}

TEST_F(UsageLogTest, PathAndStatusHelpers) {
  char path[CKavroLog::kPathSize];
  EXPECT_EQ(std::string(CKavroLog::GetTmpPath(path)), kDir);
  EXPECT_EQ(std::string(CKavroLog::GetFilePath(path, "x.uklog")), kDir + "/x.uklog");

  WriteFile("/tmp/plain", "12345");
  SetMtime("/tmp/plain", 1234567890);
  ::unlink("/tmp/link");
  ASSERT_EQ(::symlink("/tmp/nowhere", "/tmp/link"), 0);
  // Checked on a regular file, a missing file, a dangling link and a path below a regular file.
  EXPECT_TRUE(CKavroLog::IsFileEXist("/tmp/plain"));
  EXPECT_FALSE(CKavroLog::IsFileEXist("/tmp/missing"));
  // The dangling link counts as existing, so the check does not need the link target to exist.
  EXPECT_TRUE(CKavroLog::IsFileEXist("/tmp/link"));
  // The lookup fails with "not a directory" rather than "no such file", and the helper is expected
  // to report that as existing.
  EXPECT_TRUE(CKavroLog::IsFileEXist("/tmp/plain/below"));  // fails for another reason
  EXPECT_EQ(CKavroLog::get_file_size("/tmp/plain"), 5);
  // A missing file gives size 0 and time 0, the same values as an empty file or the epoch.
  EXPECT_EQ(CKavroLog::get_file_size("/tmp/missing"), 0);
  EXPECT_EQ(CKavroLog::get_file_time("/tmp/plain"), 1234567890);
  EXPECT_EQ(CKavroLog::get_file_time("/tmp/missing"), 0);
}

// ---- Base64 codec ----

std::string Encode(const std::string& bytes) {
  // base64_encode returns a terminated string. It is copied into the std::string on return, before
  // the unique_ptr frees it.
  std::unique_ptr<char, decltype(&base64_free)> p(
      base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()),
                    static_cast<int>(bytes.size())),
      &base64_free);
  return p.get();
}

std::string OpenSslEncode(const std::string& bytes) {
  // EVP_EncodeBlock writes 4 characters per started 3-byte group plus a NUL. Adding 5 covers the
  // last partial group and the NUL; for 4 bytes that is 4/3*4+5 = 9, holding "Zm9vYg==" and its
  // NUL.
  std::vector<unsigned char> out(bytes.size() / 3 * 4 + 5);
  int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  // n counts the characters without the NUL.
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(n));
}

// OpenSSL's encoding broken into lines of 64 characters.
std::string OpenSslEncodeLines(const std::string& bytes) {
  std::unique_ptr<EVP_ENCODE_CTX, decltype(&EVP_ENCODE_CTX_free)> ctx(EVP_ENCODE_CTX_new(),
                                                                      &EVP_ENCODE_CTX_free);
  EVP_EncodeInit(ctx.get());
  // Lines of 64 characters with LF take well under twice the input, and the extra 80 covers short
  // inputs and the final flush.
  std::vector<unsigned char> out(bytes.size() * 2 + 80);
  int n = 0, total = 0;
  EVP_EncodeUpdate(ctx.get(), out.data(), &n, reinterpret_cast<const unsigned char*>(bytes.data()),
                   static_cast<int>(bytes.size()));
  total += n;
  EVP_EncodeFinal(ctx.get(), out.data() + total, &n);
  total += n;
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(total));
}

TEST(Base64Codec, AgreesWithOpenSsl) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& v : vectors) {
    EXPECT_EQ(Encode(v.first), v.second);
    EXPECT_EQ(Decode(v.second), v.first);
  }
  // A fixed seed makes any failure reproducible. Lengths 0 to 299 cover every remainder modulo 3
  // and texts that span several 64-character lines.
  std::mt19937 rng(7);
  for (int len = 0; len < 300; ++len) {
    std::string bytes(static_cast<size_t>(len), '\0');
    for (char& b : bytes) b = static_cast<char>(rng());
    std::string text = Encode(bytes);
    ASSERT_EQ(text, OpenSslEncode(bytes)) << len;
    ASSERT_EQ(Decode(text), bytes) << len;

    // decode() over OpenSSL's 64-character lines, with LF and with CR LF breaks.
    std::string lines = OpenSslEncodeLines(bytes);
    std::string crlf = std::regex_replace(lines, std::regex("\n"), "\r\n");
    for (const std::string& broken : {lines, crlf}) {
      int n = static_cast<int>(broken.size());
      // With no input pointer, decode returns an upper bound on the output size from the length
      // alone; for example, 100 characters give 75 bytes.
      int size = decode(nullptr, n, nullptr);
      ASSERT_GE(size, len);
      std::vector<unsigned char> out(static_cast<size_t>(size));
      // The line breaks between quartets are skipped, so the decoded count is the original length.
      ASSERT_EQ(decode(broken.c_str(), n, out.data()), len);
      ASSERT_EQ(std::string(out.begin(), out.begin() + len), bytes);
      ASSERT_EQ(decode(broken.c_str(), n, nullptr), len);  // counting only
    }
  }
}

// A Base64 text and what decoding it gives.
struct DecodeCase {
  const char* text;
  int count;
  const char* bytes;
};

TEST(Base64Codec, DecodeEdgeCases) {
  // base64_decode over a whole text rejects a length that is not a multiple of four, bad
  // characters and any line break. In those cases it still returns a buffer, holding zero bytes.
  // "Zg=aZm8=" gives 3: "Zg=a" ends after one byte, then "Zm8=" adds two.
  const DecodeCase cases[] = {
      {"Zm9vY", 0, ""},          // five characters
      {"Zm9vYmF", 0, ""},        // seven
      {"Zg==Zm8=Zm9v", 6, "ffofoo"},  // padded quartets followed by more
      {"Zg=aZm8=", 3, "ffo"},    // "=" in the third place ends that quartet only
      {"Zm9v!mFy", 0, ""},       // bad character
      {"=m9v", 0, ""},
      {"Z===", 0, ""},
      {"Zm9v\nYmFy", 0, ""},     // no line breaks in a whole text
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.text);
    int n = -1;
    std::unique_ptr<unsigned char, decltype(&base64_free)> p(base64_decode(c.text, &n),
                                                             &base64_free);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(n, c.count);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.get()), static_cast<size_t>(n)),
              c.bytes);
    // The returned buffer has a zero byte after the n decoded bytes, even when n is 0.
    EXPECT_EQ(p.get()[n], 0);
  }
  // A null text gives a count of 0.
  int n = -1;
  std::unique_ptr<unsigned char, decltype(&base64_free)> p(base64_decode(nullptr, &n),
                                                           &base64_free);
  EXPECT_EQ(n, 0);
}

TEST(Base64Codec, DecodeIntoBufferStops) {
  // Decoding into a buffer keeps what came before the first bad quartet and ignores a trailing
  // group of fewer than four characters. CR and LF between quartets are skipped, but a break
  // inside a quartet counts as bad from that quartet on.
  const DecodeCase cases[] = {
      {"Zm9vYmFy!!!!Zm9v", 6, "foobar"},  // keeps what came before a bad quartet
      {"Zm9vYm", 3, "foo"},                // fewer than four characters left
      {"\r\nZm9v\r\n\r\nYmFy\n", 6, "foobar"},
      {"Zm\n9v", 0, ""},                   // a break inside a quartet is bad
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.text);
    int n = static_cast<int>(std::strlen(c.text));
    // The buffer size comes from the null-input bound, plus one byte.
    std::vector<unsigned char> out(static_cast<size_t>(decode(nullptr, n, nullptr)) + 1);
    EXPECT_EQ(decode(c.text, n, out.data()), c.count);
    EXPECT_EQ(std::string(out.begin(), out.begin() + c.count), c.bytes);
  }
  EXPECT_EQ(decode(nullptr, 100, nullptr), 75);
  // A negative length decodes nothing.
  EXPECT_EQ(decode("Zm9v", -1, nullptr), 0);
}

}  // namespace
