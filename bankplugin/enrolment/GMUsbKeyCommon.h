// The enrolment side of the bank plug-in: CGMUsbKeyCommonEx, of which the plug-in holds one
// instance for the life of the process, and the record lists of its key-pair and certificate
// searches.
#ifndef RNB_BANKPLUGIN_GMUSBKEYCOMMON_H
#define RNB_BANKPLUGIN_GMUSBKEYCOMMON_H

#include <map>
#include <string>
#include <vector>

#include "krwbuffer.h"
#include "krwcoll.h"
#include "devcmd/KeyPairInfo.h"
#include "krwstring.h"
#include "krwtrace.h"

class CKavroDialog;
#include "TokenWrapper.h"
#include "rnbhQVT.h"

// A certificate entry of the list X_DelCerts walks.
struct _st_delcerts {
  unsigned char cert[4096];
  unsigned int certLen;
  char containerName[256];  // NUL-terminated
  unsigned int keyPairId;
  unsigned int keySpec;
};

// The containers a deletion collects: name records {u8 length, name} (room namesRoom) and one
// key-pair id and key spec byte per record (room idRoom each).
struct _CSP_MULTI_CERTS_KEYID {
  unsigned int slot;
  unsigned char* names;
  unsigned int namesLen;
  unsigned char* keyPairIds;
  unsigned char* keySpecs;
  unsigned int namesRoom;
  unsigned int idRoom;
};

// The lists hold pointers to records they do not own; callers build them with a block size of 10.
extern template class KRW::CKrwList<_ST_REG_CERTDATA*>;
extern template class KRW::CKrwList<_st_delcerts*>;
typedef KRW::CKrwList<_ST_REG_CERTDATA*> CRegCertDataList;
typedef KRW::CKrwList<_st_delcerts*> CDelCertsList;

// Sizes of the frame's buffers and records.
constexpr unsigned int kEnrolCertBufSize = 16384;
constexpr unsigned int kEnrolPubKeySize = 1024;
constexpr unsigned int kEnrolRecordSize = 1509;
constexpr unsigned int kEnrolNameListSize = 512;

// The subject encoding of one request: items of {tag byte, length byte, value}.
struct _CN_DATA {
  unsigned char data[1024];
  unsigned int length;
};

class CGMUsbKeyCommonEx {
 public:
  // Binds the PKCS#11 access to libW5P11_RNB (loading and initialising it).
  CGMUsbKeyCommonEx();
  ~CGMUsbKeyCommonEx();
  CGMUsbKeyCommonEx(const CGMUsbKeyCommonEx&) = delete;
  CGMUsbKeyCommonEx& operator=(const CGMUsbKeyCommonEx&) = delete;

