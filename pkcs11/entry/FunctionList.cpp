// The function list. Entries whose functions are not part of the library yet answer
// CKR_FUNCTION_NOT_SUPPORTED.
#include "P11Functions.h"

namespace P11 {

namespace {

template <typename Fn>
struct Pending;

template <typename... Args>
struct Pending<CK_RV (*)(Args...)> {
  static CK_RV Call(Args...) { return CKR_FUNCTION_NOT_SUPPORTED; }
};

#define P11_PENDING(name) &Pending<CK_##name>::Call

}  // namespace

const CK_FUNCTION_LIST_EX g_FunctionList = {
    {
        {1, 0},
        C_Initialize,
        C_Finalize,
        C_GetInfo,
        C_GetFunctionList,
        C_GetSlotList,
        C_GetSlotInfo,
        C_GetTokenInfo,
        C_GetMechanismList,
        C_GetMechanismInfo,
        C_InitToken,
        C_InitPIN,
        C_SetPIN,
        C_OpenSession,
        C_CloseSession,
        C_CloseAllSessions,
        C_GetSessionInfo,
        C_GetOperationState,
        C_SetOperationState,
        C_Login,
        C_Logout,
        C_CreateObject,
        C_CopyObject,
        C_DestroyObject,
        C_GetObjectSize,
        C_GetAttributeValue,
        C_SetAttributeValue,
        C_FindObjectsInit,
        C_FindObjects,
        C_FindObjectsFinal,
        P11_PENDING(C_EncryptInit),
        P11_PENDING(C_Encrypt),
        P11_PENDING(C_EncryptUpdate),
        P11_PENDING(C_EncryptFinal),
        P11_PENDING(C_DecryptInit),
        P11_PENDING(C_Decrypt),
        P11_PENDING(C_DecryptUpdate),
        P11_PENDING(C_DecryptFinal),
        P11_PENDING(C_DigestInit),
        P11_PENDING(C_Digest),
        P11_PENDING(C_DigestUpdate),
        P11_PENDING(C_DigestKey),
        P11_PENDING(C_DigestFinal),
        P11_PENDING(C_SignInit),
        P11_PENDING(C_Sign),
        P11_PENDING(C_SignUpdate),
        P11_PENDING(C_SignFinal),
        P11_PENDING(C_SignRecoverInit),
        P11_PENDING(C_SignRecover),
        P11_PENDING(C_VerifyInit),
        P11_PENDING(C_Verify),
        P11_PENDING(C_VerifyUpdate),
        P11_PENDING(C_VerifyFinal),
        P11_PENDING(C_VerifyRecoverInit),
        P11_PENDING(C_VerifyRecover),
        P11_PENDING(C_DigestEncryptUpdate),
        P11_PENDING(C_DecryptDigestUpdate),
        P11_PENDING(C_SignEncryptUpdate),
        P11_PENDING(C_DecryptVerifyUpdate),
        P11_PENDING(C_GenerateKey),
        P11_PENDING(C_GenerateKeyPair),
        P11_PENDING(C_WrapKey),
        P11_PENDING(C_UnwrapKey),
        P11_PENDING(C_DeriveKey),
        P11_PENDING(C_SeedRandom),
        P11_PENDING(C_GenerateRandom),
        P11_PENDING(C_GetFunctionStatus),
        P11_PENDING(C_CancelFunction),
        C_WaitForSlotEvent,
    },
    &Pending<CK_C_SignPKCS7>::Call,
    &Pending<CK_C_Base64Encode>::Call,
    &Pending<CK_C_Base64Decode>::Call,
};

}  // namespace P11
