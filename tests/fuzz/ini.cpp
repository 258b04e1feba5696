// INI files: a document loaded from any bytes answers every question about its sections and
// keys without reading outside what it holds, and stays editable.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "inifile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The bytes as a file of their own, without touching the disk.
  const int fd = ::memfd_create("fuzz.ini", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) {
    ::close(fd);
    return 0;
  }
  inifile::IniFile ini;
  if (ini.Load("/proc/self/fd/" + std::to_string(fd)) == 0) {
    std::vector<std::string> sections;
    ini.GetSections(&sections);
    sections.push_back("");
    for (const std::string& section : sections) {
      for (const char* key : {"HomePage", "CacheTime", "", "Current", "WarningMsg"}) {
        std::string value, comment;
        int number = 0;
        double real = 0;
        bool flag = false;
        ini.GetStringValue(section, key, &value);
        ini.GetIntValue(section, key, &number);
        ini.GetDoubleValue(section, key, &real);
        ini.GetBoolValue(section, key, &flag);
        ini.GetComment(section, key, &comment);
        std::vector<std::string> values, comments;
        ini.GetValues(section, key, &values, &comments);
        ini.HasKey(section, key);
      }
      ini.SetStringValue(section, "fuzz", "value");
      ini.DeleteKey(section, "fuzz");
      ini.HasSection(section);
    }
    if (!sections.empty()) ini.DeleteSection(sections.front());
    ini.GetSectionNum();
  }
  ::close(fd);
  return 0;
}
