// Peers as applications run them (pkcs11-tool, p11tool, modutil, PyKCS11): a shell command with
// the sanitizer runtime preloaded when the build is sanitized, and the installed PKCS#11 library
// they load.
#ifndef RNB_TESTS_SUPPORT_PEER_COMMAND_H
#define RNB_TESTS_SUPPORT_PEER_COMMAND_H

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "KavroPaths.h"

namespace rnbtest {

// The installed library, as applications load it.
inline std::string InstalledP11Module() {
  return std::string(KavroPaths::kInstallDir) + KavroPaths::kP11Library;
}

// The shell command that runs command with the sanitizer runtime preloaded
// (RNB_SANITIZER_PRELOAD: the peers are not sanitized, the library they load is), its standard
// error joined to its output.
inline std::string PeerCommand(const std::string& command) {
  std::string env = "export ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0; ";
  if (const char* preload = std::getenv("RNB_SANITIZER_PRELOAD"); preload && *preload)
    env += std::string("export LD_PRELOAD='") + preload + "'; ";
  return env + "{ " + command + "; } 2>&1";
}

// Output and exit status of a peer's shell command (PeerCommand).
inline std::pair<std::string, int> Peer(const std::string& command) {
  FILE* p = popen(PeerCommand(command).c_str(), "r");
  std::string out;
  std::array<char, 4096> buf;
  while (p != nullptr && std::fgets(buf.data(), buf.size(), p) != nullptr) out += buf.data();
  const int status = p != nullptr ? pclose(p) : -1;
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// A peer's shell command (PeerCommand) that runs while the test goes on: its output is taken in
// as it comes, so that it never waits for the test to read.
class PeerRun {
 public:
  explicit PeerRun(const std::string& command) : m_pipe(popen(PeerCommand(command).c_str(), "r")) {}
  ~PeerRun() { Finish(); }
  PeerRun(const PeerRun&) = delete;
  PeerRun& operator=(const PeerRun&) = delete;

  // Waits until a file exists at path: false when the command ended first or timeoutMs passed.
  bool WaitFor(const std::string& path, int timeoutMs) {
    for (int waited = 0; waited < timeoutMs; waited += kSliceMs) {
      if (::access(path.c_str(), F_OK) == 0) return true;
      if (!Take(kSliceMs)) return ::access(path.c_str(), F_OK) == 0;
    }
    return false;
  }
  // Its whole output and exit status, once it ended (-1: it could not run).
  std::pair<std::string, int> Finish() {
    if (m_pipe != nullptr) {
      while (Take(-1)) {
      }
      const int status = pclose(m_pipe);
      m_pipe = nullptr;
      m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return {m_out, m_status};
  }

 private:
  static constexpr int kSliceMs = 50;
  // Takes in what the command wrote within timeoutMs; false once its output ended.
  bool Take(int timeoutMs) {
    if (m_pipe == nullptr) return false;
    pollfd p = {::fileno(m_pipe), POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return true;
    char buf[4096];
    const ssize_t n = ::read(p.fd, buf, sizeof buf);
    if (n <= 0) return false;
    m_out.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  FILE* m_pipe;
  std::string m_out;
  int m_status = -1;
};

}  // namespace rnbtest

#endif
