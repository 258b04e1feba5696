// The machine-information report over a fixture tree for /proc, /etc and /run and scripted
// command output, parsed with RapidJSON. Runs in a network namespace with only the loopback up,
// so the network section is the loopback's.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "CommonToolToBank.h"
#include "MachineInfo.h"

namespace {

using MachineInfo::CMachineReport;

// Answers command lines from a table and records every line it is given.
class ScriptedRunner : public MachineInfo::ICommandRunner {
 public:
  // Maps a command line to its canned output. A line without an entry adds nothing.
  std::map<std::string, std::string> outputs;
  // Every line asked for is kept in order with repeats, so a test can count how often one command
  // ran.
  std::vector<std::string> commands;
  void Run(const std::string& commandLine, std::string& out) override {
    commands.push_back(commandLine);
    const auto it = outputs.find(commandLine);
    // The output is appended rather than assigned, so it adds to whatever the caller's string
    // already holds.
    if (it != outputs.end()) out += it->second;
  }
};

class MachineReportTest : public ::testing::Test {
 protected:
  // Each test gets a fresh temporary root with the directories the report reads. mkdir fails on an
  // existing or parentless path, so each parent is listed before its child.
  void SetUp() override {
    char pattern[] = "/tmp/machine-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    for (const char* dir : {"/proc", "/etc", "/etc/default", "/run", "/run/systemd",
                            "/run/systemd/users", "/run/systemd/users/1002"}) {
      ASSERT_EQ(::mkdir((root_ + dir).c_str(), 0755), 0);
    }
  }
  void Write(const std::string& path, const std::string& text) {
    // The path is appended to root_ directly, so it must begin with "/".
    std::ofstream(root_ + path) << text;
  }
  static rapidjson::Document Parse(const std::string& json) {
    rapidjson::Document doc;
    doc.Parse(json.c_str());
    // A parse error is recorded as a failure, but the document is still returned, so the lookups
    // that follow run on whatever was parsed.
    EXPECT_FALSE(doc.HasParseError()) << json;
    return doc;
  }
  static std::string Text(const rapidjson::Value& object, const char* section,
                          const char* member) {
    // Both the section and the member are looked up by name, and the value is read as a string
    // with its stored length.
    const rapidjson::Value& value = object[section][member];
    return std::string(value.GetString(), value.GetStringLength());
  }
  // The host and OS values expected from the report are built from uname, because the fixture root
  // does not supply them.
  static utsname Names() {
    utsname names{};
    EXPECT_EQ(::uname(&names), 0);
    return names;
  }
  // Member names of an object, in order.
  static std::vector<std::string> Members(const rapidjson::Value& object) {
    std::vector<std::string> names;
    for (auto it = object.MemberBegin(); it != object.MemberEnd(); ++it) {
      // The order checks below depend on RapidJSON keeping members in the order the report wrote
      // them.
      names.emplace_back(it->name.GetString());
    }
    return names;
  }

  std::string root_;
  ScriptedRunner runner_;
};

