// The bodies of the key administration exports on the plug-in's enrolment frame GMToken_RNB, and
// the unexported key queries by serial prefix. Each sets G_LastError and leaves its result there.
#ifndef RNB_BANKPLUGIN_ENROLKEYADMINEXPORTS_H
#define RNB_BANKPLUGIN_ENROLKEYADMINEXPORTS_H

namespace BankApi {

int InitCard(char* mediaID, char* pin, void* reserved);
int ChangePIN(char* devSN, char* oldPin, char* newPin);
int GetIDValue(char* mediaID, char* out, int* ioLen);
int GetPubKeySignValue(char* tag, char* mediaID, char* data, int dataLen, char* out, int* outLen);

}  // namespace BankApi

// Plain-named functions of the enrolment module that the library does not export (their names
// stay out of the dynamic symbol table): the version text, the last result, key counts and
// presence by the two first characters of the serial, initialisation of a key checked against
// such a prefix, and the serial of the key holding a certificate of a subject.
extern "C" {
int getVersion(char* out);
int getMediaID(char* unused1, char* unused2);
int getMediaIDCounts(char* prefix);
int checkDevice(char* prefix);
int initCardWithMediaID(char* pin, char* serial, char* prefix);
int getDeviceID(char* subject, char* out, int* length, char* prefix);
}

#endif
