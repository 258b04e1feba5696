// The machine-information report.
#include "MachineInfo.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include "CommonToolToBank.h"

namespace MachineInfo {
namespace {

// Commands whose output the sections read, each program by the path its package installs it at:
// never one the caller's PATH happens to find first.
constexpr const char* kBiosCommand = "/usr/sbin/dmidecode -t bios";
constexpr const char* kBaseBoardCommand = "/usr/sbin/dmidecode -t baseboard";
constexpr const char* kSystemCommand = "/usr/sbin/dmidecode -t system";
constexpr const char* kReleaseCommand = "/usr/bin/lsb_release -a";
// grep keeps only the lsblk lines that hold "disk". GetDiskInfo takes the first column of each as
// a device name.
constexpr const char* kDiskListCommand = "/bin/lsblk|/bin/grep disk";
// %s receives a device name only after IsPlainDeviceName accepts it. Only hdparm's lines that
// mention serial come back.
constexpr const char* kDiskSerialCommand = "/sbin/hdparm -i /dev/%s|/bin/grep -i serial";
// The search path the commands run with: what they start by name (lsb_release is a shell script
// running getopt, cut and tr) comes from the system's directories, whatever the caller's PATH.
constexpr const char* kSystemPath = "/usr/sbin:/usr/bin:/sbin:/bin";

// A member name and its value.
using Member = std::pair<const char*, std::string>;

void AppendJsonString(std::string& json, const std::string& value) {
  static const char kHex[] = "0123456789abcdef";
  json += '"';
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': json += "\\\""; break;
      case '\\': json += "\\\\"; break;
      case '\n': json += "\\n"; break;
      case '\r': json += "\\r"; break;
      case '\t': json += "\\t"; break;
      case '\b': json += "\\b"; break;
      case '\f': json += "\\f"; break;
      default:
        if (byte < 0x20) {
          json += "\\u00";
          json += kHex[byte >> 4];
          json += kHex[byte & 0x0F];
        } else {
          json += c;
        }
    }
  }
  json += '"';
}

// {"name":"value",...} with every value escaped.
std::string JsonObject(std::initializer_list<Member> members) {
  std::string json = "{";
  for (const Member& member : members) {
    // json is just "{" before the first member, so commas go only between members.
    if (json.size() > 1) json += ',';
    json += '"';
    json += member.first;
    json += "\":";
    AppendJsonString(json, member.second);
  }
  json += '}';
  return json;
}

// Splits on line feeds. A final line feed adds no empty line, but empty lines in the middle are
// kept, and carriage returns stay in the lines: "a\n\nb\n" gives a, empty, b.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// A key and the value it receives.
struct Lookup {
  const char* key;
  std::string value;
};

// Applies every key to every line, so that the last line holding a key wins.
void ApplyKeys(const std::vector<std::string>& lines, const char* separator,
               std::initializer_list<Lookup*> lookups) {
  for (const std::string& line : lines) {
    for (Lookup* lookup : lookups) {
      // FindKeyWordFromString changes value only on a match, so a key found nowhere keeps its
      // starting value, such as kUnknown.
      CMachineReport::FindKeyWordFromString(lookup->key, separator, line, lookup->value);
    }
  }
}

// The lines of a file; false when it cannot be opened.
bool ReadLines(const std::string& path, std::vector<std::string>& lines) {
  // Lines are appended to whatever lines already holds.
  std::ifstream file(path);
  if (!file) return false;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return true;
}

void CopyValue(const std::string& value, char* out) {
  // A value of kValueRoom characters or more is dropped and out keeps its old text. 99 characters
  // fit with the terminator.
  if (value.size() >= kValueRoom) return;
  std::memcpy(out, value.c_str(), value.size() + 1);
}

// Device names reach the shell's command line only when they are plain names.
bool IsPlainDeviceName(const std::string& name) {
  // Only letters, digits, underscore and hyphen pass, so no blank, slash, quote or other shell
  // character reaches the command line.
  if (name.empty()) return false;
  for (const char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '-';
    if (!plain) return false;
  }
  return true;
}