TEST_F(MachineReportTest, FixtureMachineGivesItsValuesInValidJson) {
  // There are three processor blocks, and the expected CPU Name is the last one's. Its quotes and
  // backslash must survive JSON escaping, and the Serial line supplies ProcessorId.
  Write("/proc/cpuinfo",
        "processor\t: 0\nmodel name\t: First CPU\n\nprocessor\t: 1\nmodel name\t: Second CPU\n\n"
        "processor\t: 2\nmodel name\t: Last \"Fast\" CPU \\ 3GHz\nSerial\t\t: 00c0ffee\n");
  // MemTotal is found although it is not the first line. 16303740 kB / 1048576 is about 15.55, and
  // the expected value is "15GB", so the fraction is dropped rather than rounded.
  Write("/proc/meminfo", "MemFree:  100 kB\nMemTotal:       16303740 kB\nSwapTotal: 0 kB\n");
  // The expected Language is the LANGUAGE value with its quotes removed, not LANG's value.
  Write("/etc/default/locale", "LANG=zh_CN.UTF-8\nLANGUAGE=\"zh_CN:en\"\n");
  // Only bob from 1001 is expected as UserName. The other files differ by state, by a uid below
  // 1000, or by a non-numeric name, and in bob's file NAME is not the first line.
  Write("/run/systemd/users/1000", "NAME=alice\nSTATE=online\n");
  Write("/run/systemd/users/499", "NAME=daemon\nSTATE=active\n");
  Write("/run/systemd/users/session", "NAME=nobody\nSTATE=active\n");
  Write("/run/systemd/users/1001", "RUNTIME=/run/user/1001\nSTATE=active\nNAME=bob\n");
  // The backslash in the version is expected back unchanged in the parsed JSON.
  runner_.outputs["/usr/sbin/dmidecode -t bios"] =
      "BIOS Information\n\tVendor: Maker\n\tVersion: 1.02\\b\n\tSerial: BIOS-7\n";
  runner_.outputs["/usr/sbin/dmidecode -t baseboard"] =
      "Base Board Information\n\tManufacturer: Board \"Co\"\n\tSerial Number: BB-9\n";
  runner_.outputs["/usr/sbin/dmidecode -t system"] =
      "System Information\n\tManufacturer: SysMaker\n\tProduct Name: Model X\n";
  runner_.outputs["/usr/bin/lsb_release -a"] = "Distributor ID:\tDebian\nRelease:\t12\n";
  // Four disk lines are given, and one device name holds ";". The expected serials "A1;B2" are
  // those of sda and nvme0n1, joined with ";" in listing order.
  runner_.outputs["/bin/lsblk|/bin/grep disk"] =
      "sda      8:0    0 931.5G  0 disk \n"
      "sd;touch 8:16   0 100G    0 disk \n"
      "nvme0n1  259:0  0 476.9G  0 disk \n"
      "sdc      8:32   0 14.9G   0 disk \n";
  runner_.outputs["/sbin/hdparm -i /dev/sda|/bin/grep -i serial"] =
      " Model=Disk One, FwRev=01, SerialNo=A1\n";
  runner_.outputs["/sbin/hdparm -i /dev/nvme0n1|/bin/grep -i serial"] =
      " Model=Two, SerialNo=B2\n";

  // The report reads files below root_ and gets command output only through runner_.
  CMachineReport report(runner_, root_);
  const std::string json = report.Report();
  const rapidjson::Document doc = Parse(json);
  ASSERT_TRUE(doc.IsObject());
  // The top-level sections are expected in exactly this order, with no others.
  EXPECT_EQ(Members(doc), (std::vector<std::string>{"BIOS", "BaseBoard", "CPU", "Computer",
                                                    "Disk", "Network", "OS"}));
  EXPECT_EQ(Members(doc["Computer"]),
            (std::vector<std::string>{"DNSHostName", "Manufacturer", "Memory", "Model", "Name",
                                      "UserName"}));
  const utsname names = Names();
  const std::string osName = std::string(names.sysname) + "," + names.release + "," +
                             names.version + "," + names.machine;
  // "unknow" is what a value with no source keeps, such as the OS SerialNumber here. The Network
  // values come from the loopback interface of the test's network namespace.
  const std::map<std::pair<std::string, std::string>, std::string> expected = {
      {{"BIOS", "SerialNumber"}, "BIOS-7"},
      {{"BIOS", "Version"}, "1.02\\b"},
      {{"BaseBoard", "Manufacturer"}, "Board \"Co\""},
      {{"BaseBoard", "SerialNumber"}, "BB-9"},
      {{"CPU", "Name"}, "Last \"Fast\" CPU \\ 3GHz"},
      {{"CPU", "ProcessorId"}, "00c0ffee"},
      {{"Computer", "DNSHostName"}, names.nodename},
      {{"Computer", "Manufacturer"}, "SysMaker"},
      {{"Computer", "Memory"}, "15GB"},
      {{"Computer", "Model"}, "Model X"},
      {{"Computer", "Name"}, names.nodename},
      {{"Computer", "UserName"}, "bob"},
      {{"Disk", "SerialNumber"}, "A1;B2"},
      {{"Network", "IPAddress"}, "127.0.0.1"},
      {{"Network", "MACAddress"}, "00:00:00:00:00:00"},
      {{"OS", "Language"}, "zh_CN:en"},
      {{"OS", "Manufacturer"}, "Debian"},
      {{"OS", "Name"}, osName},
      {{"OS", "SerialNumber"}, "unknow"},
  };
  for (const auto& [where, value] : expected) {
    EXPECT_EQ(Text(doc, where.first.c_str(), where.second.c_str()), value)
        << where.first << "." << where.second;
  }
  // The device name with ";" never reaches a command line; the disk without a serial was asked.
  for (const std::string& command : runner_.commands) {
    EXPECT_EQ(command.find(';'), std::string::npos) << command;
  }
  // sdc returns no serial line, yet its hdparm query must still have been issued exactly once.
  EXPECT_EQ(std::count(runner_.commands.begin(), runner_.commands.end(),
                       "/sbin/hdparm -i /dev/sdc|/bin/grep -i serial"),
            1);
}

