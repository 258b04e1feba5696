// The folder of a user's PIN pad daemon (lib/PinpadFolder.cpp): which of $XDG_RUNTIME_DIR,
// /run/user/<uid> and the /tmp folder is taken, what is passed over as not the user's alone, and
// the /tmp folder's other name when something else holds its first one. Isolated: /tmp and
// /run/user are the namespace's own; files of other users are made by chown (root).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "PinpadFolder.h"
#include "other_user.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t kOther = 1001;

std::string RunUser(uid_t uid) { return "/run/user/" + std::to_string(uid); }
std::string TmpFirst(uid_t uid) { return "/tmp/.KavroPinPad_RNB-" + std::to_string(uid); }

bool MakeFolder(const std::string& path, mode_t mode, uid_t owner) {
  return ::mkdir(path.c_str(), 0700) == 0 && ::chown(path.c_str(), owner, owner) == 0 &&
         ::chmod(path.c_str(), mode) == 0;
}

// A listening socket at path, owned by owner; the descriptor stays open.
int Listener(const std::string& path, uid_t owner) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof(address.sun_path) - 1);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd, 1) != 0 || ::chown(path.c_str(), owner, owner) != 0)
    return -1;
  return fd;
}

class Folder : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("RNB_TEST_ISOLATED") == nullptr) GTEST_SKIP() << "makes names in /tmp and /run/user";
    if (!rnbtest::OtherUsersHere()) GTEST_SKIP() << "no other user can be taken here";
    Clean();
  }
  void TearDown() override {
    for (int fd : m_sockets) ::close(fd);
    Clean();
  }
  void Clean() {
    ::unsetenv("XDG_RUNTIME_DIR");
    for (const auto& entry : fs::directory_iterator("/tmp"))
      if (entry.path().filename().string().rfind(".KavroPinPad_RNB-", 0) == 0 ||
          entry.path().filename().string().rfind("xdg", 0) == 0)
        fs::remove_all(entry.path());
    for (const auto& entry : fs::directory_iterator("/run/user")) fs::remove_all(entry.path());
  }
  std::vector<int> m_sockets;
};

