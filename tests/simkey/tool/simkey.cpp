// simkey: the control tool of the simulated keys.
//   simkey [--socket PATH] serve                 run a key host until SIGINT or SIGTERM
//   simkey [--socket PATH] <control command>     plug, unplug, list, log, fault, button, display,
//                                                apdu, ... (see README)
//   simkey new-key DIR [name=value ...]          make a key directory (e.g. a template) offline
// The socket is --socket or, when not given, RNB_SIMKEY_SOCKET.
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "key_state.h"
#include "simkey/control.h"
#include "simkey/host.h"
#include "wire.h"

namespace {

int Usage() {
  std::cerr << "usage: simkey [--socket PATH] serve\n"
               "       simkey [--socket PATH] plug NAME transport=bot|hid|ccid dir=DIR [name=value ...]\n"
               "       simkey [--socket PATH] unplug NAME | list | log NAME | log-clear NAME\n"
               "       simkey [--socket PATH] fault NAME KIND [count=N|*] [name=value ...]\n"
               "       simkey [--socket PATH] faults NAME | fault-clear NAME | fault-kinds\n"
               "       simkey [--socket PATH] button NAME ok|cancel|timeout|wrong-pin|sw=XXXX|unplug [after=N] [pin=...]\n"
               "       simkey [--socket PATH] button NAME show text=TEXT [code=gb18030|utf16be] [after=N]\n"
               "       simkey [--socket PATH] buttons NAME | button-clear NAME | display NAME | apdu NAME HEX\n"
               "       simkey [--socket PATH] confirm NAME [op=N] [text=TEXT] [code=gb18030|utf16be]\n"
               "       simkey new-key DIR [name=value ...]\n";
  return 2;
}

int Serve(const std::string& path) {
  // Block the stop signals before the host's threads start, then wait for one.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  simkey::Host host;
  host.Start(path);
  std::cout << "simkey: serving on " << path << std::endl;
  int sig = 0;
  sigwait(&stop, &sig);
  host.Stop();
  return 0;
}

int NewKey(const std::vector<std::string>& args) {
  auto state = simkey::KeyState::Open(args[0]);
  for (std::size_t i = 1; i < args.size(); ++i) {
    auto eq = args[i].find('=');
    if (eq == std::string::npos) throw simkey::Error("\"" + args[i] + "\" is not name=value");
    state->Apply(args[i].substr(0, eq), args[i].substr(eq + 1));
  }
  std::cout << state->dir() << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string socket;
  if (args.size() >= 2 && args[0] == "--socket") {
    socket = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return Usage();
  if (socket.empty())
    if (const char* env = std::getenv(simkey::wire::kSocketEnv)) socket = env;
  try {
    if (args[0] == "new-key") {
      if (args.size() < 2) return Usage();
      return NewKey({args.begin() + 1, args.end()});
    }
    if (socket.empty()) {
      std::cerr << "simkey: no socket (--socket PATH or " << simkey::wire::kSocketEnv << ")\n";
      return 2;
    }
    if (args[0] == "serve") return Serve(socket);
    std::string line;
    for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
    simkey::Control control(socket);
    for (const auto& l : control.Send(line)) std::cout << l << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "simkey: " << e.what() << "\n";
    return 1;
  }
}