// The descriptor of a socket, closed with its owner.
class Socket {
 public:
  // SOCK_CLOEXEC keeps the descriptor out of the commands that popen starts. A failed socket
  // leaves fd_ negative, and then Ask fails.
  explicit Socket(int type) : fd_(::socket(AF_INET, type | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  // The interface request for name; false when the socket or the request fails.
  bool Ask(unsigned long request, const char* name, ifreq& answer) const {
    // The name must leave room for the terminator in ifr_name. The zeroed structure then keeps the
    // name null-terminated.
    if (fd_ < 0 || name == nullptr || std::strlen(name) >= sizeof(answer.ifr_name)) return false;
    std::memset(&answer, 0, sizeof(answer));
    std::strncpy(answer.ifr_name, name, sizeof(answer.ifr_name) - 1);
    answer.ifr_addr.sa_family = AF_INET;
    return ::ioctl(fd_, request, &answer) == 0;
  }

 private:
  int fd_;
};

}  // namespace

void ShellCommandRunner::Run(const std::string& commandLine, std::string& out) {
  // The commands run with the system's PATH. Their standard error (and the shell's, for a
  // program that is missing) goes nowhere, not into the standard error of the process the
  // plug-in lives in.
  const std::string fixed =
      std::string("export PATH=") + kSystemPath + "; exec 2>/dev/null; " + commandLine;
  // glibc's e flag opens the pipe close-on-exec, so commands started later do not inherit it.
  FILE* pipe = ::popen(fixed.c_str(), "re");
  if (pipe == nullptr) return;
  char piece[128];
  // Appends each piece as it is read, until fread returns 0 at the end of the output or on an
  // error. Output from a command that fails is still appended.
  for (std::size_t n; (n = std::fread(piece, 1, sizeof(piece) - 1, pipe)) > 0;) out.append(piece, n);
  ::pclose(pipe);
}

// Trailing slashes are stripped, so "/" becomes empty and Path("/proc/meminfo") gives
// /proc/meminfo. A root of /tmp/fx/ gives /tmp/fx/proc/meminfo.
CMachineReport::CMachineReport(ICommandRunner& runner, std::string root)
    : runner_(runner), root_(std::move(root)) {
  while (!root_.empty() && root_.back() == '/') root_.pop_back();
}

std::string CMachineReport::Path(const char* absolute) const { return root_ + absolute; }


// An all-blank text becomes empty. The tail is erased before the head so that first still indexes
// the same character.
std::string& CMachineReport::trim(std::string& text) {
  static const char kBlanks[] = " \t\n\r\f\v";
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string::npos) {
    text.clear();
    return text;
  }
  text.erase(text.find_last_not_of(kBlanks) + 1);
  text.erase(0, first);
  return text;
}

void CMachineReport::DeleteQuotation(std::string& text) {
  std::string kept;
  for (const char c : text) {
    if (c != '"') kept += c;
  }
  text = kept;
}

void CMachineReport::FindKeyWordFromString(const std::string& key, const std::string& separator,
                                           const std::string& line, std::string& out) {
  // Uses the first place key occurs, even inside a longer word, and the first separator after it.
  // Example: key Serial, separator ":" and line "\tSerial Number: AB12 " give AB12.
  const std::size_t at = line.find(key);
  if (at == std::string::npos) return;
  const std::size_t sep = line.find(separator, at);
  if (sep == std::string::npos) return;
  std::string value = line.substr(sep + separator.size());
  out = trim(value);
}

void CMachineReport::ExecCmd(const std::string& command, std::string& out) {
  runner_.Run(command, out);
}

void CMachineReport::GetHostName(char* out) {
  utsname names{};
  if (::uname(&names) != 0) return;
  CopyValue(names.nodename, out);
}

// Takes the first line holding MemTotal and floor-divides its kilobyte count by 1048576, so
// "MemTotal: 16307812 kB" gives 15GB and less than 1048576 gives 0GB. If that line does not parse,
// the search ends with out unchanged.
void CMachineReport::GetMemorySize(char* out) {
  std::vector<std::string> lines;
  if (!ReadLines(Path("/proc/meminfo"), lines)) return;
  for (const std::string& line : lines) {
    if (line.find("MemTotal") == std::string::npos) continue;
    char word[64] = {};
    unsigned long long kiloBytes = 0;
    if (std::sscanf(line.c_str(), "%63s %llu", word, &kiloBytes) != 2) return;
    CopyValue(std::to_string(kiloBytes / 1048576) + "GB", out);
    return;
  }
}

// Takes the first line holding LANGUAGE and the text after its first '=', with quotes removed:
// LANGUAGE="en_US:en" gives en_US:en. If that line lacks '=', the search ends.
void CMachineReport::GetLanguage(char* out) {
  std::vector<std::string> lines;
  if (!ReadLines(Path("/etc/default/locale"), lines)) return;
  for (const std::string& line : lines) {
    if (line.find("LANGUAGE") == std::string::npos) continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) return;
    std::string value = line.substr(equals + 1);
    DeleteQuotation(value);
    CopyValue(value, out);
    return;
  }
}