// The first private folder wins: $XDG_RUNTIME_DIR (the process's own user only), then
// /run/user/<uid>, then the /tmp folder (made only when asked to create).
TEST_F(Folder, TheUsersOwnFolderInOrder) {
  const uid_t me = ::geteuid();
  ASSERT_TRUE(MakeFolder("/tmp/xdg", 0700, me));
  ASSERT_TRUE(MakeFolder(RunUser(me), 0700, me));
  ::setenv("XDG_RUNTIME_DIR", "/tmp/xdg", 1);
  EXPECT_EQ("/tmp/xdg", PinpadDaemonFolder(me));
  EXPECT_EQ("/tmp/xdg/.KavroPinPad_RNB.sock", PinpadSocketPath(me));
  EXPECT_EQ("/tmp/xdg/.KavroPinPad_RNB.lock", PinpadLockPath(me));
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(RunUser(me), PinpadDaemonFolder(me, true));
  fs::remove_all(RunUser(me));
  EXPECT_EQ("", PinpadDaemonFolder(me)) << "clients make nothing";
  EXPECT_FALSE(fs::exists(TmpFirst(me)));
  EXPECT_EQ(TmpFirst(me), PinpadDaemonFolder(me, true));
  struct stat st {};
  ASSERT_EQ(0, ::lstat(TmpFirst(me).c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(0700u, st.st_mode & 07777);
  EXPECT_EQ(TmpFirst(me), PinpadDaemonFolder(me));

  // Another user's folders are found by their names, never by this process's XDG_RUNTIME_DIR.
  ASSERT_TRUE(MakeFolder("/tmp/xdg-other", 0700, kOther));
  ::setenv("XDG_RUNTIME_DIR", "/tmp/xdg-other", 1);
  EXPECT_EQ("", PinpadDaemonFolder(kOther));
  ASSERT_TRUE(MakeFolder(RunUser(kOther), 0700, kOther));
  EXPECT_EQ(RunUser(kOther), PinpadDaemonFolder(kOther));
  EXPECT_EQ(TmpFirst(me), PinpadDaemonFolder(me)) << "another user's folder is not this user's";
}

// What is not a folder of the user's alone is passed over, wherever it stands.
TEST_F(Folder, WhatIsNotTheUsersAloneIsPassedOver) {
  const uid_t me = ::geteuid();
  ASSERT_TRUE(MakeFolder("/tmp/xdg-mine", 0700, me));
  struct Row {
    const char* what;
    std::function<bool(const std::string&)> make;
  } rows[] = {
      {"another user's folder", [](const std::string& p) { return MakeFolder(p, 0700, kOther); }},
      {"a folder of the user's open to others",
       [me](const std::string& p) { return MakeFolder(p, 0755, me); }},
      {"a folder of the user's open to all", [me](const std::string& p) { return MakeFolder(p, 0777, me); }},
      {"a link to a folder of the user's",
       [](const std::string& p) { return ::symlink("/tmp/xdg-mine", p.c_str()) == 0; }},
      {"a plain file of the user's",
       [me](const std::string& p) {
         return ::close(::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)) == 0 &&
                ::chown(p.c_str(), me, me) == 0;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Clean();
    // As $XDG_RUNTIME_DIR and as /run/user/<uid>: the /tmp folder is taken.
    ASSERT_TRUE(row.make("/tmp/xdg"));
    ASSERT_TRUE(row.make(RunUser(me)));
    ::setenv("XDG_RUNTIME_DIR", "/tmp/xdg", 1);
    EXPECT_EQ(TmpFirst(me), PinpadDaemonFolder(me, true));
    // At the /tmp folder's name: a name of the user's own beside it, found again by every later
    // look, the first by name when there are several.
    Clean();
    ASSERT_TRUE(MakeFolder("/tmp/xdg-mine", 0700, me));
    ASSERT_TRUE(row.make(TmpFirst(me)));
    const std::string made = PinpadDaemonFolder(me, true);
    ASSERT_EQ(TmpFirst(me) + "-", made.substr(0, TmpFirst(me).size() + 1));
    EXPECT_EQ(TmpFirst(me).size() + 7, made.size());
    EXPECT_TRUE(IsPrivateFolderOf(made, me));
    EXPECT_EQ(made, PinpadDaemonFolder(me));
    EXPECT_EQ(made, PinpadDaemonFolder(me, true));
    ASSERT_TRUE(MakeFolder(TmpFirst(me) + "-000000", 0700, me));
    EXPECT_EQ(TmpFirst(me) + "-000000", PinpadDaemonFolder(me));
  }

  // Other kinds at the /tmp name: a listening socket of another user, another user's link.
  for (const auto& plant : std::vector<std::function<bool(const std::string&)>>{
           [this](const std::string& p) {
             m_sockets.push_back(Listener(p, kOther));
             return m_sockets.back() >= 0;
           },
           [](const std::string& p) {
             return ::symlink("/tmp", p.c_str()) == 0 && ::lchown(p.c_str(), kOther, kOther) == 0;
           }}) {
    Clean();
    ASSERT_TRUE(plant(TmpFirst(me)));
    const std::string made = PinpadDaemonFolder(me, true);
    EXPECT_NE(std::string::npos, made.find(TmpFirst(me) + "-")) << made;
    EXPECT_TRUE(IsPrivateFolderOf(made, me));
  }

  // A runtime folder whose socket's path would not fit a socket address.
  Clean();
  const std::string deep = "/tmp/xdg" + std::string(90, 'd');
  ASSERT_TRUE(MakeFolder(deep, 0700, me));
  ::setenv("XDG_RUNTIME_DIR", deep.c_str(), 1);
  EXPECT_EQ("", PinpadDaemonFolder(me));
  ::setenv("XDG_RUNTIME_DIR", "tmp/xdg-relative", 1);
  EXPECT_EQ("", PinpadDaemonFolder(me));
}

// The users root's home-page request asks: the names in /run/user and of the /tmp folders.
TEST_F(Folder, UsersByTheirFoldersNames) {
  ASSERT_TRUE(MakeFolder(RunUser(1001), 0700, 1001));
  ASSERT_TRUE(MakeFolder(RunUser(1002), 0700, 1002));
  ASSERT_TRUE(MakeFolder("/run/user/01003", 0700, 1003));
  ASSERT_TRUE(MakeFolder("/run/user/gdm", 0700, 1003));
  ASSERT_TRUE(MakeFolder(TmpFirst(1002), 0700, 1002));
  ASSERT_TRUE(MakeFolder(TmpFirst(1004) + "-abcdef", 0700, 1004));
  ASSERT_TRUE(MakeFolder(TmpFirst(1005) + "-abc", 0700, 1005));
  ASSERT_TRUE(MakeFolder("/tmp/.KavroPinPad_RNB-x1006", 0700, 1006));
  ASSERT_TRUE(MakeFolder("/tmp/.KavroPinPad_RNB_1007.sock", 0700, 1007));
  std::vector<uid_t> users = PinpadFolderUsers();
  std::sort(users.begin(), users.end());
  EXPECT_EQ((std::vector<uid_t>{1001, 1002, 1004}), users);
}

}  // namespace
