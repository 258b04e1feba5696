// Peers as applications run them (pkcs11-tool, p11tool, modutil, PyKCS11): a shell command with
// the sanitizer runtime preloaded when the build is sanitized, and the installed PKCS#11 library
// they load.
#ifndef RNB_TESTS_SUPPORT_PEER_COMMAND_H
#define RNB_TESTS_SUPPORT_PEER_COMMAND_H

#include <sys/wait.h>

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

}  // namespace rnbtest

#endif