// Walks the entries in readdir order, keeping only regular files whose names begin with a digit
// and whose number is at least 500. The first entry whose STATE is active ends the walk and sets
// out to its NAME when one is present.
void CMachineReport::GetLoginUser(std::string& out) {
  const std::string directory = Path("/run/systemd/users");
  std::unique_ptr<DIR, int (*)(DIR*)> users(::opendir(directory.c_str()), ::closedir);
  if (!users) return;
  while (const dirent* entry = ::readdir(users.get())) {
    const char* name = entry->d_name;
    if (name[0] < '0' || name[0] > '9') continue;
    if (std::strtoul(name, nullptr, 10) < 500) continue;
    const std::string path = directory + "/" + name;
    struct stat info {};
    // lstat rejects a symbolic link even when it points at a regular file.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    std::vector<std::string> lines;
    if (!ReadLines(path, lines)) continue;
    Lookup state{"STATE", {}}, user{"NAME", {}};
    ApplyKeys(lines, "=", {&state, &user});
    if (state.value != "active") continue;
    if (!user.value.empty()) out = user.value;
    return;
  }
}

int CMachineReport::GetInterfaceIp(const char* interfaceName, char* out) {
  ifreq answer{};
  // The temporary socket closes at the end of this statement, after the request is answered.
  if (!Socket(SOCK_DGRAM).Ask(SIOCGIFADDR, interfaceName, answer)) return -1;
  sockaddr_in address{};
  // The address comes back in ifr_addr as a generic sockaddr and is copied into sockaddr_in to
  // reach sin_addr.
  std::memcpy(&address, &answer.ifr_addr, sizeof(address));
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text)) == nullptr) return -1;
  CopyValue(text, out);
  return 0;
}

int CMachineReport::GetInterfaceMac(const char* interfaceName, char* out) {
  ifreq answer{};
  if (!Socket(SOCK_STREAM).Ask(SIOCGIFHWADDR, interfaceName, answer)) return -1;
  const auto* bytes = reinterpret_cast<const unsigned char*>(answer.ifr_hwaddr.sa_data);
  // Six pairs and five colons take 17 characters, plus the terminator.
  char text[18];
  std::snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", bytes[0], bytes[1], bytes[2],
                bytes[3], bytes[4], bytes[5]);
  CopyValue(text, out);
  return 0;
}

void CMachineReport::GetCpuInfo(std::string& out) {
  Lookup name{"model name", kUnknown}, id{"Serial", kUnknown};
  std::vector<std::string> lines;
  // A missing file leaves no lines, so both values stay kUnknown. When several processors list a
  // model name, the last one read is kept.
  ReadLines(Path("/proc/cpuinfo"), lines);
  ApplyKeys(lines, ":", {&name, &id});
  out = JsonObject({{"Name", name.value}, {"ProcessorId", id.value}});
}

void CMachineReport::GetBiosInfo(std::string& out) {
  Lookup serial{"Serial", kUnknown}, version{"Version", kUnknown};
  std::string output;
  ExecCmd(kBiosCommand, output);
  // The last output line holding each key wins. Empty output leaves both values kUnknown.
  ApplyKeys(Lines(output), ":", {&serial, &version});
  out = JsonObject({{"SerialNumber", serial.value}, {"Version", version.value}});
}

void CMachineReport::GetBaseBoardInfo(std::string& out) {
  Lookup maker{"Manufacturer", kUnknown}, serial{"Serial Number", kUnknown};
  std::string output;
  ExecCmd(kBaseBoardCommand, output);
  ApplyKeys(Lines(output), ":", {&maker, &serial});
  out = JsonObject({{"Manufacturer", maker.value}, {"SerialNumber", serial.value}});
}

void CMachineReport::GetComputerInfo(std::string& out) {
  // Both buffers start as the kUnknown text, which stays when the readers leave them unchanged.
  char host[kValueRoom] = "unknow";
  char memory[kValueRoom] = "unknow";
  GetHostName(host);
  GetMemorySize(memory);
  std::string user = kUnknown;
  GetLoginUser(user);
  Lookup maker{"Manufacturer", kUnknown}, model{"Product Name", kUnknown};
  std::string output;
  ExecCmd(kSystemCommand, output);
  ApplyKeys(Lines(output), ":", {&maker, &model});
  // The host name fills both DNSHostName and Name.
  out = JsonObject({{"DNSHostName", host},
                    {"Manufacturer", maker.value},
                    {"Memory", memory},
                    {"Model", model.value},
                    {"Name", host},
                    {"UserName", user}});
}

