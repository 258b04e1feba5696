// Which key an export works on. The daemon gives every key a new arrival number each time it is
// plugged in; an export that checked a key's serial binds its key work to that key's arrival, so
// that a key plugged into the slot since (the checked one pulled out meanwhile) is never acted
// on: every key connection of the calling thread on that slot (token API, object API, PKCS#11
// library, and the PIN checks of the PIN pad daemon and of this process's PIN pad) fails as the
// lost connection (0x8010002E) before anything reaches the other key.
#ifndef RNB_BANKPLUGIN_KEYOFCALL_H
#define RNB_BANKPLUGIN_KEYOFCALL_H

#include <cstdint>

namespace BankApi {

// The arrival number of the key in a slot now (0: none), told by the daemon without a key
// command; false when the daemon does not answer.
bool AskKeyArrival(std::uint32_t slot, std::uint64_t* arrival);
// The same, 0 when there is none or the daemon does not say.
std::uint64_t KeyArrivalNow(std::uint32_t slot);

// For its life, binds the calling thread's key work on a slot to one arrival of its key
// (KAVROT_PARAM_BIND_ARRIVAL; bindings nest, an outer one holds). Arrival 0 binds nothing.
class CBoundKey {
 public:
  CBoundKey(std::uint32_t slot, std::uint64_t arrival);
  ~CBoundKey();
  CBoundKey(const CBoundKey&) = delete;
  CBoundKey& operator=(const CBoundKey&) = delete;

  // Whether the thread's work on the slot is bound to an arrival (the one given, or an outer
  // binding's): false for arrival 0, or when the token library refuses.
  bool Holds() const noexcept { return m_bound; }
  // The arrival a CBoundKey of the calling thread binds its work on a slot to; 0 when none does.
  static std::uint64_t Of(std::uint32_t slot);

 private:
  std::uint32_t m_slot;
  bool m_bound = false;
  std::uint64_t m_previous = 0;
};

// This process's PIN pad dialog (the PIN pad library's, whose callbacks run on its GUI thread)
// for one arrival of the key in a slot: the calling thread's (CBoundKey::Of), else the key there
// now. For its life the calling thread is bound to that arrival too, and the callbacks below
// check or set the PIN on that key alone: one plugged into the slot since is refused as the lost
// connection, before anything reaches it.
class CDialogKey {
 public:
  explicit CDialogKey(std::uint32_t slot);
  ~CDialogKey();
  CDialogKey(const CDialogKey&) = delete;
  CDialogKey& operator=(const CDialogKey&) = delete;

 private:
  std::uint32_t m_slot;
  std::uint64_t m_arrival;
  CBoundKey m_bound;
};

// The PIN pad's callbacks of a CDialogKey's dialog (the object API's P11_TOKEN_Login and
// P11_TOKEN_SetPIN on the dialog's key): 0x8010002E when no dialog of this process is open for
// the slot, or open ones are for different keys.
std::uint32_t DialogKeyLogin(std::uint32_t slot, std::uint32_t userType, unsigned char* pin,
                             std::uint32_t pinLength);
std::uint32_t DialogKeySetPin(std::uint32_t slot, std::uint32_t userType, unsigned char* oldPin,
                              std::uint32_t oldLength, unsigned char* newPin,
                              std::uint32_t newLength);

}  // namespace BankApi

#endif
