#include "engine.h"

#include <algorithm>

#include "secure_channel.h"

namespace simkey {

void Dispatcher::Add(std::uint8_t cla, std::uint8_t ins, Handler handler) {
  handlers_[static_cast<std::uint16_t>(cla << 8 | ins)].push_back(std::move(handler));
  classes_.insert(cla);
}

Reply Dispatcher::Dispatch(KeyContext& k, const Bytes& command) const {
  if (command.size() < 4) return Reply::Status(sw::kWrongLength);
  auto it = handlers_.find(static_cast<std::uint16_t>(command[0] << 8 | command[1]));
  if (it == handlers_.end())
    return Reply::Status(classes_.count(command[0]) ? sw::kInsNotSupported : sw::kClaNotSupported);
  Apdu apdu(command);
  for (const auto& handler : it->second)
    if (auto reply = handler(k, apdu)) return *reply;
  return Reply::Status(sw::kReferenceNotFound);
}

KeyEngine::KeyEngine(KeyState& state, Faults& faults, LogSink log)
    : state_(state), faults_(faults), log_(std::move(log)), families_(MakeCommandFamilies()) {
  for (auto& family : families_) family->Register(dispatcher_);
}

void KeyEngine::Log(const Bytes& command, bool enveloped, const Reply& reply, std::string note) {
  if (!log_) return;
  LogEntry e;
  e.enveloped = enveloped;
  e.command = command;
  e.reply = reply.data;
  e.sw = reply.sw;
  e.note = std::move(note);
  log_(std::move(e));
}

Reply KeyEngine::Run(const Bytes& command, bool enveloped) {
  auto forced = faults_.Take("status", [&](const Fault& f) {
    Bytes prefix = f.HexParam("match");
    return command.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), command.begin());
  });
  if (forced) return Reply::Status(forced->Sw("sw", sw::kWrongData));
  KeyContext k{state_, session_, faults_, enveloped};
  return dispatcher_.Dispatch(k, command);
}

Bytes KeyEngine::Execute(const Bytes& command) {
  if (command.size() >= 2 && command[0] == channel::kCla && command[1] == channel::kInsEnvelope)
    return ExecuteEnvelope(command);
  Reply reply = Run(command, false);
  Log(command, false, reply);
  return reply.Encode();
}

Bytes KeyEngine::ExecuteEnvelope(const Bytes& envelope) {
  channel::Opened opened = channel::Open(session_.channel, envelope);
  if (!opened.command) {
    Reply refused = Reply::Status(opened.status);
    Log(Bytes(envelope.begin(), envelope.begin() + std::min<std::size_t>(envelope.size(), 7)),
        false, refused, "envelope refused: " + opened.why);
    return refused.Encode();
  }
  if (auto f = faults_.Take("envelope-status")) {
    Reply refused = Reply::Status(f->Sw("sw", sw::kSecureMessagingWrong));
    Log(*opened.command, true, refused, "fault envelope-status");
    return refused.Encode();
  }
  Reply reply = opened.command->size() >= 2 && (*opened.command)[0] == channel::kCla &&
                        ((*opened.command)[1] == channel::kInsEnvelope ||
                         (*opened.command)[1] == channel::kInsSessionKey)
                    ? Reply::Status(sw::kConditionsNotSatisfied)  // no channel inside the channel
                    : Run(*opened.command, true);
  Log(*opened.command, true, reply);
  Bytes sealed = channel::Seal(session_.channel, reply.Encode());
  if (auto f = faults_.Take("envelope-short"))
    sealed.resize(std::min<std::size_t>(sealed.size(), static_cast<std::size_t>(f->Int("length", 12))));
  PutBe16(sealed, sw::kOk);
  return sealed;
}

}  // namespace simkey