  // The serial check of the enrolment exports: out null gives *length = keys x 17; else the key
  // whose trimmed serial (16 bytes at 248) equals mediaID (the first key for a null mediaID) has
  // its serial copied to out without terminator, *length its length, its slot id into *slot and
  // the arrival number of the key whose serial was read into *arrival (KeyOfCall.h) where they
  // are given: the key the export then acts on, its work bound to that arrival. out's room is
  // *length on entry (at least 17 is needed). 0, -101, -1103 or -1104.
  int GetMediaID(const char* mediaID, char* out, int* length, unsigned int* slot = nullptr,
                 std::uint64_t* arrival = nullptr);
  // Exactly one key: its slot, device record and language. 0, -102, -104 or -302.
  int CheckDevice(unsigned int* slot, _S_DEV_CONFIG* record);
  int GM_CheckDevice(unsigned int* slot, _S_DEV_CONFIG* record) { return CheckDevice(slot, record); }
  // 1 when a key is plugged in, else 0; resets m_ulLastError.
  int CheckDeviceEx(char* text, int flag);
  // The slot of the only key when its shell number (at 56) begins with serial; -1 (no key,
  // several keys: m_ulLastError -102/-104; no match) or -302 when the record cannot be read.
  int GetSlotIDFromSn(const char* serial);
  // The opening of the enrolment operations on the key of serial (as GetSlotIDFromSn): its slot,
  // device record and model flag. checkedSlot, when given, is the slot of the export's serial
  // check: the key found must be that one. 0, -302, missing when no key matches, or the model
  // query's failure as X_ToKenErrToVKMQ gives it (-102 for a key pulled out); also in
  // m_ulLastError.
  int X_OpenEnrolKey(const char* serial, int missing, unsigned int* slot, _S_DEV_CONFIG& record,
                     std::uint32_t* modelFlag, const unsigned int* checkedSlot = nullptr);
  // The key whose trimmed serial equals serial, else the first key whose 16-byte serial field
  // begins with it (null or empty: the first key). 0, -101 or -1104. Used only where no exact
  // serial check ran: after one, the key that check found is acted on.
  int FindSlotID(const char* serial, unsigned int* slot);
  // The user PIN typed in this process's PIN pad and verified on the key; a plug-in code.
  int X_InputPasswd(unsigned int reserved, unsigned int slot, const _S_DEV_CONFIG* record);
  // Login with the cached PIN, else through the PIN pad daemon; also in m_ulLastError.
  int X_Login(unsigned int slot);

  // The three code tables.
  int X_ErrorConvertEX(unsigned int code);
  static int X_ToKenErrToVKMQ(unsigned int code);
  static int X_ErrorConvert(unsigned int value);

  // Serialised token-object records (the caller frees *out with array delete).
  unsigned int X_BuildContainerObject(unsigned char* name, unsigned int nameLen,
                                      unsigned char** out);
  unsigned int X_BuildPublicKeyObject(unsigned char* name, unsigned int nameLen,
                                      unsigned char keyPairId, unsigned char keySpec,
                                      unsigned char keyPairType, unsigned char* key,
                                      unsigned int keyLen, unsigned int algorithm,
                                      unsigned char** out);
  unsigned int X_BuildPrivateKeyObject(unsigned char* name, unsigned int nameLen,
                                       unsigned char keyPairId, unsigned char keySpec,
                                       unsigned char keyPairType, unsigned int algorithm,
                                       unsigned char** out);
  unsigned int X_BuildCertObject(unsigned char* name, unsigned int nameLen,
                                 unsigned char keyPairId, unsigned char keySpec,
                                 unsigned char keyPairType, unsigned char* cert,
                                 unsigned int certLen, unsigned char** out);

  // A fresh container name "{%08X-%04X-%04x}" in a buffer owned by the function.
  static char* GetContainerName();
  static int X_GetOssl_HashType(unsigned int flag);
  // The hash flag of a name (empty: the algorithm's default), or 0 with digestLength unchanged.
  static unsigned int X_GetHashType(const KRW::CString& name, unsigned int algorithm,
                                    unsigned int* digestLength);
  // DER RSAPublicKey (128- or 256-byte modulus, exponent 65537), EC point (64 bytes), else the
  // key and the exponent's tail. out holds length + 14 bytes (head, key, exponent).
  static void X_ConstrctDerPubkey(const unsigned char* key, unsigned int length,
                                  unsigned char* out, unsigned int* outLength);

  // The subject (kind 2) or issuer (any other kind) name text of a DER certificate, in the bank's
  // name-text form. *outLen on entry is out's room (text and NUL); on success it receives the
  // text's length. Returns 0; -1 when the DER does not decode; RNB_ENROL_TOO_SMALL with *outLen
  // the room needed. Nothing is written on failure.
  static int GetCertNameStr(int kind, const void* der, int derLength, char* out, int* outLen);

  // Appends one entry for a key pair and its certificate to list; returns m_ulLastError (0).
  int X_PackageListData(const char* containerName, unsigned char keyPairId,
                        unsigned int algorithm, unsigned int keySpec, unsigned int keyPairType,
                        const unsigned char* publicKey, unsigned int publicKeyLength,
                        const unsigned char* cert, unsigned int certLength,
                        CRegCertDataList& list);

