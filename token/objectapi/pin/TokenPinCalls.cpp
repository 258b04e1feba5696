// Key initialisation, the cache drop, PINs and logout.
#include <cstring>
#include <mutex>

#include "KavroToken.h"
#include "KavroTokenStore.h"
#include "P11ObjectList.h"
#include "P11Token.h"
#include "TokenApiCalls.h"
#include "frame/ObjectFrame.h"

using Kavro::g_p11ObjectList;
using p11t::ObjectCall;

namespace {

// Numbers reach the token API as their low 32 bits; P11_TOKEN_Login and P11_TOKEN_SetPIN are
// also called through the PIN pad's callback type, whose numbers are 32 bits wide.
std::uint32_t Low(std::uint64_t v) { return static_cast<std::uint32_t>(v); }

}  // namespace

uint32_t P11_TOKEN_InitToken(uint64_t slot, struct _S_DEV_INITINFO* info) {
  return ObjectCall({"P11_TOKEN_InitToken"}, [&]() -> std::uint32_t {
    std::uint32_t result = KAVROT_OK;
    {
      // The key's store is emptied: under its lock, as every deletion of the process, so that no
      // load takes in an object of the store as it was.
      std::lock_guard<std::recursive_mutex> store(kavrot::StoreMutex(Low(slot)));
      result = Kavro::TokenApi::InitToken(Low(slot), info);
      // A key initialised without its new PIN is emptied as well.
      if (result != KAVROT_OK && result != KAVROT_E_INITIALISED_NO_PIN) return result;
      g_p11ObjectList.Forget(slot);
    }
    _KAVRO_EVENT_INFO event;
    std::memset(&event, 0, sizeof(event));
    event.EventType = P11T_EVENT_KEY_INITIALISED;
    event.SlotID = Low(slot);
    P11_TOKEN_AppendEvent(&event);
    return result;
  });
}

uint32_t P11_TOKEN_CleanCache(uint64_t slot, uint32_t kinds) {
  return ObjectCall({"P11_TOKEN_CleanCache"}, [&]() -> std::uint32_t {
    g_p11ObjectList.CleanCache(slot, kinds);
    return P11T_OK;
  });
}

uint32_t P11_TOKEN_InitPIN(uint64_t slot, unsigned char* pin, uint64_t len) {
  return ObjectCall({"P11_TOKEN_InitPIN"}, [&] {
    return Kavro::TokenApi::ReloadPin(Low(slot), nullptr, 0, pin, Low(len));
  });
}

uint32_t P11_TOKEN_SetPIN(uint64_t slot, uint64_t userType, unsigned char* oldPin,
                          uint64_t oldLen, unsigned char* newPin, uint64_t newLen) {
  return ObjectCall({"P11_TOKEN_SetPIN"}, [&] {
    return Kavro::TokenApi::ChangePin(Low(slot), Low(userType), oldPin, Low(oldLen), newPin,
                                      Low(newLen));
  });
}

uint32_t P11_TOKEN_Login(uint64_t slot, uint64_t userType, unsigned char* pin, uint64_t len) {
  return ObjectCall({"P11_TOKEN_Login"}, [&] {
    // The login belongs to the key in the slot now: verified on that key, dropped with it.
    const devcmd::CArrivalBinding binding(Low(slot), g_p11ObjectList.CheckKey(slot));
    const std::uint32_t result = Kavro::TokenApi::Login(Low(slot), Low(userType), pin, Low(len));
    // The user's login lasts for this process's searches until its logout.
    if (result == KAVROT_OK && (Low(userType) & 0xFFFF) == KAVROT_USER_USER)
      g_p11ObjectList.SetLoggedIn(slot, true);
    return result;
  });
}

uint32_t P11_TOKEN_LogOut(uint64_t slot) {
  return ObjectCall({"P11_TOKEN_LogOut"}, [&] {
    // The private objects go; the public ones stay cached and loaded, so that a call on one of
    // them beside the logout answers as it would alone.
    const auto dropPrivate = [slot] {
      std::lock_guard<std::recursive_mutex> lock(g_p11ObjectList.Mutex());
      g_p11ObjectList.SetLoggedIn(slot, false);
      g_p11ObjectList.DropKinds(slot, P11T_KIND_PRIVATE);
    };
    dropPrivate();
    const uint32_t result = KavroT_Logout(Low(slot), 0);
    // A search that began after the first drop may have read the private objects before the
    // key forgot the PIN: they go again now that it has (a search still reading is discarded).
    dropPrivate();
    return result;
  });
}
