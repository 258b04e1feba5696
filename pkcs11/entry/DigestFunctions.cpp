// Digests through the object API. The finished value is held in the session until it is handed
// out, so a caller can ask for its length first; a failed step ends the digest. Digesting a key
// and the dual-function updates are not offered.
#include <openssl/crypto.h>

#include <cstring>

#include "P11Entry.h"
#include "SessionCall.h"

using P11::CFunctionTrace;
using P11::EntryCall;
using P11::Map;

namespace {

// Ends the session's digest: its context released, the held value wiped.
void EndDigest(CK_SESSION_DATA& d) noexcept {
  // A running context is closed by a final step into scratch room whose output is wiped unread.
  // The pointer is then cleared, so no later call reaches the released context.
  if (d.pDigestContext != nullptr) {
    CK_BYTE scratch[64];
    std::uint64_t len = sizeof(scratch);
    P11_TOKEN_DigestFinal(&d.cipher, d.pDigestContext, scratch, &len);
    OPENSSL_cleanse(scratch, sizeof(scratch));
    d.pDigestContext = nullptr;
  }
  // With all three fields reset, the session has no digest. A later update or hand-out answers
  // CKR_OPERATION_NOT_INITIALIZED until C_DigestInit runs again.
  d.ulDigestRunning = 0;
  d.ulDigestComputed = 0;
  d.ulDigestLen = 0;
  OPENSSL_cleanse(d.digest, sizeof(d.digest));
}

// C_Digest (data given) and C_DigestFinal after the session lookup: the value computed once and
// held, then its length told or the value handed out.
CK_RV HandOut(CK_SESSION_DATA& d, bool oneGo, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR out,
              CK_ULONG_PTR outLen) {
  if (d.ulDigestRunning != 1) return CKR_OPERATION_NOT_INITIALIZED;
  // The data test applies only to C_Digest. C_DigestFinal passes null and zero, and oneGo false
  // skips the test.
  if (outLen == nullptr || (oneGo && data == nullptr && len != 0)) return CKR_ARGUMENTS_BAD;
  // The token is asked only on the first call. A length query (out null) leaves the value held
  // with ulDigestComputed 1. For example, a first call with out null sets *outLen to n, and a
  // second call with room n copies the held bytes and ends the digest without reaching the token
  // again.
  if (d.ulDigestComputed != 1) {
    std::uint64_t n = sizeof(d.digest);
    void* context = d.pDigestContext;
    // The pointer is cleared before either step runs, because both steps release the context
    // whether they succeed or fail. Otherwise EndDigest on the failure path would finish the
    // released context a second time.
    d.pDigestContext = nullptr;  // both steps release it
    const CK_RV rv = Map(oneGo ? P11_TOKEN_Digest(&d.cipher, context, data, len,
                                           d.digest, &n)
                               : P11_TOKEN_DigestFinal(&d.cipher, context, d.digest, &n));
    // A length beyond d.digest's size is taken as a failed step. It ends the digest and answers
    // CKR_FUNCTION_FAILED when the token itself answered CKR_OK.
    if (rv != CKR_OK || n > sizeof(d.digest)) {
      EndDigest(d);
      return rv != CKR_OK ? rv : CKR_FUNCTION_FAILED;
    }
    d.ulDigestLen = n;
    d.ulDigestComputed = 1;
  }
  // The length is told before the room is checked. A short buffer gets CKR_BUFFER_TOO_SMALL with
  // *outLen set to the length needed, and the value stays held for a retry.
  const CK_ULONG room = *outLen;
  *outLen = d.ulDigestLen;
  if (out == nullptr) return CKR_OK;
  if (room < d.ulDigestLen) return CKR_BUFFER_TOO_SMALL;
  std::memcpy(out, d.digest, d.ulDigestLen);
  // Only a completed copy ends the digest; queries and short buffers keep it.
  EndDigest(d);
  return CKR_OK;
}

}  // namespace