// The machine's own commands: programs of their names planted first on PATH never run, nor do
// the tools the commands start by name (lsb_release, a shell script, runs cut), and nothing the
// commands or the shell say reaches the process's standard error.
TEST_F(MachineReportTest, CommandsByTheirPathsAndQuiet) {
  // Each planted script appends its name to ran, prints a fake serial and writes to standard
  // error. Any of these three traces shows that it ran.
  const std::string bin = root_ + "/planted", ran = root_ + "/ran";
  ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
  for (const char* name : {"dmidecode", "lsblk", "hdparm", "lsb_release", "grep", "cut"}) {
    const std::string path = bin + "/" + name;
    std::ofstream(path) << "#!/bin/sh\necho " << name << " >> " << ran
                        << "\necho 'Serial: PLANTED'\necho planted >&2\n";
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }
  // The fallback is used only when PATH is unset, so that it can still be restored afterwards.
  const char* oldPath = std::getenv("PATH");
  const std::string savedPath = oldPath != nullptr ? oldPath : "/usr/bin:/bin";
  ASSERT_EQ(::setenv("PATH", (bin + ":" + savedPath).c_str(), 1), 0);
  // The process's standard error into a file for the report's run.
  const std::string errPath = root_ + "/stderr";
  // Flushing before fd 2 is redirected keeps earlier buffered error text out of the capture file.
  // The flush after the report makes its output land in the file before fd 2 is put back.
  std::fflush(stderr);
  const int savedErr = ::dup(2);
  const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_TRUE(savedErr >= 0 && err >= 0);
  ASSERT_EQ(::dup2(err, 2), 2);
  MachineInfo::ShellCommandRunner shell;
  // The report runs with the real root and the shell runner, so its values are this machine's;
  // only the absence of planted traces is checked.
  const std::string json = CMachineReport(shell, "/").Report();
  std::fflush(stderr);
  ::dup2(savedErr, 2);
  ::close(savedErr);
  ::close(err);
  ::setenv("PATH", savedPath.c_str(), 1);

  EXPECT_NE(::access(ran.c_str(), F_OK), 0) << "a planted program ran";
  EXPECT_EQ(json.find("PLANTED"), std::string::npos);
  std::ifstream in(errPath);
  const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(said, "");
  // The output must still be well-formed JSON.
  Parse(json);
}

