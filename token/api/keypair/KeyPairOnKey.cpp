// The key-pair work of the slot accounting that reaches the key: the call's arrival, whether a
// slot holds a key pair, and the deletion of key pairs (KeyPairSlots.h).
#include <cstring>

#include "KavroToken.h"
#include "KeyPairSlots.h"
#include "devcmd/DeviceParam.h"
#include "devcmd/KavroSocketIns.h"
#include "devcmd/KeyPairInfo.h"
#include "devcmd/KeyArrival.h"
#include "krwcategories.h"
#include "krwerror.h"
#include "krwtrace.h"

namespace kavrot {

namespace {

constexpr std::uint32_t kMaskBits = 16;
// The key's answer when a slot holds no key pair (6A88, reference not found).
constexpr std::uint32_t kSlotEmpty = KAVROT_E_STATUS_BASE + 0x6A88;
// The export of a key pair's first public part (E0 B4 01 id 02 20 00): the key's success, and
// the answer of a part longer than the command layer takes (there is a pair all the same).
constexpr unsigned char kFirstPublicPart = 1, kExportP2 = 0x20;
constexpr int kExported = 0x9000;
constexpr int kExportedTooLong = static_cast<int>(KAVROT_E_BUFFER_TOO_SMALL);

// Device parameter 20 on the key: its result, a failure's code in place of the exception.
std::uint32_t DeleteOnKey(CKavroSocketIns& ins, _S_DEV_CONFIG& config, void* data) noexcept {
  try {
    return ins.Kavro_DeviceParam(&config, KAVRO_PARAM_DELETE_KEYS, data);
  } catch (const KRW::CKrwException& e) {
    return e.GetUCode() != 0 ? e.GetUCode() : KAVROT_E_GENERAL;
  } catch (...) {
    return KAVROT_E_GENERAL;
  }
}

}  // namespace

std::uint64_t CallArrival(CKavroSocketIns& ins, std::uint32_t slot) {
  const std::uint64_t bound = devcmd::BoundArrival(slot);
  if (bound != 0) return bound;
  std::uint64_t arrival = 0;
  return ins.Kavro_GetConnectedArrival(&arrival) == 0 ? arrival : 0;
}

bool HoldsKeyPair(CKavroSocketIns& ins, std::uint32_t id) {
  unsigned char part[KAVRO_KEYPAIR_MAX_PART];
  const int sw = ins.ExportKeyInfo(kFirstPublicPart, static_cast<unsigned char>(id), kExportP2, part);
  if (sw == kExported || sw == kExportedTooLong) return true;
  // A status word is the key's answer; anything else is a connection that failed.
  if (sw < 0) KRW::KrwThrow(ins.GetErrNo() != 0 ? ins.GetErrNo() : KAVROT_E_GENERAL);
  return false;
}

std::uint32_t DeletePairsOnKey(CKavroSocketIns& ins, _S_DEV_CONFIG& config,
                               std::uint16_t slots) noexcept {
  // The parameter's record: a u32 count, then the address of the one-byte ids.
  unsigned char ids[kMaskBits];
  std::uint32_t count = 0;
  for (std::uint32_t id = 1; id <= kMaskBits; ++id)
    if ((slots >> (id - 1)) & 1) ids[count++] = static_cast<unsigned char>(id);
  if (count == 0) return KAVROT_OK;
  unsigned char* const idsAt = ids;
  unsigned char list[sizeof(count) + sizeof(idsAt)];
  std::memcpy(list, &count, sizeof(count));
  std::memcpy(list + sizeof(count), &idsAt, sizeof(idsAt));
  const std::uint32_t result = DeleteOnKey(ins, config, list);
  return result == kSlotEmpty ? KAVROT_OK : result;
}

bool DeleteKeyPairOnKey(CKavroSocketIns& ins, _S_DEV_CONFIG& config, std::uint32_t id) noexcept {
  if (id < 1 || id > kMaskBits) return false;
  const std::uint32_t result =
      DeletePairsOnKey(ins, config, static_cast<std::uint16_t>(1u << (id - 1)));
  KRW_TRACE(g_TokenTrace, KRW::KRW_TRACE_LEVEL_ERROR,
            "key pair %u the store left unfinished deleted, Error=%08X\n", id, result);
  return result == KAVROT_OK;
}

std::uint32_t DeleteKeyPairs(CKavroSocketIns& ins, _S_DEV_CONFIG& config, void* data) {
  // The slots named, read before the command layer reduces the ids in place.
  std::uint16_t named = 0;
  if (data != nullptr) {
    std::uint32_t count = 0;
    const unsigned char* ids = nullptr;
    std::memcpy(&count, data, sizeof(count));
    std::memcpy(&ids, static_cast<const unsigned char*>(data) + sizeof(count), sizeof(ids));
    for (std::uint32_t i = 0; ids != nullptr && i < count && i < kMaskBits; ++i)
      if (ids[i] >= 1 && ids[i] <= kMaskBits) named = static_cast<std::uint16_t>(named | 1u << (ids[i] - 1));
  }
  const std::uint32_t result = DeleteOnKey(ins, config, data);
  if (result == 0 || result == kSlotEmpty) {
    _STOKEN_OBJECTS_HEADER header;
    X_ReadTokenHeader(ins, 0, &header, &config);
    if ((ReadMarks(header).slots & named) != 0) {
      DropMarks(header, named);
      X_WriteTokenHeader(ins, 0, &header);
    }
  }
  if (result != 0) KRW::KrwThrow(result);
  return 0;
}

}  // namespace kavrot
