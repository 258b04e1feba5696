// The object API's function table. Nothing exports it: callers bind the functions by name.
#ifndef KAVRO_P11_FUNCTION_TABLE_H
#define KAVRO_P11_FUNCTION_TABLE_H

#include <cstdint>

#include "P11Token.h"

extern P11_TOKEN_FUNCTION_LIST g_PT_functionList;

// Stores the table's address in *table; 0 (P11T_E_INVALID_ARGUMENT for a null pointer).
std::uint32_t KavroPT_GetFunctionList(void** table);

#endif