  // ---- PKCS#10 enrolment ----
  // One to three key pairs on the key with serial mediaID, their requests as Base64 texts
  // joined by "||" into out (room: a positive *outLen, else 16,384 bytes; out null: only the
  // length). *outLen receives the text's length, 0 on failure. checkedSlot: see X_OpenEnrolKey.
  int CreatePKCS10Ex(const char* request, int requestLen, const char* mediaID, char* out,
                     int* outLen, const unsigned int* checkedSlot = nullptr);
  // Splits the request text: the number of records 1-3, or 4 when there are more.
  static int X_P10_ParseCount(const std::string& text, std::string records[3]);
  // One record into its subject encoding, hash flags, key bits and key-pair type; 0 or -106.
  static int X_ParseP10Info(const std::string& record, _CN_DATA* subject,
                            unsigned int* hashFlags, unsigned int* bits,
                            unsigned int* keyPairType);
  // The value of one attribute text of a DN: to the next ",", else empty, or with toEnd set
  // to the end of the DN.
  static std::string GetValueFromTag(const std::string& dn, const char* tag, bool toEnd);
  static void X_P10_InitKeyPairStruct(_S_DEV_KEYPAIRINFO* item, unsigned char* reply,
                                      unsigned int replyRoom, unsigned char* publicKey,
                                      unsigned int publicKeyRoom, unsigned char* param,
                                      unsigned int paramRoom);
  // The request template (CertificationRequestInfo with a zeroed public key) into the record's
  // parameter buffer; 0 or -106.
  static int X_P10_CreateP10_BeforeSign(_S_DEV_KEYPAIRINFO* item, const _CN_DATA& subject);
  int X_CreateP10(const char* mediaID, int count, _S_DEV_KEYPAIRINFO* items,
                  const _CN_DATA* subjects, std::size_t room, std::string& text,
                  const unsigned int* checkedSlot = nullptr);
  int X_P10_CreateSignP10(unsigned int slot, unsigned int modelFlag, unsigned char keySpec,
                          const _CN_DATA& subject, _S_DEV_KEYPAIRINFO item, std::string& text);
  int X_ExportPubKey(unsigned int slot, unsigned int modelFlag, unsigned char keySpec,
                     unsigned int bits, unsigned int keyPairId, unsigned char* publicKey,
                     unsigned int* publicKeyLen);
  // The pair's objects. finishedLater: the pair is marked as work under way, finished with the
  // whole request (its private key claims no slot); else the private key claims the pair's slot.
  int X_CreateObject(unsigned int slot, unsigned int modelFlag, unsigned int algorithm,
                     unsigned char keySpec, unsigned char keyPairType, unsigned char keyPairId,
                     unsigned char* publicKey, unsigned int publicKeyLen, bool finishedLater);
  int X_PackP10(unsigned int slot, unsigned int modelFlag, unsigned int keyPairId,
                const _CN_DATA& subject, const unsigned char* publicKey,
                unsigned int publicKeyLen, const unsigned char* signature,
                unsigned int signatureLen, unsigned int hashFlags, unsigned char* der,
                unsigned int* derLen, int threeItems);
  int X_GenKeyProc(unsigned int, unsigned int slot, unsigned int, _S_DEV_KEYPAIRINFO*,
                   unsigned int*, unsigned int*, unsigned int*);

