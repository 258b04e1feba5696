// zizewatch-ctl: a small client of a running ZizeWatch, for the main job and for trying the
// daemon by hand (test equipment, never installed).
//   zizewatch-ctl slots                         the registered slot ids, one a line
//   zizewatch-ctl wait-slots N [timeout-ms]     waits until N keys are registered; prints them
//   zizewatch-ctl send SLOT HEX                 one command on the key's socket; prints the reply
//   zizewatch-ctl usage-log                     the usage log's records, decoded
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "KavroPaths.h"
#include "KavroProtocol.h"
#include "usage_log.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

int Usage() {
  std::cerr << "usage: zizewatch-ctl slots | wait-slots N [timeout-ms] | send SLOT HEX | usage-log\n";
  return 2;
}

// One request and one reply (a single read, as the daemon writes each reply at once).
bool Exchange(const std::string& path, const Bytes& request, Bytes* reply, int timeoutMs = 10000) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(request.size());
  if (ok) {
    pollfd p{fd, POLLIN, 0};
    std::uint8_t buffer[4096];
    ssize_t n = ::poll(&p, 1, timeoutMs) > 0 ? ::read(fd, buffer, sizeof(buffer)) : -1;
    ok = n > 0;
    if (ok) reply->assign(buffer, buffer + n);
  }
  ::close(fd);
  return ok;
}

bool Slots(std::vector<std::uint32_t>* slots) {
  Bytes reply;
  if (!Exchange(KavroPaths::kControlSocket, {KAVRO_MSG_DEVICE_ENUM, 0x00, 0x02, 0xFF, 0xFF},
                &reply) ||
      reply.size() < 5) {
    return false;
  }
  slots->clear();
  // Type, length, slot ids in host order, 90 00.
  for (std::size_t at = 3; at + 4 <= reply.size() - 2; at += 4) {
    std::uint32_t slot;
    std::memcpy(&slot, &reply[at], 4);
    slots->push_back(slot);
  }
  return true;
}

bool ParseHex(const std::string& text, Bytes* out) {
  std::string digits;
  for (char c : text)
    if (c != ' ' && c != ':') digits += c;
  if (digits.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    char* end = nullptr;
    const std::string pair = digits.substr(i, 2);
    const long v = std::strtol(pair.c_str(), &end, 16);
    if (*end != '\0') return false;
    out->push_back(static_cast<std::uint8_t>(v));
  }
  return true;
}

int UsageLog() {
  const std::vector<std::string> records = rnbtest::UsageRecords();
  for (std::string record : records) {
    while (!record.empty() && (record.back() == '\n' || record.back() == '\r')) record.pop_back();
    std::cout << record << "\n";
  }
  return records.empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  if (command == "slots" || command == "wait-slots") {
    const std::size_t want = command == "wait-slots" && argc >= 3 ? std::stoul(argv[2]) : 0;
    const int timeoutMs = argc >= 4 ? std::stoi(argv[3]) : 20000;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::vector<std::uint32_t> slots;
    for (;;) {
      const bool ok = Slots(&slots);
      if (ok && (command == "slots" || slots.size() >= want)) break;
      if (command == "slots" || std::chrono::steady_clock::now() > deadline) {
        std::cerr << "zizewatch-ctl: " << (ok ? "not enough keys registered" : "no daemon")
                  << "\n";
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (std::uint32_t slot : slots) std::cout << slot << "\n";
    return 0;
  }
  if (command == "send" && argc == 4) {
    Bytes request;
    if (!ParseHex(argv[3], &request) || request.empty()) return Usage();
    char path[128];
    std::snprintf(path, sizeof(path), KavroPaths::kKeySocketFormat, std::atoi(argv[2]));
    Bytes reply;
    if (!Exchange(path, request, &reply)) {
      std::cerr << "zizewatch-ctl: no reply on " << path << "\n";
      return 1;
    }
    for (std::uint8_t b : reply) std::printf("%02X", b);
    std::printf("\n");
    return 0;
  }
  if (command == "usage-log") return UsageLog();
  return Usage();
}
