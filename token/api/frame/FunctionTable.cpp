// The token API's function table and what runs when the library goes.
#include "KavroToken.h"
#include "krwcategories.h"
#include "krwtrace.h"

namespace {

// Entries in table order; every entry is the export of its name.
KAVROT_FUNCTION_LIST m_functionList = {
    {0x01, 0x00, 0x01, 0x03},
    {0x00, 0x00, 0x00, 0x00},
    KavroT_ContextInit,      //  1
    KavroT_ContextFinal,     //  2
    KavroT_AddCertToSystem,  //  3
    KavroT_GetSlotList,      //  4
    KavroT_AppendEventInfo,  //  5
    KavroT_WaitForEvent,     //  6
    KavroT_InitToken,        //  7
    KavroT_ClearToken,       //  8
    KavroT_GetRandBytes,     //  9
    KavroT_ManTokenParam,    // 10
    KavroT_GetDeviceInfo,    // 11
    KavroT_GetObjectList,    // 12
    KavroT_CreateObject,     // 13
    KavroT_ReadObject,       // 14
    KavroT_ReadObjectEx,     // 15
    KavroT_UpdateObject,     // 16
    KavroT_DeleteObject,     // 17
    KavroT_Login,            // 18
    KavroT_LoginEx,          // 19
    KavroT_Logout,           // 20
    KavroT_SetPin,           // 21
    KavroT_ChangePin,        // 22
    KavroT_ReloadPin,        // 23
    KavroT_GeneratePairKey,  // 24
    KavroT_GeneratePairKeyEx,  // 25
    KavroT_ImportPairKey,    // 26
    KavroT_ImportPairKeyForPXRT,  // 27
    KavroT_ExportPairKey,    // 28
    KavroT_RsaEncrypt,       // 29
    KavroT_RsaDecrypt,       // 30
    KavroT_RsaSign,          // 31
    KavroT_ECCSign,          // 32
    KavroT_RsaSign_rnb,      // 33
    KavroT_RsaVerify,        // 34
    KavroT_DevAlgCalc,       // 35
    KavroT_EccSign,          // 36
    KavroT_EccVerify,        // 37
    KavroT_EccEncrypt,       // 38
    KavroT_EccDecrypt,       // 39
};

// Runs when the library is unloaded (or the process ends).
[[gnu::destructor]] void Token_unload() {
  // Built over g_TokenTrace alone; it only records the unload's entry at info level.
  KRW::CTrace trace(nullptr, 0, &g_TokenTrace);
  trace.Entry(KRW::KRW_TRACE_LEVEL_INFO, "Token_unload");
}

}  // namespace

// Hands out the address of the one static table, so every caller shares the same entries and the
// pointer stays good while the library is loaded. Callers find each function by its position after
// the two four-byte headers, so adding an entry anywhere but the end moves every later one.
uint32_t KavroT_GetFunctionList(void** table) {
  // Checked first: a null out-pointer returns KAVROT_E_INVALID_ARGUMENT and nothing is written.
  if (table == nullptr) return KAVROT_E_INVALID_ARGUMENT;
  *table = &m_functionList;
  // Once the pointer is given, this call cannot fail, and the table is not copied.
  return KAVROT_OK;
}
