// The machine-information report of the bank plug-in: one JSON text describing BIOS, base
// board, processor, computer, disks, the first network interface with an address other than the
// loopback's, and the operating system. Values come from files under /proc, /etc and /run, from
// the kernel (uname, the network interfaces) and from system commands run through the shell.
#ifndef RNB_BANKPLUGIN_MACHINEINFO_H
#define RNB_BANKPLUGIN_MACHINEINFO_H

#include <string>

namespace MachineInfo {

// Room of the report buffer GetLocalInfo fills (report and terminator) and of the value
// buffers of the readers (value and terminator).
constexpr std::size_t kReportRoom = 2048;
constexpr std::size_t kValueRoom = 100;
// A value that is not found.
constexpr const char* kUnknown = "unknow";

// Runs one command line through the shell and appends its standard output to out (nothing when
// the command cannot be started).
class ICommandRunner {
 public:
  virtual ~ICommandRunner() = default;
  virtual void Run(const std::string& commandLine, std::string& out) = 0;
};

// The runner of the real machine: popen with the system's fixed PATH (the programs the commands
// start by name, such as a shell script's own tools, are the system's, never the caller's) and
// the command's standard error sent to /dev/null, the output read in pieces of up to 127
// characters.
class ShellCommandRunner : public ICommandRunner {
 public:
  void Run(const std::string& commandLine, std::string& out) override;
};

// Builds the report. root is the directory that stands for "/" when /proc, /etc and /run are
// read ("/" on the real machine, a fixture tree in tests); commands go to runner. Host name,
// operating-system name and network interfaces are the kernel's.
class CMachineReport {
 public:
  CMachineReport(ICommandRunner& runner, std::string root);

  // The whole report, any length, every value JSON-escaped.
  std::string Report();
  // The report and its terminator into out (room kReportRoom); a report that does not fit
  // leaves an empty text, never a cut one.
  void GetLocalInfo(char* out);

  // Section builders: out is replaced with the section's JSON object.
  void GetCpuInfo(std::string& out);
  void GetBiosInfo(std::string& out);
  void GetBaseBoardInfo(std::string& out);
  void GetComputerInfo(std::string& out);
  void GetDiskInfo(std::string& out);
  void GetOsInfo(std::string& out);

  // Value readers into buffers of kValueRoom bytes; out is left unchanged when nothing is found
  // (or the value would not fit).
  static void GetHostName(char* out);
  void GetMemorySize(char* out);
  void GetLanguage(char* out);
  void GetLoginUser(std::string& out);

  // The interface's IPv4 address in dotted decimal, or its hardware address as six lower-case
  // hex pairs joined by ":", into out (room kValueRoom); 0, or -1 when the socket or the request
  // fails.
  static int GetInterfaceIp(const char* interfaceName, char* out);
  static int GetInterfaceMac(const char* interfaceName, char* out);

  // Appends the command's standard output to out.
  void ExecCmd(const std::string& command, std::string& out);

  // When line holds key and, from the key's first character on, separator: out = the rest of
  // the line after that separator, trimmed. Otherwise out is unchanged.
  static void FindKeyWordFromString(const std::string& key, const std::string& separator,
                                    const std::string& line, std::string& out);
  // Strips blanks, tabs, line feeds, carriage returns, form feeds and vertical tabs at both
  // ends; returns text.
  static std::string& trim(std::string& text);
  // Removes every double quote character.
  static void DeleteQuotation(std::string& text);

 private:
  std::string Path(const char* absolute) const;

  ICommandRunner& runner_;
  std::string root_;
};

// The report of this machine into out (room kReportRoom), as CMachineReport::GetLocalInfo.
void GetLocalInfo(char* out);

}  // namespace MachineInfo

#endif
