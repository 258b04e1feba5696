// The bank API's frame: the installation check and the version text of the plug-in.
#ifndef RNB_BANKPLUGIN_BANKFRAME_H
#define RNB_BANKPLUGIN_BANKFRAME_H

namespace BankApi {

// The version text CheckDriverEdition writes (with its NUL, 9 bytes).
inline constexpr char kEditionText[] = "9.0.5-43";

// 1 when both builds of the plug-in are in the installation directory, else 0.
int CheckDriver();
// Writes the version text and its NUL into out (when given); returns 0.
int CheckDriverEdition(char* out);

}  // namespace BankApi

#endif
