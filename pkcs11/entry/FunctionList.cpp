// The function list. Entries whose functions are not part of the library yet answer
// CKR_FUNCTION_NOT_SUPPORTED.
#include "P11Functions.h"

namespace P11 {

namespace {

// Declared only, never defined: a type other than a function pointer returning CK_RV has no Call
// and fails to compile.
template <typename Fn>
struct Pending;

// Deduces the parameter list from the function-pointer type, so Call's signature matches its table
// entry exactly.
template <typename... Args>
struct Pending<CK_RV (*)(Args...)> {
  // Ignores every argument and makes no initialization or session check, so a pending entry
  // answers the same however it is called.
  static CK_RV Call(Args...) { return CKR_FUNCTION_NOT_SUPPORTED; }
};

// Pastes CK_ onto the name. For example, P11_PENDING(C_Encrypt) becomes
// &Pending<CK_C_Encrypt>::Call, typed by the standard CK_C_Encrypt pointer type.
#define P11_PENDING(name) &Pending<CK_##name>::Call

}  // namespace

// Filled by position, so the entries must keep the member order of CK_FUNCTION_LIST. The version
// {1, 0} leads, and the three library entries follow the standard list.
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
        C_SignInit,
        C_Sign,
        C_SignUpdate,
        C_SignFinal,
        C_SignRecoverInit,
        C_SignRecover,
        C_VerifyInit,
        C_Verify,
        C_VerifyUpdate,
        C_VerifyFinal,
        C_VerifyRecoverInit,
        C_VerifyRecover,
        P11_PENDING(C_DigestEncryptUpdate),
        P11_PENDING(C_DecryptDigestUpdate),
        P11_PENDING(C_SignEncryptUpdate),
        P11_PENDING(C_DecryptVerifyUpdate),
        C_GenerateKey,
        C_GenerateKeyPair,
        C_WrapKey,
        C_UnwrapKey,
        C_DeriveKey,
        C_SeedRandom,
        C_GenerateRandom,
        C_GetFunctionStatus,
        C_CancelFunction,
        C_WaitForSlotEvent,
    },
    C_SignPKCS7,
    C_Base64Encode,
    C_Base64Decode,
};

}  // namespace P11