  // ---- Certificate writing ----
  // Writes each of one to three certificate texts (joined by "||") next to the key pair of its
  // public key on the key whose shell number begins with mediaID. checkedSlot: see
  // X_OpenEnrolKey.
  int WritePKCS7Ex(const char* mediaID, const char* p7, int p7Len,
                   const unsigned int* checkedSlot = nullptr);
  int X_WriteP7(unsigned int slot, const _S_DEV_CONFIG& record, unsigned int modelFlag,
                const char* serial, const char* chip, const std::string& text);
  // The one to three certificate texts of WritePKCS7's input, as it joins them with "||".
  static std::vector<std::string> X_WriteP7_SplitTexts(const std::string& all);
  // One certificate text (PEM, or the Base64 alone) in lines of 64 characters; 0 or -407.
  static int X_WriteP7_Lines(const std::string& text, std::string& lines);
  // Decodes the certificate text (one certificate, or a PKCS#7 whose first certificate not
  // self-issued is taken, nothing after either) and its public key as OpenSSL reads it (RSA
  // modulus or EC point X || Y); 0 or -407.
  static int X_WriteP7_DecodeCert(const std::string& text, std::vector<unsigned char>& cert,
                                  std::vector<unsigned char>& publicKey);
  // Decodes the certificate (X_WriteP7_DecodeCert), refuses one already on the key, and lists
  // the key pairs without certificate.
  int X_WriteP7_CheckCN(unsigned int slot, const std::string& text, CRegCertDataList& list,
                        std::vector<unsigned char>& cert, std::vector<unsigned char>& publicKey);
  // The code of a certificate check that failed (X_WriteP7_CheckCN, X_WriteP7_ComparePub): -353
  // and the lost key's -102 as they are; any other -102 when the key of `slot` no longer answers
  // (it went while its containers were read), else -407.
  int X_WriteP7_CheckFailure(unsigned int slot, int rc);
  // The listed key pair whose public key equals the certificate's; 0 or -405.
  int X_WriteP7_ComparePub(const CRegCertDataList& list, std::string& containerName,
                           unsigned char* keyPairId, unsigned char* keySpec,
                           unsigned char* keyPairType, const std::vector<unsigned char>& publicKey);

  // ---- Deletion of containers ----
  // The containers of the key whose certificates' subjects (", " read as ",") equal the listed
  // names, each name taken by the first certificate found; names found are marked in found.
  // 0, -102 or the session's code. The session stays open.
  int X_FindDelCerts(_CSP_MULTI_CERTS_KEYID* list, unsigned int slot,
                     const std::vector<std::string>& names, std::vector<bool>& found);
  int X_FindSingleCert(_CSP_MULTI_CERTS_KEYID* list, const std::vector<std::string>& names,
                       std::vector<bool>& found, unsigned char keySpec, const std::string& name,
                       unsigned int keyPairId, const unsigned char* cert, unsigned int certLen,
                       unsigned int* count);
  // Appends a name record and its id and key spec; false (nothing added) when it does not fit.
  static bool X_AddDelKeyInfo(_CSP_MULTI_CERTS_KEYID* list, unsigned int* count,
                              const std::string& name, unsigned int keyPairId,
                              unsigned int keySpec);
  // Deletes a container's key pair and certificate of the key spec (both key pairs present),
  // else the whole container, after the PIN typed in this process's PIN pad.
  int X_DelKey_NoCert(unsigned int reserved, unsigned int slot, const char* name,
                      unsigned int nameLen, unsigned int keySpec);
  // After one PIN entry, deletes every collected key pair with its certificate (or the whole
  // container when it has one pair); a plug-in code.
  int X_DelAllKey_NoCert(_CSP_MULTI_CERTS_KEYID* list, unsigned int size);
  // Deletes the key's other certificates that share subject and issuer with cert1 (and cert2),
  // at once (mode 1: collected first) or one by one.
  int X_DelCerts(unsigned int slot, unsigned int mode, CDelCertsList& certs,
                 const unsigned char* cert1, unsigned int length1, const unsigned char* cert2,
                 unsigned int length2);
  static void X_GetCertSubjectAndIssuer(const unsigned char* cert, unsigned int certLen,
                                        char* subject, unsigned int* subjectLen, char* issuer,
                                        unsigned int* issuerLen);

