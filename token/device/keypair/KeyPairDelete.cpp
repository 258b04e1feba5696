// Key-pair deletion. The key waits for its button before it deletes anything: "8436" keys take
// a list of ids in one E0 44, other keys one id through the security environment (E0 22 81 BA,
// then E0 2A E0 4B once the button confirmed it). A key without a button answers its verdict at
// once: 9000 or 900A, the word a confirmed deletion answers.
#include <cstring>

#include "KeyPairApdu.h"
#include "devcmd/KavroSocketIns.h"
#include "devcmd/KeyConfirm.h"

namespace {

using namespace devcmd::keypair;

const unsigned char kInsDelete = 0x44;
// Operation code of a key deletion on the key's display, and the tries count the confirmation
// gets for it.
const unsigned int kOpDelete = 10;
const unsigned int kConfirmTries = 6;

bool Accepted(unsigned int sw) { return sw == KAVRO_SW_OK || sw == KAVRO_SW_ACCEPTED; }

bool TakesIdList(const _S_DEV_CONFIG& config) {
  return std::memcmp(config.policy.szModelCode, "8436", 4) == 0;
}

unsigned int Confirm(CKavroSocketIns& ins, _S_DEV_CONFIG* config) {
  return _PressKeyConfirm(ins.GetSlotID(), static_cast<unsigned int>(ins.GetSocketID()), config,
                          kOpDelete, kConfirmTries);
}

}  // namespace

unsigned int CKavroSocketIns::DeletePriKey(_S_DEV_CONFIG* config, unsigned int count,
                                           unsigned char* keyIds) {
  if (config == nullptr || keyIds == nullptr || count == 0) return KAVRO_E_INVALID_ARGUMENT;
  const unsigned int r =
      TakesIdList(*config) ? X_DeleteCOSPriKey(config, count, keyIds) : X_DeleteCOSPriKey(config, keyIds[0]);
  return Accepted(r) ? 0 : r;
}

unsigned int CKavroSocketIns::X_DeleteCOSPriKey(_S_DEV_CONFIG* config, unsigned int count,
                                                unsigned char* keyIds) {
  if (config == nullptr || (keyIds == nullptr && count != 0)) return KAVRO_E_INVALID_ARGUMENT;
  unsigned char p1 = 0;
  unsigned char p2 = 0;
  for (unsigned int i = 0; i < count; ++i) {
    keyIds[i] &= 0x0F;  // the caller's list keeps the ids as they were sent
    const unsigned int id = keyIds[i];
    if (id >= 1 && id <= 8) p1 |= static_cast<unsigned char>(1u << (8 - id));
    if (id >= 9) p2 |= static_cast<unsigned char>(1u << (16 - id));
  }
  const unsigned char cmd[] = {kCla, kInsDelete, p1, p2, 0x00};
  const unsigned int sw = RunCommand(cmd, sizeof(cmd));
  return sw == KAVRO_SW_WAIT_BUTTON ? Confirm(*this, config) : sw;
}

unsigned int CKavroSocketIns::X_DeleteCOSPriKey(_S_DEV_CONFIG* config, unsigned char keyId) {
  if (config == nullptr) return KAVRO_E_INVALID_ARGUMENT;
  const unsigned char env[] = {kCla, 0x22, 0x81, 0xBA, 0x03, keyId, 0x00, 0x00};
  const unsigned int sw = RunCommand(env, sizeof(env));
  if (sw != KAVRO_SW_WAIT_BUTTON && !Accepted(sw)) return sw;
  // Without a button the environment is confirmed at once.
  const unsigned int confirmed = sw == KAVRO_SW_WAIT_BUTTON ? Confirm(*this, config) : 0;
  if (confirmed != 0) return confirmed;
  const unsigned char erase[] = {kCla, 0x2A, 0xE0, 0x4B, 0x00};
  return RunCommand(erase, sizeof(erase));
}

unsigned int CKavroSocketIns::DeleteCOSPriKey(_S_DEV_CONFIG* config, unsigned char keyId) {
  if (config == nullptr) return KAVRO_E_INVALID_ARGUMENT;
  const unsigned char cmd[] = {kCla, kInsDelete, 0x00, keyId, 0x00};
  unsigned int r = RunCommand(cmd, sizeof(cmd));
  if (r == KAVRO_SW_WAIT_BUTTON) r = Confirm(*this, config);
  return Accepted(r) ? 0 : r;
}
