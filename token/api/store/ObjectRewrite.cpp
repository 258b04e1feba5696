// Rewriting a stored object from what the key holds, over one connection.
#include <openssl/crypto.h>

#include "KavroToken.h"
#include "KavroTokenStore.h"
#include "ObjectDirectory.h"
#include "frame/Secret.h"
#include "frame/TokenFrame.h"
#include "pin/PinVerify.h"

namespace kavrot {

std::uint32_t X_RewriteObject(std::uint32_t slot, std::uint32_t index,
                              const ObjectChange& change) noexcept {
  return TokenCall([&]() -> std::uint32_t {
    if (index < 1 || index > kEntries || !change) Fail(KAVROT_E_INVALID_ARGUMENT);
    CKeyCall call(slot);
    call.LoadConfig();
    _STOKEN_OBJECTS_HEADER header;
    X_ReadTokenHeader(call.Ins(), index, &header, &call.Config());
    const _STOKEN_OBJECT_ENTRY entry = header.entries[index - 1];
    if (entry.bType == 0) return KAVROT_E_DATA;  // deleted meanwhile
    if ((entry.bType & KAVROT_OBJECT_PRIVATE) && (slot & KAVROT_SLOT_SKIP_PIN_CHECK) == 0) {
      const std::uint32_t pinCheck =
          X_VerifyPin(call.Ins(), call.Config(), KAVROT_USER_USER, nullptr, 0);
      if (pinCheck != KAVROT_OK) return pinCheck;
    }
    CSecretBuffer current(entry.wLength);
    const std::uint32_t read = X_ReadObject(call.Ins(), index, current.data(), &header);
    if (read != KAVROT_OK) return read;
    std::vector<unsigned char> next;
    std::uint32_t nextType = entry.bType;
    // The new form may hold secret values too: wiped on every way out.
    struct Wipe {
      std::vector<unsigned char>& bytes;
      ~Wipe() {
        if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
      }
    } wipe{next};
    change(current.data(), entry.wLength, entry.bType, next, nextType);
    if (nextType == 0 || nextType > 0xFF) Fail(KAVROT_E_INVALID_ARGUMENT);
    if (next.empty() || next.size() > kMaxObjectLength) Fail(KAVROT_E_NO_ROOM);
    return X_UpdateObject(call.Ins(), call.Config(), header, nextType, index, next.data(),
                          static_cast<std::uint32_t>(next.size()));
  });
}

}  // namespace kavrot