TEST_F(MachineReportTest, EmptyMachineGivesTheFixedTextWithDefaults) {
  // Over empty directories every value keeps its default. The whole text is compared byte for
  // byte, so key order and the absence of whitespace both matter.
  CMachineReport report(runner_, root_ + "/");
  const utsname names = Names();
  const std::string host = names.nodename;
  const std::string expected =
      "{\"BIOS\":{\"SerialNumber\":\"unknow\",\"Version\":\"unknow\"},"
      "\"BaseBoard\":{\"Manufacturer\":\"unknow\",\"SerialNumber\":\"unknow\"},"
      "\"CPU\":{\"Name\":\"unknow\",\"ProcessorId\":\"unknow\"},"
      "\"Computer\":{\"DNSHostName\":\"" + host +
      "\",\"Manufacturer\":\"unknow\",\"Memory\":\"unknow\",\"Model\":\"unknow\",\"Name\":\"" +
      host + "\",\"UserName\":\"unknow\"},"
      "\"Disk\":{\"SerialNumber\":\"unknow\"},"
      "\"Network\":{\"IPAddress\":\"127.0.0.1\",\"MACAddress\":\"00:00:00:00:00:00\"},"
      "\"OS\":{\"Language\":\"unknow\",\"Manufacturer\":\"unknow\",\"Name\":\"" +
      names.sysname + "," + names.release + "," + names.version + "," + names.machine +
      "\",\"SerialNumber\":\"unknow\"}}";
  EXPECT_EQ(report.Report(), expected);
  // The buffer is filled with 'x' first, so reading it as a C string shows that a terminator was
  // written.
  char out[MachineInfo::kReportRoom];
  std::memset(out, 'x', sizeof(out));
  report.GetLocalInfo(out);
  EXPECT_EQ(std::string(out), expected);
}

TEST_F(MachineReportTest, LongReportIsWholeButNotWrittenIntoTheFixedBuffer) {
  // A 3000-character version pushes the report past kReportRoom. Report still returns it whole,
  // while GetLocalInfo writes only an empty string.
  runner_.outputs["/usr/sbin/dmidecode -t bios"] = "\tVersion: " + std::string(3000, 'v') + "\n";
  CMachineReport report(runner_, root_);
  const std::string json = report.Report();
  EXPECT_GT(json.size(), MachineInfo::kReportRoom);
  EXPECT_EQ(Text(Parse(json), "BIOS", "Version"), std::string(3000, 'v'));
  char out[MachineInfo::kReportRoom];
  std::memset(out, 'x', sizeof(out));
  report.GetLocalInfo(out);
  EXPECT_EQ(out[0], '\0');
}

TEST_F(MachineReportTest, ReadersLeaveTheirDefaultOnOddFiles) {
  // In these cases, a LANGUAGE line without "=" and a LANG-only file leave the language unchanged.
  // A file without MemTotal leaves the memory unchanged. 1048575 kB is one short of 1048576, so it
  // gives "0GB". A quoted empty value gives "", and a final line with no newline is still read
  // (2097152 kB gives "2GB").
  struct Case {
    const char* locale;
    const char* meminfo;
    const char* language;
    const char* memory;
  } cases[] = {
      {"LANGUAGE\n", "MemTotal:\n", "unknow", "unknow"},
      {"LANG=C\n", "MemFree: 5 kB\n", "unknow", "unknow"},
      {"LANGUAGE=de\n", "MemTotal: 1048575 kB\n", "de", "0GB"},
      {"LANGUAGE=\"\"\n", "MemTotal: 2097152 kB", "", "2GB"},
  };
  CMachineReport report(runner_, root_);
  for (const Case& c : cases) {
    Write("/etc/default/locale", c.locale);
    Write("/proc/meminfo", c.meminfo);
    // Both buffers start as "unknow" because the readers write only when they find a value.
    char language[MachineInfo::kValueRoom] = "unknow";
    char memory[MachineInfo::kValueRoom] = "unknow";
    report.GetLanguage(language);
    report.GetMemorySize(memory);
    EXPECT_STREQ(language, c.language) << c.locale;
    EXPECT_STREQ(memory, c.memory) << c.meminfo;
  }
  // A value of kValueRoom characters leaves no room for its terminator, so the buffer keeps its
  // default.
  Write("/etc/default/locale", "LANGUAGE=" + std::string(MachineInfo::kValueRoom, 'l') + "\n");
  char language[MachineInfo::kValueRoom] = "unknow";
  report.GetLanguage(language);
  EXPECT_STREQ(language, "unknow");
}

