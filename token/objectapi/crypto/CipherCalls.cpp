// Multi-part encryption (and the decryption set-up) over the process's cipher engine.
#include <optional>

#include "AlgCipher.h"
#include "P11ObjectList.h"
#include "P11Token.h"
#include "frame/ObjectFrame.h"

using Kavro::g_AlgCipher;
using Kavro::g_p11ObjectList;
using p11t::ObjectCall;

namespace {

// A key object of the cache belongs to the key in its slot (CheckKeyOf): the set-up's key work
// reaches that key only, with the key's values as the key holds them now (RefreshFor). A handle
// the cache does not know is the cipher engine's to refuse.
void BindKeyOf(std::optional<Kavro::CObjectKeyBinding>& binding, std::uint64_t key) {
  if (!g_p11ObjectList.Holds(key)) return;
  binding.emplace(g_p11ObjectList, key);
  g_p11ObjectList.RefreshFor(key);
}

}  // namespace

uint32_t P11_TOKEN_EncryptInit(Kavro::CK_DEVALG_DATA* op, CK_MECHANISM* mechanism, uint64_t key) {
  return ObjectCall({"P11_TOKEN_EncryptInit"}, [&] {
    std::optional<Kavro::CObjectKeyBinding> binding;
    BindKeyOf(binding, key);
    return g_AlgCipher.ALG_EncryptInit(op, mechanism, key);
  });
}

uint32_t P11_TOKEN_EncryptUpdate(Kavro::CK_DEVALG_DATA* op, unsigned char* in, uint64_t inLen,
                                 unsigned char* out, uint64_t* outLen) {
  return ObjectCall({"P11_TOKEN_EncryptUpdate"},
                    [&] { return g_AlgCipher.ALG_EncryptUpdate(op, in, inLen, out, outLen); });
}

uint32_t P11_TOKEN_EncryptFinal(Kavro::CK_DEVALG_DATA* op, unsigned char* out, uint64_t* outLen) {
  return ObjectCall({"P11_TOKEN_EncryptFinal"},
                    [&] { return g_AlgCipher.ALG_EncrypFinal(op, out, outLen); });
}

uint32_t P11_TOKEN_DecryptInit(Kavro::CK_DEVALG_DATA* op, CK_MECHANISM* mechanism, uint64_t key) {
  return ObjectCall({"P11_TOKEN_DecryptInit"}, [&] {
    std::optional<Kavro::CObjectKeyBinding> binding;
    BindKeyOf(binding, key);
    return g_AlgCipher.ALG_DecryptInit(op, mechanism, key);
  });
}

// Decryption is set up but not run through the object API.
uint32_t P11_TOKEN_Decrypt(Kavro::CK_DEVALG_DATA*, unsigned char*, uint64_t, unsigned char*) {
  return P11T_E_NOT_SUPPORTED;
}

uint32_t P11_TOKEN_DecryptUpdate(Kavro::CK_DEVALG_DATA*, unsigned char*, uint64_t, unsigned char*,
                                 uint64_t*) {
  return P11T_E_NOT_SUPPORTED;
}

uint32_t P11_TOKEN_DecryptFinal(Kavro::CK_DEVALG_DATA*, unsigned char*, uint64_t*) {
  return P11T_E_NOT_SUPPORTED;
}
