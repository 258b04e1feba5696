// The daemon's control loop and registry running inside the test process, with keys that stand
// in for the command proxy: key arrival and removal messages sent from this process are the
// daemon's own, as the hot-plug thread's are.
#ifndef RNB_TESTS_MONITOR_INPROCESS_DAEMON_H
#define RNB_TESTS_MONITOR_INPROCESS_DAEMON_H

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/ControlServer.h"
#include "control_client.h"
#include "registry/CDevStorage.h"
#include "registry/CEventStorage.h"
#include "usage_log.h"

namespace rnbtest {

// What the stand-in keys saw, shared by all of them.
struct FakeKeyLog {
  struct Command {
    std::string device;
    Bytes bytes;
    KeyPeer peer;
  };
  std::mutex lock;
  std::vector<std::string> opened;
  std::vector<std::string> destroyed;
  std::vector<Command> commands;
  std::vector<std::uint32_t> homePageSlots;

  std::size_t CommandCount() {
    std::lock_guard<std::mutex> guard(lock);
    return commands.size();
  }
  std::size_t DestroyedCount() {
    std::lock_guard<std::mutex> guard(lock);
    return destroyed.size();
  }
};

// Device session code for a key that cannot be opened.
constexpr std::uint32_t kCannotOpen = 0x8010002Eu;

// The shell number a stand-in key reports: "SN" and the device name, cut or padded to 16.
inline std::string ShellOf(const std::string& device) {
  std::string shell = "SN" + device;
  shell.resize(KAVRO_SHELL_NUMBER_SIZE, '0');
  return shell;
}

// A key behind the proxy interface: devices named "bad..." cannot be opened; every command is
// answered with its own first bytes and 90 00.
class FakeKey : public IKeyCommandProxy {
 public:
  explicit FakeKey(FakeKeyLog& log) : m_log(log) {}

  std::uint32_t PrepareDevice(const char* devName, char shellNum[KAVRO_SHELL_NUMBER_SIZE],
                              std::uint8_t* flag) override {
    m_device = devName;
    if (m_device.rfind("bad", 0) == 0) return kCannotOpen;
    const std::string shell = ShellOf(m_device);
    std::memcpy(shellNum, shell.data(), KAVRO_SHELL_NUMBER_SIZE);
    *flag = 1;
    std::lock_guard<std::mutex> guard(m_log.lock);
    m_log.opened.push_back(m_device);
    return 0;
  }
  std::uint32_t Transmit(const std::uint8_t* command, std::uint32_t length, std::uint8_t* reply,
                         std::uint32_t* replyLen, const KeyPeer& peer) override {
    {
      std::lock_guard<std::mutex> guard(m_log.lock);
      m_log.commands.push_back({m_device, Bytes(command, command + length), peer});
    }
    const std::uint32_t n = std::min(length, *replyLen - 2);
    std::memcpy(reply, command, n);
    reply[n] = 0x90;
    reply[n + 1] = 0x00;
    *replyLen = n + 2;
    return 0;
  }
  void Destroy() override {
    if (m_destroyed) return;
    m_destroyed = true;
    std::lock_guard<std::mutex> guard(m_log.lock);
    m_log.destroyed.push_back(m_device);
  }

 private:
  FakeKeyLog& m_log;
  std::string m_device;
  bool m_destroyed = false;
};

class RecordingHomePage : public IHomePageRequest {
 public:
  explicit RecordingHomePage(FakeKeyLog& log) : m_log(log) {}
  void OpenWeb(std::uint32_t slot) override {
    std::lock_guard<std::mutex> guard(m_log.lock);
    m_log.homePageSlots.push_back(slot);
  }

 private:
  FakeKeyLog& m_log;
};

// Empties the usage log and the daemon's trace.
inline void ClearLogs() {
  for (const char* name : {KavroPaths::kUsageLogFile1, KavroPaths::kUsageLogFile2}) {
    ::unlink((std::string(KavroPaths::kUsageLogDir) + "/" + name).c_str());
  }
  ::unlink(KavroPaths::kDaemonTraceFile);
}

inline std::string KeySocketPath(std::uint32_t slot) {
  char path[108];
  std::snprintf(path, sizeof(path), KavroPaths::kKeySocketFormat, static_cast<int>(slot));
  return path;
}

class InProcessDaemon {
 public:
  // Keys behind the given proxies; stand-in keys (FakeKey) by default.
  explicit InProcessDaemon(KeyCommandProxyFactory openKey = nullptr)
      : m_server(m_devices, m_events), m_homePage(log) {
    if (!openKey) openKey = [this] { return std::make_unique<FakeKey>(log); };
    m_devices.SetProxyFactory(std::move(openKey));
    m_server.SetHomePageRequest(&m_homePage);
  }
  ~InProcessDaemon() { Stop(); }

  // In place of the recording stand-in, before Start (it must outlive the daemon).
  void SetHomePageRequest(IHomePageRequest* request) { m_server.SetHomePageRequest(request); }

  bool Start() {
    if (m_server.CreateListener() != 0) return false;
    m_loop = std::thread([this] { m_server.Run(); });
    return true;
  }
  void Stop() {
    if (!m_loop.joinable()) return;
    m_server.Stop();
    m_loop.join();
  }
  // Safe from any thread (the hot-plug thread uses it too).
  bool IsExistDev(const std::string& name) const { return m_devices.IsExistDev(name.c_str()); }

  FakeKeyLog log;

 private:
  CDevStorage m_devices;
  CEventStorage m_events;
  CControlServer m_server;
  RecordingHomePage m_homePage;
  std::thread m_loop;
};

}  // namespace rnbtest

#endif