extern "C" {

P11_EXPORT CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) {
  CFunctionTrace trace("C_DigestInit");
  return EntryCall([&]() -> CK_RV {
    P11_TRACE("Session=%08X, Mechanism=%08X", static_cast<unsigned>(hSession),
              pMechanism != nullptr ? static_cast<unsigned>(pMechanism->mechanism) : 0u);
    return P11::InSession(hSession, [&](P11::CK_SESSION_OBJECT& s) -> CK_RV {
      if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
      CK_MECHANISM_INFO info;
      std::memset(&info, 0, sizeof(info));
      // Support is asked of the session's slot. A mechanism without CKF_DIGEST is refused before
      // any earlier digest is touched.
      CK_RV rv = Map(P11_TOKEN_GetMechanismInfo(s.slotID, pMechanism->mechanism, &info));
      if (rv != CKR_OK) return rv;
      if (!(info.flags & CKF_DIGEST)) return CKR_MECHANISM_INVALID;
      // A new digest replaces an earlier one of the session.
      CK_SESSION_DATA& d = s.data;
      // The earlier digest ends before the new one starts. If P11_TOKEN_DigestInit then fails, the
      // session is left with no digest at all.
      EndDigest(d);
      void* context = nullptr;
      // The context lands in a local, so the session keeps a context only when the start
      // succeeded.
      rv = Map(P11_TOKEN_DigestInit(&d.cipher, &context, pMechanism->mechanism));
      if (rv == CKR_OK) {
        d.pDigestContext = context;
        d.ulDigestRunning = 1;
      }
      P11_TRACE("C_DigestInit rv=%08x\n", static_cast<unsigned>(rv));
      return trace.Record(rv);
    });
  });
}

P11_EXPORT CK_RV C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                          CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
  CFunctionTrace trace("C_Digest");
  return EntryCall([&]() -> CK_RV {
    P11_TRACE("Session=%08XX", static_cast<unsigned>(hSession));
    return P11::InSession(hSession, [&](P11::CK_SESSION_OBJECT& s) -> CK_RV {
      const CK_RV rv = HandOut(s.data, true, pData, ulDataLen, pDigest, pulDigestLen);
      P11_TRACE("C_Digest rv=%08x\n", static_cast<unsigned>(rv));
      return trace.Record(rv);
    });
  });
}

P11_EXPORT CK_RV C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  CFunctionTrace trace("C_DigestUpdate");
  return EntryCall([&]() -> CK_RV {
    P11_TRACE("Session=%08XX", static_cast<unsigned>(hSession));
    return P11::InSession(hSession, [&](P11::CK_SESSION_OBJECT& s) -> CK_RV {
      CK_SESSION_DATA& d = s.data;
      CK_RV rv = CKR_OPERATION_NOT_INITIALIZED;
      // Once the value is computed (after a length query of C_Digest or C_DigestFinal), updates
      // answer not initialized without ending the digest, so the held value can still be handed
      // out.
      if (d.ulDigestRunning == 1 && d.ulDigestComputed != 1) {
        rv = pPart == nullptr && ulPartLen != 0
                 ? CKR_ARGUMENTS_BAD
                 : Map(P11_TOKEN_DigestUpdate(&d.cipher, d.pDigestContext, pPart,
                                 ulPartLen));
        // A failed or refused update ends the digest, even one refused for bad arguments.
        if (rv != CKR_OK) EndDigest(d);
      }
      P11_TRACE("C_DigestUpdate rv=0x%08x\n", static_cast<unsigned>(rv));
      return trace.Record(rv);
    });
  });
}

P11_EXPORT CK_RV C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest,
                               CK_ULONG_PTR pulDigestLen) {
  CFunctionTrace trace("C_DigestFinal");
  return EntryCall([&]() -> CK_RV {
    P11_TRACE("Session=0x%08XX", static_cast<unsigned>(hSession));
    return P11::InSession(hSession, [&](P11::CK_SESSION_OBJECT& s) -> CK_RV {
      const CK_RV rv = HandOut(s.data, false, nullptr, 0, pDigest, pulDigestLen);
      P11_TRACE("C_DigestFinal rv=0x%08x\n", static_cast<unsigned>(rv));
      return trace.Record(rv);
    });
  });
}

// A key's value is not digested here, and no step serves two operations at once.
P11_EXPORT CK_RV C_DigestKey(CK_SESSION_HANDLE, CK_OBJECT_HANDLE) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}

P11_EXPORT CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                                       CK_ULONG_PTR) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}

P11_EXPORT CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                                       CK_ULONG_PTR) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}

P11_EXPORT CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                                     CK_ULONG_PTR) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}

P11_EXPORT CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                                       CK_ULONG_PTR) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}

}  // extern "C"