  // ---- Public keys of requests and key listings; helpers without caller (EnrolmentLookups) ----
  // The request packing is CommonToolToBank's (one implementation): see its statics.
  unsigned int GetSelfDefPubKeyInfo(const char* requests, unsigned int len, unsigned char* out,
                                    int* outLen, unsigned int capacity);
  int X_PackPubKeyData(const char* request, unsigned int len, unsigned char* out, int* outLen,
                       unsigned int capacity);
  bool ParsePKCS10(const char* request, unsigned int len, unsigned char* key,
                   unsigned int* keyLen, unsigned int capacity, unsigned int* exponent);
  bool Base64P10Decode(const char* request, unsigned int len, unsigned char* out,
                       unsigned int* outLen);
  static void FilterP10Header(KRW::CString& text);
  static void IntToBinary(unsigned int value, unsigned int n, unsigned char* out);
  static void HexToStr(unsigned char* data, unsigned int len, char* out);
  // The key's ID items of spec 0 (parameter 13) or 1 (parameter 17) appended to out; 0 or -302
  // (also in m_ulLastError).
  int X_GetPublicKeyC_3DES(unsigned int slot, unsigned int spec, KRW::CString& out);
  // The public-key area (bytes 9 to 1208 of the enrolment record) and the key pairs against it.
  int X_WriteP7_CheckPubKey(unsigned int slot, unsigned int keyPairId, const unsigned char* area);
  int X_GetPubKey(const unsigned char* area, unsigned char index, const unsigned char** body,
                  unsigned int* length);
  // The first certified key pair of the slot whose record matches serial and the name parts
  // (Enrolment::CompareCertDNEx over the certificate's subject, its components joined by ", "):
  // its id, algorithm, key
  // spec and key-pair type, certificate (room 4,096) and public key (room 300), each output may
  // be null. 0, -102 (no session or container list) or -405 (no match, a part over its room).
  int X_P7_FindCert_DN(unsigned int slot, _S_DEV_CONFIG record, const char* serial,
                       const char* cn, const char* o, const char* ou, const char* t,
                       const char* c, unsigned char* keyPairId, unsigned char* algorithm,
                       unsigned char* keySpec, unsigned char* keyPairType, unsigned char* cert,
                       unsigned int* certLen, unsigned char* publicKey,
                       unsigned int* publicKeyLen);
  // Outputs with their rooms (see EnrolmentLookups.h); 0 or -1101.
  int X_ParseVKMQDN(const char* dn, char* cn, std::size_t cnRoom, char* ou, std::size_t ouRoom,
                    char* o, std::size_t oRoom, char* t, std::size_t tRoom, char* c,
                    std::size_t cRoom);
  int X_PackPubKey(const char* kind, unsigned char code, const unsigned char* key,
                   unsigned int keyLength, int hasCert, char* out, std::size_t room,
                   std::size_t position);
  int ReadFileData(const char* path, unsigned char** buffer, unsigned int* length);
  // 0 or -106; m_ulLastError set to 0 first.
  int ReadFileData(const char* path, KRW::CBufferT<unsigned char>& data);
  int GetFileSize(const char* path, unsigned long long* size);
  // Deletes every record of the list and empties it.
  void FreeCertListData(CDelCertsList& list);
  // Transfer-record packing whose encoding step is empty: always -106 (also in m_ulLastError),
  // no output.
  int X_P7_TransData(unsigned int slot, unsigned char a, unsigned char b, unsigned char c,
                     const char* text, const char* other, const char* path, unsigned char** out,
                     unsigned int* outLen);
  // Always -1; does nothing else.
  int EncodeTrsmit(int number, const char* text, int length, unsigned char** out,
                   unsigned int* outLen);
  // Always 0; do nothing else.
  int X_PackageCertTLV(unsigned int slot, unsigned char a, unsigned char b, unsigned char c,
                       const char* text1, const char* text2, const char* text3,
                       const unsigned char* data1, unsigned int len1, const unsigned char* data2,
                       unsigned int len2, unsigned char* out, unsigned int* outLen);
  int getAllCertDNEx(char* keySN, char* out, int* outLen);
  int deleteTempKeyOrCertEx(char* dnList, int reserved, char* devSN, void* reserved2);
  int GetSignatureEx(char* plain, int plainLen, char* dn, int dnLen, char* hashType,
                     int hashTypeLen, char* sigOut, int* sigLen, char* certOut, int* certLen);