// In these cases the value is whatever follows the first separator after the key, with blanks such
// as \r, \n, \v and \f trimmed at both ends. If the key is missing, the separator is missing, or
// the key comes only after the separator, the output is left as it was. "Model=X=Y, SerialNo=Z9"
// gives "Z9" for SerialNo.
TEST(MachineReportText, KeyLookupTakesTheRestAfterTheSeparatorTrimmed) {
  struct Case {
    const char* key;
    const char* separator;
    const char* line;
    const char* out;
  } cases[] = {
      {"model name", ":", "model name\t: CPU: fast \r\n", "CPU: fast"},
      {"Serial", ":", "\tSerial Number:  \v\f", ""},
      {"Serial", ":", "no key: here", "kept"},
      {"Serial", "=", "Serial: no equals", "kept"},
      {"SerialNo", "=", "Model=X=Y, SerialNo=Z9", "Z9"},
      {"NAME", "=", "=first NAME", "kept"},
  };
  for (const Case& c : cases) {
    std::string out = "kept";
    CMachineReport::FindKeyWordFromString(c.key, c.separator, c.line, out);
    EXPECT_EQ(out, c.out) << c.line;
  }
  // Every double quote is removed, not only the outer pair.
  std::string quoted = "\"a\"b\"";
  CMachineReport::DeleteQuotation(quoted);
  EXPECT_EQ(quoted, "ab");
  std::string blanks = " \t\n";
  EXPECT_EQ(CMachineReport::trim(blanks), "");
}

TEST(MachineReportInterfaces, LoopbackHasItsAddressAndAZeroHardwareAddress) {
  char address[MachineInfo::kValueRoom] = "";
  char mac[MachineInfo::kValueRoom] = "";
  // Both lookups return 0 and fill the buffer for an existing interface, and -1 otherwise. A
  // 40-character name, longer than an interface name can be, also gives -1.
  ASSERT_EQ(CMachineReport::GetInterfaceIp("lo", address), 0);
  EXPECT_STREQ(address, "127.0.0.1");
  ASSERT_EQ(CMachineReport::GetInterfaceMac("lo", mac), 0);
  EXPECT_STREQ(mac, "00:00:00:00:00:00");
  EXPECT_EQ(CMachineReport::GetInterfaceIp("no-such-if0", address), -1);
  EXPECT_EQ(CMachineReport::GetInterfaceMac("no-such-if0", mac), -1);
  EXPECT_EQ(CMachineReport::GetInterfaceIp(std::string(40, 'x').c_str(), address), -1);
}

TEST(MachineReportRealRun, ThisMachinesReportIsValidJson) {
  // This runs against the real machine, so only the JSON structure and the presence of the seven
  // sections are checked.
  const std::string json = CommonToolToBank::getClientInfo();
  rapidjson::Document doc;
  doc.Parse(json.c_str());
  ASSERT_FALSE(doc.HasParseError()) << json;
  for (const char* section : {"BIOS", "BaseBoard", "CPU", "Computer", "Disk", "Network", "OS"}) {
    EXPECT_TRUE(doc.HasMember(section) && doc[section].IsObject()) << section;
  }
  char out[MachineInfo::kReportRoom];
  MachineInfo::GetLocalInfo(out);
  // The fixed buffer gets the text only when it fits with its terminator; otherwise it holds an
  // empty string.
  if (json.size() < MachineInfo::kReportRoom) {
    rapidjson::Document again;
    again.Parse(out);
    EXPECT_FALSE(again.HasParseError()) << out;
  } else {
    EXPECT_EQ(out[0], '\0');
  }
}

}  // namespace
