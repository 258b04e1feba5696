// The object API's function table, in table order.
#include "FunctionTable.h"

// Aggregate initialisation is positional, so each entry must stay in the field order of
// P11_TOKEN_FUNCTION_LIST: the eight version bytes first, then the 50 functions, then the trailing
// nullptr that fills pEnd. Inserting or reordering an entry would shift every later function into
// the wrong field. The header's static_asserts catch only a changed entry count, not a misplaced
// entry.
P11_TOKEN_FUNCTION_LIST g_PT_functionList = {
    {0x01, 0x00, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00},
    P11_TOKEN_ContextInit,        //  1
    P11_TOKEN_ContextFinal,       //  2
    P11_TOKEN_GetSlotList,        //  3
    P11_TOKEN_GetSlotInfo,        //  4
    P11_TOKEN_GetTokenInfo,       //  5
    P11_TOKEN_GetMechanismList,   //  6
    P11_TOKEN_GetMechanismInfo,   //  7
    P11_TOKEN_InitToken,          //  8
    P11_TOKEN_CleanCache,         //  9
    P11_TOKEN_InitPIN,            // 10
    P11_TOKEN_SetPIN,             // 11
    P11_TOKEN_Login,              // 12
    P11_TOKEN_LogOut,             // 13
    P11_TOKEN_GetAttribute,       // 14
    P11_TOKEN_SetAttribute,       // 15
    P11_TOKEN_RemoveAttribute,    // 16
    P11_TOKEN_CreateObjcet,       // 17
    P11_TOKEN_CreateTokenObjcet,  // 18
    P11_TOKEN_DeleteObject,       // 19
    P11_TOKEN_GetObjectSize,      // 20
    P11_TOKEN_FindObjectsInit,    // 21
    P11_TOKEN_FindObjects,        // 22
    P11_TOKEN_FindObjectsFinal,   // 23
    P11_TOKEN_EncryptInit,        // 24
    P11_TOKEN_EncryptUpdate,      // 25
    P11_TOKEN_EncryptFinal,       // 26
    P11_TOKEN_DecryptInit,        // 27
    P11_TOKEN_Decrypt,            // 28
    P11_TOKEN_DecryptUpdate,      // 29
    P11_TOKEN_DecryptFinal,       // 30
    P11_TOKEN_DigestInit,         // 31
    P11_TOKEN_Digest,             // 32
    P11_TOKEN_DigestUpdate,       // 33
    P11_TOKEN_DigestFinal,        // 34
    P11_TOKEN_Sign,               // 35
    P11_TOKEN_Verify,             // 36
    P11_TOKEN_VerifyRecover,      // 37
    P11_TOKEN_SeedRandom,         // 38
    P11_TOKEN_GenerateRandom,     // 39
    P11_TOKEN_GeneratePairKey,    // 40
    P11_TOKEN_GeneratePairKey_1,  // 41
    P11_TOKEN_GeneratePairKeyEx,  // 42
    P11_TOKEN_ExportPairKey,      // 43
    P11_TOKEN_ManTokenParam,      // 44
    P11_TOKEN_SignPKCS7,          // 45
    P11_TOKEN_AppendEvent,        // 46
    P11_TOKEN_WaitEvent,          // 47
    P11_TOKEN_Base64Encode,       // 48
    P11_TOKEN_Base64Decode,       // 49
    P11_TOKEN_Sign_RNB,           // 50
    nullptr,
};

// Hands out the address of the one process-wide table, not a copy. The table is not const, so a
// write through the returned pointer changes what every other caller sees.
std::uint32_t KavroPT_GetFunctionList(void** table) {
  // A null destination is rejected before anything is written.
  if (table == nullptr) return P11T_E_INVALID_ARGUMENT;
  *table = &g_PT_functionList;
  // Needs no earlier call: the table is static data, filled before any export runs.
  return P11T_OK;
}