  // ---- Key administration ----
  // Each acts on the key of checkedSlot (the slot the export's exact serial check found), and
  // only without it (null) on FindSlotID's key of serial.
  // Gives the key with serial (prefix of its serial field; null: the first key) the new 8-character
  // user PIN under the administrator PIN of the provisioning file, then logs in with it. 0, the
  // code of FindSlotID, -1104, -1105 (the key emptied, its new PIN not set), or the token
  // library's code of the initialisation or the login.
  int CustInitCard(const char* serial, const char* pin, const unsigned int* checkedSlot = nullptr);
  // The key's identity record (birth certificate). out null: *length = its length; else
  // *length is out's room on entry and receives the length. 0, the code of FindSlotID, -1101
  // or -1202.
  int GetIDValue(const char* serial, char* out, int* length,
                 const unsigned int* checkedSlot = nullptr);
  // The public-key signature values of one to three groups of data (joined by "||"), joined by
  // "||". out null: *outLen = the total; else *outLen is out's room on entry (-1101 when the
  // values do not fit) and receives the total. 0, the code of FindSlotID, or the first failing
  // code of X_GetPubKeySign.
  int GetPubKeySignValue(const char* tag, const char* serial, const char* data, int dataLen,
                         char* out, int* outLen, const unsigned int* checkedSlot = nullptr);
  // One group's value; with out, room is out's room. 0, -1101, -1104, -1201 or -1203.
  int X_GetPubKeySign(const char* tag, unsigned int slot, const unsigned char* group, int length,
                      char* out, int* outLen, int room);
  // The key-pair type of the first pair whose public key equals the given one (*type untouched
  // when none does). 0, -102, -1104 or a session code; also in m_ulLastError.
  int GetKeyPairType_PubKey(unsigned int slot, const unsigned char* publicKey,
                            unsigned int length, unsigned int* type);
  // Imports a protected key pair with its certificate next to the signing pair of the first
  // certificate (texts: see KeyAdmin.h). 0 or a plug-in code; also in m_ulLastError but -106.
  int ImportKeyPair(const char* serial, const char* certs, int certsLen, const char* keys,
                    int keysLen);

  // ---- Key queries by serial prefix ----
  // out given: the version text "1.0.0.1" with its NUL. 0.
  int GetDriverVersion(char* out);
  // The number of plugged-in keys whose serial begins with the two characters of prefix, or
  // -101, -102, -1104.
  int getMediaIDCounts(const char* prefix);
  // The serial of the first key holding a certificate whose subject text begins with subject,
  // with its NUL into out of room *length; *length receives its length. 0, -405 when no key
  // holds one, or a code (Enrolment::FindSerialBySubject).
  int GetDeviceSN(const char* subject, char* out, int* length);

  int X_ShowMsg(const char*) { return 0; }
  int ProcessIsPlugin() { return 0; }
  static void FreeQvtFunc() {}

  // State (see the class comment).
  Kavro::CKavroP11 m_p11;
  unsigned char m_containerNames[kEnrolNameListSize];
  unsigned char* m_pCertBuf;
  unsigned int m_certBufLen;
  int m_ulLastError;
  unsigned char m_enrolRecord[kEnrolRecordSize];
  unsigned int m_encodeType;
  unsigned int m_langId;
  _S_DEV_CONFIG m_devConfig;
  unsigned char m_lastKeyPairIds[3];
  unsigned char m_pubKey[kEnrolPubKeySize];
  unsigned int m_pubKeyLen;

