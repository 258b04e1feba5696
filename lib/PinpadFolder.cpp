// The folder of a user's PIN pad daemon (PinpadFolder.h).
#include "PinpadFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "KavroPaths.h"

namespace {

// Length of the part mkdtemp fills in.
constexpr std::size_t kUniqueLength = 6;

std::string Join(const std::string& folder, const char* name) {
  return folder.empty() ? std::string() : folder + "/" + name;
}

// The user id that `count` characters at digits give in plain decimal (no sign, no leading zero);
// false for anything else.
bool ParseUid(const char* digits, std::size_t count, uid_t* uid) {
  if (count == 0 || count > 10 || (digits[0] == '0' && count > 1)) return false;
  unsigned long long value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (digits[i] < '0' || digits[i] > '9') return false;
    value = value * 10 + static_cast<unsigned>(digits[i] - '0');
  }
  if (value >= static_cast<uid_t>(-1)) return false;
  *uid = static_cast<uid_t>(value);
  return true;
}

// The user a name of a /tmp folder gives: the prefix, the user id, and either nothing more or '-'
// and the mkdtemp part (*unique tells which).
bool UidFromFallbackName(const char* name, uid_t* uid, bool* unique) {
  const std::size_t prefix = std::strlen(KavroPaths::kPinpadFallbackDirPrefix);
  if (std::strncmp(name, KavroPaths::kPinpadFallbackDirPrefix, prefix) != 0) return false;
  const char* digits = name + prefix;
  const char* dash = std::strchr(digits, '-');
  if (dash != nullptr && std::strlen(dash + 1) != kUniqueLength) return false;
  const std::size_t count = dash != nullptr ? static_cast<std::size_t>(dash - digits) : std::strlen(digits);
  *unique = dash != nullptr;
  return ParseUid(digits, count, uid);
}

std::string FirstFallbackName(uid_t uid) {
  return std::string(KavroPaths::kTmpDir) + "/" + KavroPaths::kPinpadFallbackDirPrefix +
         std::to_string(uid);
}

// The users' folder names in /tmp, from one pass over it (only: of that user alone; null: of
// every user): the users they give and, per user, the names with a mkdtemp part.
struct TmpFolderNames {
  std::set<uid_t> users;
  std::map<uid_t, std::vector<std::string>> unique;
};
TmpFolderNames ReadTmpFolderNames(const uid_t* only) {
  TmpFolderNames names;
  DIR* directory = ::opendir(KavroPaths::kTmpDir);
  if (directory == nullptr) return names;
  while (const dirent* entry = ::readdir(directory)) {
    uid_t uid = 0;
    bool unique = false;
    if (!UidFromFallbackName(entry->d_name, &uid, &unique) || (only != nullptr && uid != *only))
      continue;
    names.users.insert(uid);
    if (unique) names.unique[uid].emplace_back(entry->d_name);
  }
  ::closedir(directory);
  return names;
}

// The first by name of a user's private folders /tmp/.KavroPinPad_RNB-<uid>-XXXXXX among names
// (TmpFolderNames), or "".
std::string FirstUniqueFolder(uid_t uid, std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = std::string(KavroPaths::kTmpDir) + "/" + name;
    if (IsPrivateFolderOf(path, uid)) return path;
  }
  return std::string();
}

std::string FirstUniqueFolder(uid_t uid) {
  return FirstUniqueFolder(uid, ReadTmpFolderNames(&uid).unique[uid]);
}

// The /tmp folder of a user by the rule of PinpadFolder.h; names: the user's names with a
// mkdtemp part, when known already (null: /tmp is read for them).
std::string FallbackFolder(uid_t uid, bool create, const std::vector<std::string>* names) {
  const std::string named = FirstFallbackName(uid);
  // A failed mkdir (the name taken, by anything) is judged by what stands there.
  if (create) (void)::mkdir(named.c_str(), 0700);
  if (IsPrivateFolderOf(named, uid)) return named;
  // Another user's file, link, socket or folder holds the name (or a folder of ours that others
  // could have reached): a name of our own beside it.
  const std::string found = names != nullptr ? FirstUniqueFolder(uid, *names) : FirstUniqueFolder(uid);
  if (!found.empty() || !create) return found;
  std::string pattern = named + "-" + std::string(kUniqueLength, 'X');
  if (::mkdtemp(&pattern[0]) == nullptr) return std::string();
  // Two processes of the user that each made one at the same moment agree on the first by name.
  return FirstUniqueFolder(uid);
}

// The folder of a user's daemon without this process's own runtime folder: /run/user/<uid>,
// else the /tmp folder.
std::string OthersDaemonFolder(uid_t uid, bool create, const std::vector<std::string>* names) {
  const std::string session = std::string(KavroPaths::kUserRuntimeDirParent) + "/" + std::to_string(uid);
  if (IsPrivateFolderOf(session, uid)) return session;
  return FallbackFolder(uid, create && uid == ::geteuid(), names);
}

}  // namespace

bool IsPrivateFolderOf(const std::string& path, uid_t uid) {
  struct stat st {};
  if (path.empty() || ::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid ||
      (st.st_mode & 0777) != 0700)
    return false;
  // Its socket's path must fit a socket address whole.
  return path.size() + 1 + std::strlen(KavroPaths::kPinpadSocketName) < sizeof(sockaddr_un::sun_path);
}

std::string PinpadDaemonFolder(uid_t uid, bool create) {
  if (uid == ::geteuid()) {
    const char* runtime = ::secure_getenv(KavroPaths::kRuntimeDirVariable);
    if (runtime != nullptr && runtime[0] == '/' && IsPrivateFolderOf(runtime, uid)) return runtime;
  }
  return OthersDaemonFolder(uid, create, nullptr);
}

std::string PinpadSocketIn(const std::string& folder) { return Join(folder, KavroPaths::kPinpadSocketName); }

std::string PinpadLockIn(const std::string& folder) { return Join(folder, KavroPaths::kPinpadLockFileName); }

std::string PinpadSocketPath(uid_t uid) { return PinpadSocketIn(PinpadDaemonFolder(uid)); }

std::string PinpadLockPath(uid_t uid) { return PinpadLockIn(PinpadDaemonFolder(uid)); }

bool PinpadDaemonHoldsLock(uid_t uid) {
  const std::string path = PinpadLockPath(uid);
  if (path.empty()) return false;
  // Read only, no link, and no wait on whatever else stands at the name.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  const bool held = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == uid &&
                    ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

std::vector<uid_t> PinpadFolderUsers() {
  std::vector<uid_t> users;
  for (const auto& folder : PinpadUserFolders()) users.push_back(folder.first);
  return users;
}

std::map<uid_t, std::string> PinpadUserFolders() {
  std::set<uid_t> users;
  if (DIR* directory = ::opendir(KavroPaths::kUserRuntimeDirParent)) {
    while (const dirent* entry = ::readdir(directory)) {
      uid_t uid = 0;
      if (ParseUid(entry->d_name, std::strlen(entry->d_name), &uid)) users.insert(uid);
    }
    ::closedir(directory);
  }
  // /tmp once, whatever the number of names in it.
  const TmpFolderNames tmp = ReadTmpFolderNames(nullptr);
  users.insert(tmp.users.begin(), tmp.users.end());
  std::map<uid_t, std::string> folders;
  const std::vector<std::string> none;
  for (uid_t uid : users) {
    const auto names = tmp.unique.find(uid);
    folders[uid] = OthersDaemonFolder(uid, false, names != tmp.unique.end() ? &names->second : &none);
  }
  return folders;
}
