// The bodies of the enrolment exports, on the plug-in's enrolment frame GMToken_RNB. Each sets
// G_LastError to 0 on entry and leaves its result there.
#ifndef RNB_BANKPLUGIN_ENROLEXPORTS_H
#define RNB_BANKPLUGIN_ENROLEXPORTS_H

namespace BankApi {

int CreatePKCS10(char* request, int requestLen, char* mediaID, char* out, int* outLen);
int WritePKCS7(char* mediaID, char* p7, int p7Len);
int deleteTempKeyOrCert(char* dnList, int reserved, char* devSN, void* reserved2);

}  // namespace BankApi

#endif