 private:
  // What the running enrolment has made on the key, taken back when it fails: its pairs' slots
  // and the container each pair's objects name (given before the first of them is written).
  std::vector<unsigned char> m_generatedPairs;
  std::map<unsigned char, std::string> m_pairContainers;
  // Takes back every object and pair of the enrolment from what the key holds (token parameter
  // KAVROT_PARAM_TAKE_BACK_PAIRS), also an object whose write reached the key and then failed,
  // and through refused steps; what cannot be taken back stays marked, listed by no load.
  void RollBackEnrolment(unsigned int slot);
  // The key an operation acts on: checkedSlot when given, else FindSlotID's. 0 or its code.
  int SlotToActOn(const char* serial, const unsigned int* checkedSlot, unsigned int* slot);
  // Opens m_p11's session on the slot and reads the key's container names (m_containerNames).
  // 0; the session's code; -102 when the list cannot be read (the session is closed then).
  int OpenAndListContainers(unsigned int slot, std::vector<std::string>& names);
};

// The last result of the enrolment exports.
extern int G_LastError;
// The plug-in's one enrolment frame, built as the plug-in loads, its trace and dialog binding.
extern CGMUsbKeyCommonEx GMToken_RNB;
extern KRW::CTraceCategory g_CommTrace;
extern CKavroDialog dlg;

// Deletes a container's key pair and certificate of a key spec (both key pairs present), else
// the whole container (keySpec 0: always), logging in first when it holds a key pair; its own
// session on the slot. 0, the PKCS#11 code of the failing step, or the login's plug-in code.
int DeleteContainer(unsigned int slot, const char* name, unsigned int nameLen,
                    unsigned int keySpec);

// Posts a key event of the type for the slot.
void GlobalAppendEvent(unsigned int type, unsigned int slot);
// The English text of a plug-in code.
KRW::CString ErrorRevert(int code);
// Dormant progress dialogs of the generation (the PIN pad library offers none).
int X_Dlg_GenKeyProcStart(void* data, _S_DEV_CONFIG* reserved);
int X_Dlg_GenKeyProc(void* data, _S_DEV_CONFIG* reserved);
// Case-insensitive comparison: first difference of the upper-case characters, else by length.
int StrCmpNoCase(const KRW::CString& text, const char* other);
void stringReplace(KRW::CString& text, const char* from, const char* to);
// The source in lines of 64 characters, each full line followed by "\n"; a last line shorter
// than 64 ends with the NUL. Writes at most size bytes (a text that does not fit is cut and
// still ended by a NUL); returns the bytes needed (text and NUL).
int AddEnter(const char* source, char* out, int size);
// A certificate text in lines of 64 characters, as the certificate check decodes it: the text
// itself when a line break follows its 64th character, else what AddEnter makes of it.
std::string InLines(const std::string& text);
// The reverse: the lines back to back, the separator after every full line dropped.
void RemoveEnter(const char* source, char* out);

namespace Enrolment {

// The enrolment side's name matchers, for texts whose components are separated by ", ". Both
// give 0 when the serials differ. With one of cn, o, ou empty, the others must each occur
// somewhere in text; otherwise the values behind "CN=", "O=" and "OU=" (first occurrence, up to
// the next ", ") must equal cn, o and ou.
int CompareCertDN(const char* serialA, const char* text, const char* serialB, const char* cn,
                  const char* o, const char* ou);
// The same, and in the full comparison the title (behind "T=", else behind "TITLE=") and the
// country (behind "C=") must equal t and c, an absent one counting as empty; a non-empty t or c
// needs the component present.
int CompareCertDNEx(const char* serialA, const char* text, const char* serialB, const char* cn,
                    const char* o, const char* ou, const char* t, const char* c);

}  // namespace Enrolment

#endif
