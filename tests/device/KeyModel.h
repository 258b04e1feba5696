// A small model of a key's card-file and device-information commands, as the daemon passes them
// through: enough state for the command layer's unit tests (the full simulated key lives in
// tests/simkey).
#ifndef RNB_TESTS_DEVICE_KEY_MODEL_H
#define RNB_TESTS_DEVICE_KEY_MODEL_H

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "FakeDaemon.h"

namespace rnbtest {

class KeyModel {
 public:
  KeyModel();

  // Answers one command; the FakeDaemon handler of a key slot.
  Answer Handle(const Bytes& command);
  FakeDaemon::Handler AsHandler() {
    return [this](const Bytes& c) { return Handle(c); };
  }

  // State, changed by tests before the commands run.
  std::map<std::uint16_t, Bytes> files;
  std::set<std::uint16_t> unreadable;   // selectable, READ BINARY answers 6982
  Bytes deviceInfo;                     // reply data of F0 F6 (92 bytes)
  std::uint16_t deviceInfoStatus = 0x9000;
  Bytes userPinInfo{0x00, 0x06, 0x05, 0x00};
  Bytes soPinInfo{0x00, 0x0A, 0x0A, 0x00};
  // Consulted first: an answer replaces the model's.
  std::function<bool(const Bytes& command, Answer* answer)> intercept;

  std::uint16_t selected = 0;
  unsigned int challenges = 0;  // GET CHALLENGE commands answered

  // A device information block with these identity strings (16 characters each, blank-padded).
  static Bytes DeviceInfo(const std::string& serial, const std::string& chip,
                          const std::string& shell);

 private:
  static Answer Status(std::uint16_t sw, const Bytes& data = {});
  std::mutex m_mutex;
};

}  // namespace rnbtest

#endif
