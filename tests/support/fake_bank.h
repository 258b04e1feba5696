// The fake bank plug-ins (tests/fakebank) from a test's side: copies placed under a bank
// plug-in's file name, the control file that scripts them and the log of their calls. Tests that
// use it link with rnb_use_fakebank(<target>) (tests/fakebank/CMakeLists.txt).
#ifndef RNB_TESTS_SUPPORT_FAKE_BANK_H
#define RNB_TESTS_SUPPORT_FAKE_BANK_H

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fakebank {

// The three builds: this system's 8 entry points, all 11, none.
enum class Entries { kSystem, kAll, kNone };

inline const char* BuiltLibrary(Entries entries) {
  switch (entries) {
    case Entries::kSystem: return FAKEBANK_SYSTEM_SO;
    case Entries::kAll: return FAKEBANK_OTHER_SO;
    case Entries::kNone: return FAKEBANK_BARE_SO;
  }
  return "";
}

// Copies a build into dir under fileName (a copy, not a link: the loader takes two links of one
// file for one library). The copy's tag is the two characters in front of ".so" in fileName.
inline void Place(const std::string& dir, const std::string& fileName, Entries entries) {
  namespace fs = std::filesystem;
  fs::copy_file(BuiltLibrary(entries), fs::path(dir) / fileName,
                fs::copy_options::overwrite_existing);
}

// The usual set: librnbsQVTK72.so and librnbsQVTK73.so with this system's entry points and,
// when asked, librnbsDLVA41.so with all eleven.
inline void PlaceStandard(const std::string& dir, bool withOtherMaker = true) {
  Place(dir, "librnbsQVTK72.so", Entries::kSystem);
  Place(dir, "librnbsQVTK73.so", Entries::kSystem);
  if (withOtherMaker) Place(dir, "librnbsDLVA41.so", Entries::kAll);
}

// Writes the control file: lines "<tag>.<Entry>.<field>=<value>" (see tests/fakebank/README.md).
inline void Control(const std::string& dir, const std::string& lines) {
  std::ofstream(dir + "/fakebank.conf", std::ios::trunc) << lines;
}

// The calls recorded so far, one line each: "<tag> <Entry> <arguments>".
inline std::vector<std::string> Calls(const std::string& dir) {
  std::vector<std::string> calls;
  std::ifstream in(dir + "/fakebank.calls");
  for (std::string line; std::getline(in, line);) calls.push_back(line);
  return calls;
}

inline void ForgetCalls(const std::string& dir) { std::remove((dir + "/fakebank.calls").c_str()); }

// Listings larger than the bridges' smallest areas: the serials of five keys (16 characters each)
// joined by "|", and subject names joined by "||", at least `length` bytes of them.
inline std::string FiveSerials() {
  std::string serials;
  for (int i = 0; i < 5; ++i) serials += (i ? "|" : "") + std::string("3B0000000000000") + char('0' + i);
  return serials;
}
inline std::string NameList(std::size_t length) {
  std::string names;
  while (names.size() < length) names += "CN=holder " + std::to_string(names.size()) + ",O=bank||";
  return names;
}

}  // namespace fakebank

#endif
