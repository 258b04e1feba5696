// The key engine: takes one command APDU (as the transport delivered it), takes the secure
// channel's envelope off when there is one, runs the command through the handler of its command
// family, logs it and returns the reply (data || SW1 SW2, enveloped again when it came enveloped).
//
// Command families: one class per family (card files, device information, random numbers, the
// secure channel; later PINs, key pairs, signing, display, buttons). Each registers handlers for
// its (CLA, INS) pairs with the Dispatcher; a handler may decline a command (return nullopt) so
// that the next family registered for the same pair gets it (E0 B4 serves key 27 in the channel
// family and key-pair slots elsewhere).
#ifndef SIMKEY_ENGINE_ENGINE_H
#define SIMKEY_ENGINE_ENGINE_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "apdu.h"
#include "faults.h"
#include "key_state.h"
#include "simkey/types.h"

namespace simkey {

// The secure channel as the key sees it.
struct ChannelState {
  bool up = false;
  std::uint8_t kid = 0;   // the key id the key accepts in envelopes
  std::uint8_t type = 0;  // 0: DES family, else AES
  Bytes key;              // session key S, 16 bytes
};

// What the key forgets when it loses power. Families that need more add members here.
struct KeySession {
  std::optional<std::uint16_t> current_file;  // the selected file (EF or DF)
  Bytes challenge;                            // the last GET CHALLENGE, single use
  ChannelState channel;
};

// Everything a handler may look at or change.
struct KeyContext {
  KeyState& state;
  KeySession& session;
  Faults& faults;
  bool enveloped;  // the command came through the secure channel
};

using Handler = std::function<std::optional<Reply>(KeyContext&, const Apdu&)>;

class Dispatcher {
 public:
  void Add(std::uint8_t cla, std::uint8_t ins, Handler handler);
  // 6700 for less than a header; 6E00 unknown class; 6D00 unknown instruction; 6A88 when every
  // handler of the pair declined.
  Reply Dispatch(KeyContext& k, const Bytes& command) const;

 private:
  std::map<std::uint16_t, std::vector<Handler>> handlers_;
  std::set<std::uint8_t> classes_;
};

class CommandFamily {
 public:
  virtual ~CommandFamily() = default;
  virtual void Register(Dispatcher& d) = 0;
};

// Every family of the key, in registration order (families.cpp).
std::vector<std::unique_ptr<CommandFamily>> MakeCommandFamilies();

using LogSink = std::function<void(LogEntry)>;

class KeyEngine {
 public:
  KeyEngine(KeyState& state, Faults& faults, LogSink log);
  // One command in, its whole reply out (data || SW, or the envelope || 90 00).
  Bytes Execute(const Bytes& command);
  KeySession& session() { return session_; }

 private:
  Bytes ExecuteEnvelope(const Bytes& envelope);
  Reply Run(const Bytes& command, bool enveloped);
  void Log(const Bytes& command, bool enveloped, const Reply& reply, std::string note = "");

  KeyState& state_;
  Faults& faults_;
  LogSink log_;
  KeySession session_;
  std::vector<std::unique_ptr<CommandFamily>> families_;
  Dispatcher dispatcher_;
};

}  // namespace simkey

#endif
