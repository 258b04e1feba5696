// A command family of the tests' own (class 99), on the key's shared session state: what a
// family keeps until power-off, a command that waits for the button, and a failing handler.
//   99 01 00 00  marks the session: its own session state 7, user verified, SO key 1 verified,
//                a member of the family set
//   99 02 00 00  what is marked: own state, user verified, SO keys verified, family member,
//                challenge length, a file selected, a confirmation pending (7 bytes)
//   99 03 00 00  asks for the button; the effect counts confirmations and answers 9000, or 63C2
//                for a wrong PIN (the typed PIN, if any, is kept as the reply of 99 07)
//   99 04 00 00  throws
//   99 05 00 00  the button poll; 99 06 00 00 ends a confirmation (both pass while pending)
//   99 07 00 00  confirmations so far (1 byte) and the PIN typed at the last one
//   99 08 CC 00 Lc UTF-8  shows the text for operation 204 (CC 00 GB18030, 01 UTF-16BE) and
//                asks for the button
#ifndef SIMKEY_TESTS_TEST_FAMILY_H
#define SIMKEY_TESTS_TEST_FAMILY_H

#include <stdexcept>

#include "engine.h"

namespace simkey::test {

class TestFamily : public CommandFamily {
 public:
  struct Marker {
    std::uint8_t value = 0;
  };

  void Register(Dispatcher& d) override {
    d.Add(0x99, 0x01, [this](KeyContext& k, const Apdu&) -> std::optional<Reply> {
      k.session.Of<Marker>().value = 7;
      k.session.user_verified = true;
      k.session.admin_verified.insert(1);
      member_ = 1;
      return Reply::Ok();
    });
    d.Add(0x99, 0x02, [this](KeyContext& k, const Apdu&) -> std::optional<Reply> {
      const KeySession& s = k.session;
      return Reply::Ok({k.session.Of<Marker>().value, s.user_verified,
                        static_cast<std::uint8_t>(s.admin_verified.size()), member_,
                        static_cast<std::uint8_t>(s.challenge.size()), s.current_file.has_value(),
                        s.pending.has_value()});
    });
    d.Add(0x99, 0x03, [this](KeyContext& k, const Apdu&) -> std::optional<Reply> {
      return AskButton(k, Confirmation{4, [this](KeyContext&, const ButtonPress& press) {
                                         ++confirmed_;
                                         typed_ = press.pin.value_or("");
                                         return Reply::Status(press.kind == ButtonPress::Kind::WrongPin
                                                                  ? 0x63C2
                                                                  : sw::kOk);
                                       }});
    });
    d.Add(0x99, 0x04, [](KeyContext&, const Apdu&) -> std::optional<Reply> {
      throw std::runtime_error("the test family fails");
    });
    d.Add(0x99, 0x05, [](KeyContext& k, const Apdu&) -> std::optional<Reply> {
      return AnswerButtonPoll(k);
    });
    d.Add(0x99, 0x06, [](KeyContext& k, const Apdu&) -> std::optional<Reply> {
      EndConfirmation(k);
      return Reply::Ok();
    });
    d.Add(0x99, 0x07, [this](KeyContext&, const Apdu&) -> std::optional<Reply> {
      Bytes out{confirmed_};
      out.insert(out.end(), typed_.begin(), typed_.end());
      return Reply::Ok(out);
    });
    d.Add(0x99, 0x08, [](KeyContext& k, const Apdu& a) -> std::optional<Reply> {
      auto text = a.ShortData();
      if (!text) return Reply::Status(sw::kWrongLength);
      CellCode code = a.p1() ? CellCode::Utf16be : CellCode::Gb18030;
      k.session.display.Show(204, display::CellsFromText(std::string(text->begin(), text->end()), code), code);
      return AskButton(k, Confirmation{204, [](KeyContext&, const ButtonPress&) { return Reply::Ok(); }});
    });
    d.PassWhilePending({0x99, 0x05});
    d.PassWhilePending({0x99, 0x06});
  }
  void PowerOff() override { member_ = 0; }

 private:
  std::uint8_t member_ = 0;
  std::uint8_t confirmed_ = 0;
  std::string typed_;
};

}  // namespace simkey::test

#endif
