// The library's function list.
#ifndef KAVRO_P11_FUNCTIONS_H
#define KAVRO_P11_FUNCTIONS_H

#include "KavroP11.h"

namespace P11 {

// Version 1.0, the 68 standard entries, then C_SignPKCS7, C_Base64Encode, C_Base64Decode.
extern const CK_FUNCTION_LIST_EX g_FunctionList;

}  // namespace P11

#endif
