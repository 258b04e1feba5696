// A stored object reached through a handle: its record read and checked against the handle (the
// same object, by its stamp), and rewritten from what the key holds, over one connection.
#include <openssl/crypto.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "KavroToken.h"
#include "KavroTokenStore.h"
#include "ObjectDirectory.h"
#include "frame/Secret.h"
#include "frame/TokenFrame.h"
#include "pin/PinVerify.h"

namespace kavrot {

namespace {

// The directory up to entry n as the key holds it, for a call that only reads: false for a blank
// directory, which holds no object (the first call that writes formats it).
bool ReadDirectoryAsItIs(CKeyCall& call, std::uint32_t n, _STOKEN_OBJECTS_HEADER& header) {
  std::memset(&header, 0, sizeof(header));
  const std::uint32_t read = call.Ins().Kavro_ReadBin(
      kDirectoryFile, 0, DirectoryPrefix(n), reinterpret_cast<unsigned char*>(&header));
  if (read != 0) Fail(read);
  if (header.wMagic == kMagic4K27) header.bLayout = kLayout4K27;
  return header.wMagic == kMagic || header.wMagic == kMagic4K27;
}

}  // namespace

std::uint32_t X_ReadHandleObject(CKeyCall& call, std::uint32_t slotArgument, std::uint32_t n,
                                 std::uint32_t generation, _STOKEN_OBJECTS_HEADER& header,
                                 std::unique_ptr<CSecretBuffer>& record, bool readOnly) {
  bool pinChecked = (slotArgument & KAVROT_SLOT_SKIP_PIN_CHECK) != 0;
  // The directory and the entry's chain of one state of the store (X_ReadWhole).
  const std::uint32_t read = X_ReadWhole(call.Ins(), [&](std::uint32_t& files) -> std::uint32_t {
    record.reset();
    if (!readOnly) {
      X_ReadTokenHeader(call.Ins(), n, &header, &call.Config());
    } else if (!ReadDirectoryAsItIs(call, n, header)) {
      EntrySeenFree(call.Slot(), n);
      return KAVROT_E_DATA;
    }
    const _STOKEN_OBJECT_ENTRY& entry = header.entries[n - 1];
    if (entry.bType == 0) {
      EntrySeenFree(call.Slot(), n);
      return KAVROT_E_DATA;  // deleted meanwhile
    }
    if ((entry.bType & KAVROT_OBJECT_PRIVATE) && !pinChecked) {
      const std::uint32_t pinCheck =
          X_VerifyPin(call.Ins(), call.Config(), KAVROT_USER_USER, nullptr, 0);
      if (pinCheck != KAVROT_OK) return PrivateAccessFailure(pinCheck);
      pinChecked = true;
    }
    files |= AreaBit(entry.bType);
    record.reset(new CSecretBuffer(entry.wLength));
    return X_ReadObject(call.Ins(), n, record->data(), &header);
  });
  if (read != KAVROT_OK) return read;
  const _STOKEN_OBJECT_ENTRY entry = header.entries[n - 1];
  const EntryFound found = EntrySeen(call.Slot(), n, entry.bType, record->data(), entry.wLength);
  // Another object than the handle's took the entry.
  if (!EntryOfHandle(call.Slot(), n, generation)) return KAVROT_E_DATA;
  // The handle's object, changed by another process: read again under the same handle.
  if (found == EntryFound::kChanged)
    ChangedObjectRead(call.Slot(), n, entry.bType, record->data(), entry.wLength);
  return KAVROT_OK;
}

std::uint32_t X_RewriteObject(std::uint32_t slot, std::uint32_t index, std::uint32_t generation,
                              const ObjectChange& change) noexcept {
  return TokenCall([&]() -> std::uint32_t {
    if (index < 1 || index > kEntries || !change) Fail(KAVROT_E_INVALID_ARGUMENT);
    const std::lock_guard<std::recursive_mutex> store(StoreMutex(slot));
    // Begun again, the change is made to the object as the key holds it then.
    return X_StoreWork(slot, [&](CKeyCall& call, bool) -> std::uint32_t {
      call.LoadConfig();
      _STOKEN_OBJECTS_HEADER header;
      std::unique_ptr<CSecretBuffer> current;
      const std::uint32_t known =
          X_ReadHandleObject(call, slot, index, generation, header, current, false);
      if (known != KAVROT_OK) return known;
      const _STOKEN_OBJECT_ENTRY entry = header.entries[index - 1];
      std::vector<unsigned char> next;
      std::uint32_t nextType = entry.bType;
      // The new form may hold secret values too: wiped on every way out.
      struct Wipe {
        std::vector<unsigned char>& bytes;
        ~Wipe() {
          if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
        }
      } wipe{next};
      change(current->data(), entry.wLength, entry.bType, next, nextType);
      if (nextType == 0 || nextType > 0xFF) Fail(KAVROT_E_INVALID_ARGUMENT);
      if (next.empty() || next.size() > kMaxObjectLength) Fail(KAVROT_E_NO_ROOM);
      const std::uint32_t written =
          X_UpdateObject(call.Ins(), call.Config(), header, nextType, index, next.data(),
                         static_cast<std::uint32_t>(next.size()));
      // The handle's object, changed: it keeps its handle.
      if (written == KAVROT_OK)
        EntryRewritten(call.Slot(), index, nextType, next.data(),
                       static_cast<std::uint32_t>(next.size()));
      return written;
    });
  });
}

std::uint32_t X_CheckObject(std::uint32_t slot, std::uint32_t index,
                            std::uint32_t generation) noexcept {
  return TokenCall([&]() -> std::uint32_t {
    if (index < 1 || index > kEntries) Fail(KAVROT_E_INVALID_ARGUMENT);
    const std::lock_guard<std::recursive_mutex> store(StoreMutex(slot));
    // Only read: the directory and the entry's chain, without the device record (a blank
    // directory holds no object; nothing is formatted).
    CKeyCall call(slot);
    _STOKEN_OBJECTS_HEADER header;
    std::unique_ptr<CSecretBuffer> current;
    return X_ReadHandleObject(call, slot, index, generation, header, current, true);
  });
}

}  // namespace kavrot