void CMachineReport::GetDiskInfo(std::string& out) {
  std::string listing;
  ExecCmd(kDiskListCommand, listing);
  std::vector<std::string> serials;
  for (const std::string& line : Lines(listing)) {
    const std::vector<std::string> pieces = CommonToolToBank::splitString(line, " ", true);
    if (pieces.empty() || !IsPlainDeviceName(pieces[0])) continue;
    char command[128];
    // A command line that would not fit in 128 bytes is skipped rather than cut.
    if (std::snprintf(command, sizeof(command), kDiskSerialCommand, pieces[0].c_str()) >=
        static_cast<int>(sizeof(command))) {
      continue;
    }
    std::string output, serial;
    ExecCmd(command, output);
    // The key is looked up in the whole output at once, so the value runs from the first = after
    // SerialNo to the end of the output, then is trimmed.
    FindKeyWordFromString("SerialNo", "=", output, serial);
    if (!serial.empty()) serials.push_back(serial);
  }
  // Serials are joined with ";", as in A1;B2. No serial at all gives kUnknown.
  const std::string joined =
      serials.empty() ? std::string(kUnknown) : CommonToolToBank::assignVectorToString(serials, ";");
  out = JsonObject({{"SerialNumber", joined}});
}

void CMachineReport::GetOsInfo(std::string& out) {
  char language[kValueRoom] = "unknow";
  GetLanguage(language);
  std::string name = kUnknown;
  utsname names{};
  if (::uname(&names) == 0) {
    // The name joins the kernel's sysname, release, version and machine with commas, so it is a
    // single value.
    name = std::string(names.sysname) + "," + names.release + "," + names.version + "," +
           names.machine;
  }
  Lookup maker{"Distributor ID", kUnknown};
  std::string output;
  ExecCmd(kReleaseCommand, output);
  ApplyKeys(Lines(output), ":", {&maker});
  // SerialNumber is always kUnknown.
  out = JsonObject({{"Language", language},
                    {"Manufacturer", maker.value},
                    {"Name", name},
                    {"SerialNumber", kUnknown}});
}

std::string CMachineReport::Report() {
  char address[kValueRoom] = "0.0.0.0";
  char mac[kValueRoom] = "00:00:00:00:00:00";
  if (struct if_nameindex* interfaces = ::if_nameindex()) {
    for (const struct if_nameindex* it = interfaces; it->if_index != 0 || it->if_name != nullptr; ++it) {
      // address keeps each address read, so an interface skipped after its read leaves its address
      // there until a later read replaces it.
      if (GetInterfaceIp(it->if_name, address) != 0) continue;
      if (std::strcmp(address, "127.0.0.1") == 0) continue;
      if (GetInterfaceMac(it->if_name, mac) == 0) break;
    }
    ::if_freenameindex(interfaces);
  }
  std::string cpu, bios, board, computer, disk, os;
  GetCpuInfo(cpu);
  GetBiosInfo(bios);
  GetBaseBoardInfo(board);
  GetComputerInfo(computer);
  GetDiskInfo(disk);
  GetOsInfo(os);
  // The sections are already JSON objects, so they go in unescaped, in a fixed key order.
  return "{\"BIOS\":" + bios + ",\"BaseBoard\":" + board + ",\"CPU\":" + cpu +
         ",\"Computer\":" + computer + ",\"Disk\":" + disk + ",\"Network\":" +
         JsonObject({{"IPAddress", address}, {"MACAddress", mac}}) + ",\"OS\":" + os + "}";
}

void CMachineReport::GetLocalInfo(char* out) {
  const std::string report = Report();
  // A report of kReportRoom characters or more gives an empty text. 2047 characters fit with the
  // terminator.
  if (report.size() >= kReportRoom) {
    out[0] = '\0';
    return;
  }
  std::memcpy(out, report.c_str(), report.size() + 1);
}

void GetLocalInfo(char* out) {
  // The real runner and root "/" read this machine's own files and commands.
  ShellCommandRunner runner;
  CMachineReport(runner, "/").GetLocalInfo(out);
}

}  // namespace MachineInfo
