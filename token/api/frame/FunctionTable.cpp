// The token API's function table and what runs when the library goes.
#include "KavroToken.h"
#include "krwcategories.h"
#include "krwtrace.h"

namespace {

// Entries in table order; an entry stays null while its function is not part of the library.
KAVROT_FUNCTION_LIST m_functionList = {
    {0x01, 0x00, 0x01, 0x03},
    {0x00, 0x00, 0x00, 0x00},
    KavroT_ContextInit,      //  1
    KavroT_ContextFinal,     //  2
    KavroT_AddCertToSystem,  //  3
    KavroT_GetSlotList,      //  4
    KavroT_AppendEventInfo,  //  5
    KavroT_WaitForEvent,     //  6
    nullptr,                 //  7 KavroT_InitToken
    nullptr,                 //  8 KavroT_ClearToken
    KavroT_GetRandBytes,     //  9
    nullptr,                 // 10 KavroT_ManTokenParam
    KavroT_GetDeviceInfo,    // 11
    KavroT_GetObjectList,    // 12
    KavroT_CreateObject,     // 13
    KavroT_ReadObject,       // 14
    KavroT_ReadObjectEx,     // 15
    KavroT_UpdateObject,     // 16
    KavroT_DeleteObject,     // 17
    nullptr,                 // 18 KavroT_Login
    nullptr,                 // 19 KavroT_LoginEx
    KavroT_Logout,           // 20
    nullptr,                 // 21 KavroT_SetPin
    nullptr,                 // 22 KavroT_ChangePin
    nullptr,                 // 23 KavroT_ReloadPin
    nullptr,                 // 24 KavroT_GeneratePairKey
    nullptr,                 // 25 KavroT_GeneratePairKeyEx
    nullptr,                 // 26 KavroT_ImportPairKey
    nullptr,                 // 27 KavroT_ImportPairKeyForPXRT
    nullptr,                 // 28 KavroT_ExportPairKey
    nullptr,                 // 29 KavroT_RsaEncrypt
    nullptr,                 // 30 KavroT_RsaDecrypt
    nullptr,                 // 31 KavroT_RsaSign
    nullptr,                 // 32 KavroT_ECCSign
    nullptr,                 // 33 KavroT_RsaSign_rnb
    nullptr,                 // 34 KavroT_RsaVerify
    nullptr,                 // 35 KavroT_DevAlgCalc
    nullptr,                 // 36 KavroT_EccSign
    nullptr,                 // 37 KavroT_EccVerify
    nullptr,                 // 38 KavroT_EccEncrypt
    nullptr,                 // 39 KavroT_EccDecrypt
};

// Runs when the library is unloaded (or the process ends).
[[gnu::destructor]] void Token_unload() {
  KRW::CTrace trace(nullptr, 0, &g_TokenTrace);
  trace.Entry(KRW::KRW_TRACE_LEVEL_INFO, "Token_unload");
}

}  // namespace

uint32_t KavroT_GetFunctionList(void** table) {
  if (table == nullptr) return KAVROT_E_INVALID_ARGUMENT;
  *table = &m_functionList;
  return KAVROT_OK;
}
