/*
 * Client of the key host's control socket. The constructor connects to a Unix stream socket,
 * retrying every 20 ms until the wait runs out, and opens the conversation with a Control hello
 * frame. Each command method formats one text line and passes it through Send. It then turns the
 * reply lines into key infos, log entries, a display view or bytes. Send is the only place that
 * reads replies: a reply starting with "error" becomes an exception, and otherwise its first line
 * is dropped and the rest are returned.
 */
#include "simkey/control.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>

#include "wire.h"

namespace simkey {

Control::Control(const std::string& socket_path, int wait_ms) {
  sockaddr_un addr{};
  // sun_path also needs room for the terminating zero, so a path of sizeof sun_path bytes or more
  // is refused before strcpy copies it.
  if (socket_path.empty() || socket_path.size() >= sizeof addr.sun_path)
    throw Error("bad socket path \"" + socket_path + "\"");
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, socket_path.c_str());
  // A wait_ms of zero or less still makes exactly one connect attempt before throwing, because the
  // deadline check comes after the attempt.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    // A fresh socket is made for each try; a socket whose connect failed is closed, not reused.
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw Error("socket failed");
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    ::close(fd_);
    fd_ = -1;
    if (std::chrono::steady_clock::now() >= deadline)
      throw Error("no key host listens on " + socket_path);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  wire::Hello hello{static_cast<std::uint8_t>(wire::Role::Control), wire::kVersion,
                    static_cast<std::uint32_t>(::getpid())};
  // The hello must be the first frame: the host picks how to serve the connection by its role and
  // drops the connection if the version differs.
  if (!wire::SendFrame(fd_, &hello, sizeof hello)) {
    ::close(fd_);
    throw Error("key host hung up");
  }
}

Control::~Control() {
  if (fd_ >= 0) ::close(fd_);
}

std::vector<std::string> Control::Send(const std::string& line) {
  std::vector<std::uint8_t> frame;
  if (!wire::SendFrame(fd_, line.data(), line.size()) || !wire::RecvFrame(fd_, frame))
    throw Error("key host hung up");
  std::string reply(frame.begin(), frame.end());
  // For "error no key" this throws "no key", the text after the six-character "error " prefix; a
  // bare "error" throws "failed".
  if (reply.rfind("error", 0) == 0) throw Error(reply.size() > 6 ? reply.substr(6) : "failed");
  std::vector<std::string> lines;
  std::istringstream in(reply);
  std::string l;
  std::getline(in, l);  // "ok"
  while (std::getline(in, l)) lines.push_back(l);
  return lines;
}

KeyInfo Control::Plug(const PlugSpec& spec) {
  auto lines = Send("plug " + spec.Format());
  // A successful plug replies with one line, the placed key's formatted info.
  if (lines.empty()) throw Error("plug: no key in the reply");
  return KeyInfo::Parse(lines[0]);
}

void Control::Unplug(const std::string& name) { Send("unplug " + name); }

std::vector<KeyInfo> Control::List() {
  std::vector<KeyInfo> keys;
  for (const auto& l : Send("list")) keys.push_back(KeyInfo::Parse(l));
  return keys;
}

std::vector<LogEntry> Control::Log(const std::string& name) {
  std::vector<LogEntry> entries;
  for (const auto& l : Send("log " + name)) entries.push_back(LogEntry::Parse(l));
  return entries;
}

void Control::ClearLog(const std::string& name) { Send("log-clear " + name); }
void Control::ArmFault(const std::string& name, const std::string& spec) { Send("fault " + name + " " + spec); }
std::vector<std::string> Control::Faults(const std::string& name) { return Send("faults " + name); }
void Control::ClearFaults(const std::string& name) { Send("fault-clear " + name); }
void Control::ArmButton(const std::string& name, const std::string& spec) { Send("button " + name + " " + spec); }
std::vector<std::string> Control::Buttons(const std::string& name) { return Send("buttons " + name); }
void Control::ClearButtons(const std::string& name) { Send("button-clear " + name); }

DisplayView Control::Display(const std::string& name) {
  std::string text;
  // The reply lines are joined back with newlines so DisplayView::Parse gets the text the host
  // formatted.
  for (const auto& l : Send("display " + name)) text += l + "\n";
  return DisplayView::Parse(text);
}

Bytes Control::Confirm(const std::string& name, const std::string& spec) {
  auto lines = Send("confirm " + name + " " + spec);
  // An empty reply gives empty bytes here, where Apdu throws instead.
  return lines.empty() ? Bytes{} : FromHex(lines[0]);
}

Bytes Control::Apdu(const std::string& name, const Bytes& command) {
  auto lines = Send("apdu " + name + " " + Hex(command));
  if (lines.empty()) throw Error("apdu: no reply");
  return FromHex(lines[0]);
}

}  // namespace simkey
