// The key's command families. A later issue that teaches the key new commands adds one factory
// here, its source file next to the others, and a line in MakeCommandFamilies (families.cpp).
#ifndef SIMKEY_ENGINE_FAMILIES_H
#define SIMKEY_ENGINE_FAMILIES_H

#include <memory>

#include "engine.h"

namespace simkey {

std::unique_ptr<CommandFamily> MakeFileCommands();    // 00 A4, 00 B0, 00 D6
std::unique_ptr<CommandFamily> MakeDeviceCommands();  // F0 F6 device information, 00 84 random
// FD 00 button poll, FD 09 end, EB 1E 01 E4 coordinate poll, FC E1 fonts and glyphs, F0 F8 00 00
std::unique_ptr<CommandFamily> MakeDisplayCommands();
// 84 20/24/D4, 00 82, 80 5E, E0 F0, EB 1E .. E8, 10 F6 01/02 11: PINs, administrator and unlock keys,
// initialisation
std::unique_ptr<CommandFamily> MakePinCommands();
// E4 B4, E4 26, F0 FE, F0 FD, F0 F2, F0 F8 00 02, FC B8: ID items, key settings, certificates
std::unique_ptr<CommandFamily> MakeParamCommands();
// E0 46, E0 48, E0 B4 (slots, key 28), E0 22 / E0 2A (certification, deletion), E0 44, E4 46/48
std::unique_ptr<CommandFamily> MakeKeyPairCommands();
// E0 22 41 E6 bank signing (digest and block-hash forms), E0 2A EE 9A its signature
std::unique_ptr<CommandFamily> MakeBankSignCommands();
// E0 22 / E0 2A with the key pairs (signing, verification, encryption, decryption), 00 8A the
// block cipher
std::unique_ptr<CommandFamily> MakeSecurityCommands();

}  // namespace simkey

#endif
