// Object functions end to end: libW5P11_RNB over the token library's object API and its own
// object list, the installed ZizeWatch and simulated keys. Paths that need token-API functions
// the token library does not offer yet skip with a message until it does.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "KavroP11.h"
#include "P11Daemon.h"
#include "P11Token.h"
#include "TestPki.h"
#include "hotplug_support.h"
#include "listed_certificate.h"
#include "other_user.h"
#include "test_provisioning.h"
#include "test_time.h"

namespace {

using Objects = rnbtest::P11DaemonTest;

constexpr CK_FLAGS kRw = CKF_SERIAL_SESSION | CKF_RW_SESSION;
constexpr CK_FLAGS kSharedRw = kRw | CKF_KAVRO_SHARED_SESSION;

CK_BBOOL kTrue = CK_TRUE;
CK_BBOOL kFalse = CK_FALSE;
// A key without a button: its PIN verdicts need no PIN pad to confirm them.
const rnbtest::Settings kButtonless = {{"confirm", "none"}};

std::string UserPin() { return rnbtest::provisioning::kDefaultUserPin; }

CK_RV Login(CK_SESSION_HANDLE s) {
  std::string pin = UserPin();
  return C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size());
}

std::vector<CK_OBJECT_HANDLE> FindAll(CK_SESSION_HANDLE s, CK_ATTRIBUTE* tmpl, CK_ULONG count) {
  std::vector<CK_OBJECT_HANDLE> all;
  EXPECT_EQ(C_FindObjectsInit(s, tmpl, count), CKR_OK);
  CK_OBJECT_HANDLE h[8];
  CK_ULONG n = 0;
  do {
    EXPECT_EQ(C_FindObjects(s, h, 8, &n), CKR_OK);
    all.insert(all.end(), h, h + n);
  } while (n == 8);
  EXPECT_EQ(C_FindObjectsFinal(s), CKR_OK);
  return all;
}

// A data object with a label, on the key when token.
CK_RV MakeData(CK_SESSION_HANDLE s, const char* label, bool token, CK_OBJECT_HANDLE* h,
               bool isPrivate = false) {
  CK_OBJECT_CLASS cls = CKO_DATA;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                      {CKA_TOKEN, token ? &kTrue : &kFalse, 1},
                      {CKA_PRIVATE, isPrivate ? &kTrue : &kFalse, 1},
                      {CKA_LABEL, const_cast<char*>(label), std::strlen(label)},
                      {CKA_VALUE, const_cast<char*>("payload"), 7}};
  return C_CreateObject(s, t, 5, h);
}

// A token RSA public key of the object API with a label.
CK_RV MakePublicKey(CK_SESSION_HANDLE s, const char* label, CK_OBJECT_HANDLE* h) {
  static const TestPki::Bytes modulus = TestPki::RsaModulus(TestPki::RsaKey(1024));
  CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
  CK_KEY_TYPE rsa = CKK_RSA;
  CK_BYTE exponent[] = {1, 0, 1};
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                      {CKA_KEY_TYPE, &rsa, sizeof rsa},
                      {CKA_TOKEN, &kTrue, 1},
                      {CKA_LABEL, const_cast<char*>(label), std::strlen(label)},
                      {CKA_MODULUS, const_cast<CK_BYTE*>(modulus.data()), modulus.size()},
                      {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent}};
  return C_CreateObject(s, t, 6, h);
}

std::vector<CK_OBJECT_HANDLE> FindLabel(CK_SESSION_HANDLE s, const char* label) {
  CK_ATTRIBUTE t[] = {{CKA_LABEL, const_cast<char*>(label), std::strlen(label)}};
  return FindAll(s, t, 1);
}

// A value of an object into a string, "" when it cannot be read.
std::string Value(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) {
  CK_ATTRIBUTE a = {type, nullptr, 0};
  if (C_GetAttributeValue(s, h, &a, 1) != CKR_OK) return {};
  std::string v(a.ulValueLen, '\0');
  a.pValue = v.data();
  return C_GetAttributeValue(s, h, &a, 1) == CKR_OK ? v : std::string();
}

TEST_F(Objects, CreationChecksTheSessionState) {
  const CK_SLOT_ID slot = Plug("a");
  struct Case {
    CK_FLAGS flags;
    bool token, isPrivate;
    CK_RV want;
  } cases[] = {
      {CKF_SERIAL_SESSION, true, false, CKR_SESSION_READ_ONLY},
      {CKF_SERIAL_SESSION, false, true, CKR_SESSION_READ_ONLY},
      {CKF_SERIAL_SESSION, false, false, CKR_OK},
      {kRw, false, true, CKR_USER_NOT_LOGGED_IN},
      {kRw, true, true, CKR_USER_NOT_LOGGED_IN},
      {kRw, false, false, CKR_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "flags " << c.flags << " token " << c.token << " private "
                                    << c.isPrivate);
    const CK_SESSION_HANDLE s = Open(slot, c.flags);
    CK_OBJECT_HANDLE h = 77;
    EXPECT_EQ(MakeData(s, "state", c.token, &h, c.isPrivate), c.want);
    if (c.want != CKR_OK) {
      EXPECT_EQ(h, 0u);
    }
    EXPECT_EQ(C_CloseSession(s), CKR_OK);
  }
  // A token secret key is kept in the private object file: without the PIN it is refused
  // before anything reaches the key; as a session object it is made.
  const CK_SESSION_HANDLE rw = Open(slot, kRw);
  CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
  CK_KEY_TYPE aes = CKK_AES;
  unsigned char value[16] = {7};
  for (const bool token : {true, false}) {
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &secret, sizeof secret},
                        {CKA_KEY_TYPE, &aes, sizeof aes},
                        {CKA_TOKEN, token ? &kTrue : &kFalse, 1},
                        {CKA_VALUE, value, sizeof value}};
    CK_OBJECT_HANDLE h = 77;
    EXPECT_EQ(C_CreateObject(rw, t, 4, &h), token ? CKR_USER_NOT_LOGGED_IN : CKR_OK) << token;
    if (token) {
      EXPECT_EQ(h, 0u);
    }
  }
  EXPECT_EQ(rnbtest::StoredType(Dir("a"), slot, slot * 1000 + 1), 0u) << "nothing stored";
  EXPECT_EQ(C_CopyObject(1, 1, nullptr, 0, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
}

TEST_F(Objects, LoggedInSessionsCreateByTheirState) {
  SKIP_WITHOUT(KavroT_Login);
  const CK_SLOT_ID slot = Plug("k", kButtonless);
  const CK_SESSION_HANDLE ro = Open(slot);
  const CK_SESSION_HANDLE rw = Open(slot, kRw);
  ASSERT_EQ(Login(rw), CKR_OK);
  CK_SESSION_INFO info;
  ASSERT_EQ(C_GetSessionInfo(ro, &info), CKR_OK);
  ASSERT_EQ(info.state, CKS_RO_USER_FUNCTIONS);
  ASSERT_EQ(C_GetSessionInfo(rw, &info), CKR_OK);
  ASSERT_EQ(info.state, CKS_RW_USER_FUNCTIONS);
  struct Case {
    CK_SESSION_HANDLE session;
    bool token, isPrivate;
    CK_RV want;
    unsigned stored;  // the directory entry's type of a token object made
  } cases[] = {
      {ro, true, false, CKR_SESSION_READ_ONLY, 0},
      {ro, true, true, CKR_SESSION_READ_ONLY, 0},
      {ro, false, true, CKR_OK, 0},
      {rw, true, true, CKR_OK, 1},
      {rw, true, false, CKR_OK, 2},
      {rw, false, true, CKR_OK, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.session == ro ? "read-only" : "read-write") << " token "
                                    << c.token << " private " << c.isPrivate);
    CK_OBJECT_HANDLE h = 77;
    EXPECT_EQ(MakeData(c.session, "state", c.token, &h, c.isPrivate), c.want);
    if (c.want != CKR_OK) {
      EXPECT_EQ(h, 0u);
    } else if (c.token) {
      EXPECT_EQ(rnbtest::StoredType(Dir("k"), slot, h), c.stored) << "in its object file";
    } else {
      EXPECT_GT(h, 10000000u) << "a session object stays off the key";
    }
  }
}

TEST_F(Objects, APrivateObjectGoesOnlyWithThePin) {
  SKIP_WITHOUT(KavroT_Login);
  const CK_SLOT_ID slot = Plug("k", kButtonless);
  const CK_SESSION_HANDLE shared = Open(slot, kSharedRw);
  ASSERT_EQ(Login(shared), CKR_OK);
  CK_OBJECT_HANDLE first = 0, second = 0;
  ASSERT_EQ(MakeData(shared, "secret", true, &first, true), CKR_OK);
  ASSERT_EQ(MakeData(shared, "secret", true, &second, true), CKR_OK);
  ASSERT_EQ(C_Logout(shared), CKR_OK);

  // Nobody in this process holds the PIN: refused, the object stays on the key.
  EXPECT_EQ(C_DestroyObject(shared, first), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(rnbtest::StoredType(Dir("k"), slot, first), 1u);

  // The PIN held through the token API (as the bank plug-in logs in), the session still public.
  std::string pin = UserPin();
  ASSERT_EQ(KavroT_Login(static_cast<std::uint32_t>(slot), KAVROT_USER_USER,
                         reinterpret_cast<unsigned char*>(pin.data()), 8),
            0u);
  EXPECT_EQ(C_DestroyObject(shared, first), CKR_OK);
  EXPECT_EQ(rnbtest::StoredType(Dir("k"), slot, first), 0u) << "gone from the key";
  EXPECT_EQ(C_DestroyObject(shared, first), CKR_OBJECT_HANDLE_INVALID);

  // A logged-in shared session.
  ASSERT_EQ(KavroT_Logout(static_cast<std::uint32_t>(slot), KAVROT_USER_USER), 0u);
  ASSERT_EQ(Login(shared), CKR_OK);
  EXPECT_EQ(C_DestroyObject(shared, second), CKR_OK);
  EXPECT_EQ(rnbtest::StoredType(Dir("k"), slot, second), 0u) << "gone from the key";
  EXPECT_TRUE(FindLabel(shared, "secret").empty());
}

TEST_F(Objects, TokenDataObjectIsListedOnceAndKeepsItsChange) {
  const CK_SLOT_ID slot = Plug("a");
  CK_SESSION_HANDLE s = Open(slot, kRw);
  CK_OBJECT_HANDLE h = 0;
  ASSERT_EQ(MakeData(s, "kept", true, &h), CKR_OK);
  EXPECT_LT(rnbtest::HandleInSlot(h), 10000001u)
      << "a stored object takes its directory entry's handle";
  EXPECT_EQ(FindLabel(s, "kept"), std::vector<CK_OBJECT_HANDLE>{h});
  // The object API reads the slot again and finds the entry: still one object.
  ASSERT_EQ(P11_TOKEN_CleanCache(slot, 3), 0u);
  EXPECT_EQ(FindLabel(s, "kept"), std::vector<CK_OBJECT_HANDLE>{h});

  CK_ATTRIBUTE change[] = {{CKA_VALUE, const_cast<char*>("changed!"), 8}};
  ASSERT_EQ(C_SetAttributeValue(s, h, change, 1), CKR_OK);
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  s = Open(slot, kRw);
  const auto again = FindLabel(s, "kept");
  ASSERT_EQ(again.size(), 1u) << "one object after the reload";
  char value[16] = {};
  CK_ATTRIBUTE read[] = {{CKA_VALUE, value, sizeof value}};
  ASSERT_EQ(C_GetAttributeValue(s, again[0], read, 1), CKR_OK);
  EXPECT_EQ(std::string(value, read[0].ulValueLen), "changed!");
}

TEST_F(Objects, ChangesFollowTheCreationRule) {
  const CK_SLOT_ID slot = Plug("a");
  const CK_SESSION_HANDLE rw = Open(slot, kRw);
  const CK_SESSION_HANDLE ro = Open(slot);
  CK_OBJECT_HANDLE stored = 0, session = 0;
  ASSERT_EQ(MakeData(rw, "stored", true, &stored), CKR_OK);
  ASSERT_EQ(MakeData(rw, "session", false, &session), CKR_OK);
  // A public key on the key, an object of the object API.
  CK_OBJECT_CLASS pubClass = CKO_PUBLIC_KEY;
  CK_OBJECT_HANDLE key = 0;
  ASSERT_EQ(MakePublicKey(rw, "stored key", &key), CKR_OK);
  CK_ATTRIBUTE value[] = {{CKA_VALUE, const_cast<char*>("other"), 5}};
  CK_ATTRIBUTE makePrivate[] = {{CKA_PRIVATE, &kTrue, 1}};
  // An object keeps its class (a class of 5 or more was stored and no load took the slot).
  CK_OBJECT_CLASS hwFeature = CKO_HW_FEATURE;
  CK_ATTRIBUTE toFeature[] = {{CKA_CLASS, &hwFeature, sizeof hwFeature}};
  CK_ATTRIBUTE sameClass[] = {{CKA_CLASS, &pubClass, sizeof pubClass}};
  struct Case {
    CK_SESSION_HANDLE s;
    CK_OBJECT_HANDLE h;
    CK_ATTRIBUTE* change;
    CK_RV want;
  } cases[] = {
      {ro, stored, value, CKR_SESSION_READ_ONLY},        // a token object from a read-only one
      {ro, session, makePrivate, CKR_SESSION_READ_ONLY},  // made private without the PIN
      {rw, session, makePrivate, CKR_USER_NOT_LOGGED_IN},
      {ro, session, value, CKR_OK},
      {rw, stored, toFeature, CKR_ATTRIBUTE_READ_ONLY},
      {rw, session, toFeature, CKR_ATTRIBUTE_READ_ONLY},
      {rw, key, toFeature, CKR_ATTRIBUTE_READ_ONLY},
      {rw, key, sameClass, CKR_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.s == ro ? "read-only " : "read-write ")
                                    << (c.h == stored ? "token" : c.h == key ? "key" : "session")
                                    << " " << std::hex << c.change->type);
    EXPECT_EQ(C_SetAttributeValue(c.s, c.h, c.change, 1), c.want);
  }
  CK_BBOOL isPrivate = CK_TRUE;
  CK_ATTRIBUTE read[] = {{CKA_PRIVATE, &isPrivate, 1}};
  ASSERT_EQ(C_GetAttributeValue(rw, session, read, 1), CKR_OK);
  EXPECT_EQ(isPrivate, CK_FALSE) << "a refused change leaves the object as it was";
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  const CK_SESSION_HANDLE again = Open(slot);
  const auto found = FindLabel(again, "stored");
  ASSERT_EQ(found.size(), 1u);
  char kept[16] = {};
  CK_ATTRIBUTE v[] = {{CKA_VALUE, kept, sizeof kept}};
  ASSERT_EQ(C_GetAttributeValue(again, found[0], v, 1), CKR_OK);
  EXPECT_EQ(std::string(kept, v[0].ulValueLen), "payload") << "nothing reached the key";
  const auto keys = FindLabel(again, "stored key");
  ASSERT_EQ(keys.size(), 1u) << "the slot loads";
  CK_OBJECT_CLASS cls = 0;
  CK_ATTRIBUTE c[] = {{CKA_CLASS, &cls, sizeof cls}};
  ASSERT_EQ(C_GetAttributeValue(again, keys[0], c, 1), CKR_OK);
  EXPECT_EQ(cls, CKO_PUBLIC_KEY);
}

TEST_F(Objects, DestructionNeedsTheSharedWritableSession) {
  const CK_SLOT_ID slot = Plug("a");
  const CK_SESSION_HANDLE rw = Open(slot, kRw);
  CK_OBJECT_HANDLE h = 0;
  ASSERT_EQ(MakeData(rw, "doomed", true, &h), CKR_OK);

  EXPECT_EQ(C_DestroyObject(rw, h), CKR_ACTION_PROHIBITED) << "not shared: nothing deleted";
  EXPECT_EQ(FindLabel(rw, "doomed").size(), 1u);
  const CK_SESSION_HANDLE roShared =
      Open(slot, CKF_SERIAL_SESSION | CKF_KAVRO_SHARED_SESSION);
  EXPECT_EQ(C_DestroyObject(roShared, h), CKR_SESSION_READ_ONLY);
  ASSERT_EQ(C_CloseSession(roShared), CKR_OK);

  const CK_SESSION_HANDLE shared = Open(slot, kSharedRw);
  EXPECT_EQ(C_DestroyObject(shared, 0x7777777), CKR_OBJECT_HANDLE_INVALID);
  ASSERT_EQ(C_DestroyObject(shared, h), CKR_OK);
  EXPECT_EQ(C_DestroyObject(shared, h), CKR_OBJECT_HANDLE_INVALID) << "it goes once";
  EXPECT_TRUE(FindLabel(shared, "doomed").empty());
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  EXPECT_TRUE(FindLabel(Open(slot, kRw), "doomed").empty()) << "gone from the key";
}

// Another process on the key of slot args[0]: destroys the one object labelled args[1] in a shared
// session and makes an object labelled args[3] of the same kind (args[2]: "data" or "key"), which
// takes the entry given back when it is the store's only free one.
RNB_BODY(TakesTheEntryOf) {
  CK_SESSION_HANDLE t = 0;
  if (C_Initialize(nullptr) != CKR_OK ||
      C_OpenSession(static_cast<CK_SLOT_ID>(call.Int(0)), kSharedRw, nullptr, nullptr, &t) != CKR_OK)
    return 1;
  const auto found = FindLabel(t, call.Text(1).c_str());
  CK_OBJECT_HANDLE taker = 0;
  return rnbtest::Pass(found.size() == 1 && C_DestroyObject(t, found[0]) == CKR_OK &&
                       (call.Text(2) == "key" ? MakePublicKey(t, call.Text(3).c_str(), &taker)
                                              : MakeData(t, call.Text(3).c_str(), true, &taker)) ==
                           CKR_OK);
}

// Another process on the key of slot args[0]: sets the label args[2] on the one object labelled
// args[1] (in a session of its own, as an application does).
RNB_BODY(RelabelsTheObject) {
  CK_SESSION_HANDLE t = 0;
  if (C_Initialize(nullptr) != CKR_OK ||
      C_OpenSession(static_cast<CK_SLOT_ID>(call.Int(0)), kRw, nullptr, nullptr, &t) != CKR_OK)
    return 1;
  const auto found = FindLabel(t, call.Text(1).c_str());
  CK_ATTRIBUTE label[] = {{CKA_LABEL, const_cast<char*>(call.Text(2).data()),
                           call.Text(2).size()}};
  return rnbtest::Pass(found.size() == 1 && C_SetAttributeValue(t, found[0], label, 1) == CKR_OK);
}

// Another application on the key of slot args[0], logged in (a key takes a write of a user once
// one gave the PIN on it, and only of those who did): in the shared writable session, sets the
// attribute of type args[2] (decimal) to the value args[3] (hex) on the one object labelled
// args[1], or with args[2] "destroy" destroys it.
RNB_BODY(ChangesTheObject) {
  CK_SESSION_HANDLE t = 0;
  if (C_Initialize(nullptr) != CKR_OK ||
      C_OpenSession(static_cast<CK_SLOT_ID>(call.Int(0)), kSharedRw, nullptr, nullptr, &t) != CKR_OK)
    return 1;
  const CK_RV in = Login(t);
  if (in != CKR_OK && in != CKR_USER_ALREADY_LOGGED_IN) return 2;
  const auto found = FindLabel(t, call.Text(1).c_str());
  if (found.size() != 1) return 3;
  if (call.Text(2) == "destroy") return rnbtest::Pass(C_DestroyObject(t, found[0]) == CKR_OK);
  std::vector<unsigned char> value = call.Hex(3);
  CK_ATTRIBUTE set[] = {{static_cast<CK_ATTRIBUTE_TYPE>(call.Int(2)), value.data(), value.size()}};
  return rnbtest::Pass(C_SetAttributeValue(t, found[0], set, 1) == CKR_OK);
}

// The objects whose attribute of a type holds a value.
std::vector<CK_OBJECT_HANDLE> FindValue(CK_SESSION_HANDLE s, CK_ATTRIBUTE_TYPE type,
                                        const std::string& value) {
  CK_ATTRIBUTE t[] = {{type, const_cast<char*>(value.data()), value.size()}};
  return FindAll(s, t, 1);
}

TestPki::Bytes TestCertificate(const char* cn = "Object Test");
CK_RV MakeCertificate(CK_SESSION_HANDLE s, TestPki::Bytes& der, CK_OBJECT_HANDLE* h,
                      const char* label = "cert");

// An object destroyed, and another that then takes its directory entry: the destroyed object's
// handle names nothing, and a change or destruction through it reaches nothing. An object that
// another process changed (its label written again as it is, or renamed) is the same object: its
// handle reads the change, changes and finds it as before. Rows: a data
// object of this library's list (its handle slot x 1000 + entry), a public key of the object API
// (slot << 16 | entry), and that public key through the handle a search of another process's
// making hands out; each destroyed and its entry taken in this process, or by another process
// while this one keeps the handle (and searches nothing before it uses the handle again); and
// each relabelled by another process (one of them an ordinary user's) while this one reads the
// key again (its cache dropped, as the bank plug-in lists). And without any cache dropped here:
// another process (a registered body, the same user's or an ordinary user's, or a peer: p11tool,
// pkcs11-tool; only the shared session destroys) changes the label, CKA_ID or value of a data object of this library's list, of a
// public key and of a certificate of the object API (a renewed certificate written over the
// old), destroys one, or makes a key pair: in its same session, a new session, logged in and
// after the logout, this process's kept handle reads the change and a search finds the object by
// its new value under that handle and not by the old; a destroyed object's handle names nothing
// (CKR_OBJECT_HANDLE_INVALID) and no search finds it; the pair is found (its private key once
// logged in). The object API called directly through the kept handle, before anything of this
// library, reads the same: the new value, or the handle names nothing (and sets up no cipher). A
// certificate NSS's certutil imports while this process is logged in is found by its next search.
// This process's own creation of a certificate or public key, and its own change or destruction
// (of a data object once searched), are read from its caches as it made them, sending the key no
// command; another process's change is seen also when this process wrote another object after it.
TEST_F(Objects, AHandleNeverNamesTheObjectThatTookItsEntry) {
  const CK_SLOT_ID slot = Plug("a", kButtonless);
  const CK_SESSION_HANDLE shared = Open(slot, kSharedRw);
  // The certificate written over the old one.
  const TestPki::Bytes renewed = TestCertificate("Object Test Renewed");
  const std::string module = rnbtest::InstalledP11Module();
  const std::string url = " 'pkcs11:object=first;type=cert'";
  struct Row {
    const char* what;
    const char* kind;  // "data" (a data object), "key" (a public key), "cert" (a certificate)
    bool searched;     // the handle comes from a search
    bool elsewhere;    // another process destroys the object and makes the one taking its entry
    const char* relabel = nullptr;  // instead, another process gives the object this label
    bool asUser = false;  // that process is an ordinary user's
    // Or, this process's caches kept, another process sets the attribute of this type (not 0)
    // to this value (by this peer command when given, else a registered body), destroys the
    // object, or makes a key pair labelled "pair".
    CK_ATTRIBUTE_TYPE type = 0;
    std::string to = {};
    std::string peer = {};
    bool destroyed = false;
    bool pair = false;
    // The first read after the change is the object API's own, called directly through the
    // kept handle (before any call of this library).
    bool direct = false;
    // Instead, while this process is logged in, NSS imports a certificate labelled "nss"
    // (certutil -A through the installed library).
    bool nss = false;
    // The change (of type to, or the destruction) is this process's own: its next search and
    // reads send the key no command.
    bool own = false;
    // After the other process's change this process writes another object of the key (a
    // filler's label written again), before it searches.
    bool ownAfter = false;
  } rows[] = {{"data object", "data", false, false},
              {"data object found by a search", "data", true, false},
              {"public key", "key", false, false},
              {"public key found by a search", "key", true, false},
              {"data object, its entry taken by another process", "data", false, true},
              {"public key, its entry taken by another process", "key", false, true},
              {"public key found by a search, its entry taken by another process", "key", true,
               true},
              {"data object, its label written again by another process", "data", false, false,
               "first"},
              {"public key found by a search, its label written again by another process", "key",
               true, false, "first"},
              {"public key, renamed by another process", "key", false, false, "other"},
              {"public key, renamed by an ordinary user's process", "key", false, false, "user's",
               true},
              {"data object of this library, renamed by another process", "data", false, false,
               nullptr, false, CKA_LABEL, "other"},
              {"data object found by a search, its CKA_ID set by another process", "data", true,
               false, nullptr, false, CKA_ID, "\x0a\x0b"},
              {"data object, its value changed by an ordinary user's process", "data", false,
               false, nullptr, true, CKA_VALUE, "changed!"},
              {"public key, its CKA_ID changed by another process", "key", false, false, nullptr,
               false, CKA_ID, "\x01\x02\x03"},
              {"public key found by a search, renamed by an ordinary user's process", "key", true,
               false, nullptr, true, CKA_LABEL, "users"},
              {"certificate, renamed by p11tool", "cert", false, false, nullptr, false, CKA_LABEL,
               "renamed", "GNUTLS_PIN=" + UserPin() + " p11tool --provider " + module +
                              " --login --set-label renamed" + url},
              {"certificate found by a search, its CKA_ID set by p11tool", "cert", true, false,
               nullptr, false, CKA_ID, "\x0c\x0d",
               "GNUTLS_PIN=" + UserPin() + " p11tool --provider " + module +
                   " --login --set-id 0c0d" + url},
              {"certificate, renewed by an ordinary user's process", "cert", false, false,
               nullptr, true, CKA_VALUE, std::string(renewed.begin(), renewed.end())},
              {"data object of this library, destroyed by another process", "data", false, false,
               nullptr, false, 0, "", "", true},
              {"public key found by a search, destroyed by an ordinary user's process", "key",
               true, false, nullptr, true, 0, "", "", true},
              {"certificate, destroyed by another process", "cert", false, false, nullptr, false,
               0, "", "", true},
              {"key pair made by pkcs11-tool", "pair", false, false, nullptr, false, 0, "",
               "pkcs11-tool --module " + module + " --login --pin " + UserPin() +
                   " --keypairgen --key-type rsa:1024 --id 0e --label pair",
               false, true},
              {"public key, renamed by an ordinary user's process, read through the object API",
               "key", false, false, nullptr, true, CKA_LABEL, "read directly", "", false, false,
               true},
              {"certificate found by a search, destroyed by another process, read through the "
               "object API",
               "cert", true, false, nullptr, false, 0, "", "", true, false, true},
              {"public key, destroyed by an ordinary user's process, read and encrypted with "
               "through the object API",
               "key", false, false, nullptr, true, 0, "", "", true, false, true},
              {"certificate imported by NSS's certutil", "nss", false, false, nullptr, false, 0, "",
               "", false, false, false, true},
              {"public key, renamed by this process", "key", false, false, nullptr, false,
               CKA_LABEL, "mine", "", false, false, false, false, true},
              {"data object found by a search, its CKA_ID set by this process", "data", true,
               false, nullptr, false, CKA_ID, "\x05", "", false, false, false, false, true},
              {"certificate, destroyed by this process", "cert", false, false, nullptr, false, 0,
               "", "", true, false, false, false, true},
              {"certificate, renamed by another process, then another object written by this "
               "process",
               "cert", false, false, nullptr, false, CKA_LABEL, "theirs", "", false, false, false,
               false, false, true},
              {"public key, destroyed by an ordinary user's process, then another object written "
               "by this process",
               "key", false, false, nullptr, true, 0, "", "", true, false, false, false, false,
               true}};
  auto make = [&](const Row& row, const char* label, CK_OBJECT_HANDLE* h) {
    if (std::string(row.kind) == "cert") {
      TestPki::Bytes der = TestCertificate();
      return MakeCertificate(shared, der, h, label);
    }
    return std::string(row.kind) == "key" ? MakePublicKey(shared, label, h)
                                          : MakeData(shared, label, true, h);
  };
  std::vector<CK_OBJECT_HANDLE> fillers;
  // The row's object destroyed here (unless gone already: 0) and its entry given back to the
  // store's fillers.
  auto giveBack = [&](CK_OBJECT_HANDLE h) {
    if (h != 0) {
      ASSERT_EQ(C_DestroyObject(shared, h), CKR_OK);
    }
    CK_OBJECT_HANDLE filler = 0;
    ASSERT_EQ(MakeData(shared, "filler", true, &filler), CKR_OK);
    fillers.push_back(filler);
  };
  // Another process's change: a peer's command, or the registered body as the user the row says
  // (-1: no other user can be taken here).
  auto another = [&](const Row& row, std::vector<std::string> args) -> long long {
    if (!row.peer.empty()) {
      const auto [out, rc] = rnbtest::Peer(row.peer);
      EXPECT_EQ(rc, 0) << out;
      return rc;
    }
    return row.asUser ? rnbtest::AsOtherUser(65534, "ChangesTheObject", std::move(args))
                      : rnbtest::InChild("ChangesTheObject", std::move(args));
  };
  // Every entry of the store taken, so that an entry given back is the one the next object
  // takes.
  for (;;) {
    CK_OBJECT_HANDLE h = 0;
    const CK_RV rv = MakeData(shared, "filler", true, &h);
    if (rv == CKR_DEVICE_MEMORY) break;
    ASSERT_EQ(rv, CKR_OK);
    fillers.push_back(h);
    ASSERT_LE(fillers.size(), std::size_t{KAVROT_OBJECT_ENTRIES});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_EQ(C_DestroyObject(shared, fillers.back()), CKR_OK);
    fillers.pop_back();
    if (row.nss) {
      // A browser's library, logged in and searched once, beside NSS's import into the key.
      ASSERT_EQ(Login(shared), CKR_OK);
      EXPECT_TRUE(FindLabel(shared, "nss").empty());
      CK_TOKEN_INFO info = {};
      ASSERT_EQ(C_GetTokenInfo(slot, &info), CKR_OK);
      std::string token(reinterpret_cast<const char*>(info.label), sizeof info.label);
      token.erase(token.find_last_not_of(' ') + 1);
      const TestPki::Bytes der = TestCertificate("Object Test NSS");
      std::ofstream("/tmp/p11-stale-nss.der", std::ios::binary)
          .write(reinterpret_cast<const char*>(der.data()),
                 static_cast<std::streamsize>(der.size()));
      std::ofstream("/tmp/p11-stale-nss.pin") << UserPin() << "\n";
      const std::string db = "sql:/tmp/p11-stale-nss";
      const auto [imported, rc] = rnbtest::Peer(
          "mkdir -p /tmp/p11-stale-nss && modutil -dbdir " + db + " -create -force && " +
          "modutil -dbdir " + db + " -add rnb -libfile " + module + " -force && certutil -A -d " +
          db + " -h '" + token + "' -f /tmp/p11-stale-nss.pin -n nss -t ,, -i /tmp/p11-stale-nss.der");
      ASSERT_EQ(rc, 0) << imported;
      const auto found = FindLabel(shared, "nss");
      ASSERT_EQ(found.size(), 1u) << "in the same session";
      EXPECT_EQ(Value(shared, found[0], CKA_VALUE), std::string(der.begin(), der.end()));
      const CK_SESSION_HANDLE other = Open(slot, kRw);
      EXPECT_EQ(FindLabel(other, "nss"), found) << "in a new session";
      EXPECT_EQ(C_CloseSession(other), CKR_OK);
      ASSERT_EQ(C_Logout(shared), CKR_OK);
      ASSERT_NO_FATAL_FAILURE(giveBack(found[0]));
      continue;
    }
    if (row.pair) {
      // Room for the pair's two objects; nothing labelled "pair" before it.
      ASSERT_EQ(C_DestroyObject(shared, fillers.back()), CKR_OK);
      fillers.pop_back();
      EXPECT_TRUE(FindLabel(shared, "pair").empty());
      ASSERT_EQ(another(row, {}), 0);
      const CK_SESSION_HANDLE other = Open(slot, kRw);
      EXPECT_EQ(FindLabel(shared, "pair").size(), 1u) << "its public key, in the same session";
      EXPECT_EQ(FindLabel(other, "pair").size(), 1u) << "in a new session";
      ASSERT_EQ(Login(shared), CKR_OK);
      const auto both = FindLabel(shared, "pair");
      EXPECT_EQ(both.size(), 2u) << "and its private key, logged in";
      for (CK_OBJECT_HANDLE h : both) EXPECT_EQ(Value(shared, h, CKA_ID), "\x0e");
      for (CK_OBJECT_HANDLE h : both) EXPECT_EQ(C_DestroyObject(shared, h), CKR_OK);
      ASSERT_EQ(C_Logout(shared), CKR_OK);
      EXPECT_EQ(C_CloseSession(other), CKR_OK);
      for (int i = 0; i < 2; ++i) ASSERT_NO_FATAL_FAILURE(giveBack(0));
      continue;
    }
    CK_OBJECT_HANDLE old = 0, taker = 0;
    // The key's objects read before this process makes the row's object (the fillers this
    // library stored itself were written past the object API's cache).
    if (row.own) {
      EXPECT_TRUE(FindLabel(shared, "first").empty());
    }
    ASSERT_EQ(make(row, "first", &old), CKR_OK);
    if (row.searched) {
      ASSERT_EQ(P11_TOKEN_CleanCache(slot, 3), 0u);
      const auto found = FindLabel(shared, "first");
      ASSERT_EQ(found.size(), 1u);
      EXPECT_EQ(found[0], old) << "a refresh keeps the handle of an object still there";
      old = found[0];
    }
    if (row.type != 0 || row.destroyed) {
      const std::string from = row.type != 0 ? Value(shared, old, row.type) : std::string();
      CK_ATTRIBUTE set[] = {{row.type, const_cast<char*>(row.to.data()), row.to.size()}};
      const long long changed =
          !row.own ? another(row, {std::to_string(slot), "first",
                                   row.destroyed ? "destroy" : std::to_string(row.type),
                                   rnbtest::HexArg(row.to.data(), row.to.size())})
          : row.destroyed ? static_cast<long long>(C_DestroyObject(shared, old))
                          : static_cast<long long>(C_SetAttributeValue(shared, old, set, 1));
      if (changed == -1) {
        // No other user can be taken here: the object goes as the next row expects.
        ASSERT_NO_FATAL_FAILURE(giveBack(old));
        continue;
      }
      ASSERT_EQ(changed, 0);
      if (row.direct) {
        // The object API's reads through the kept handle answer what the key holds, as this
        // library's do: the new value, or the handle names nothing.
        std::string value(256, '\0');
        CK_ATTRIBUTE read = {row.destroyed ? CKA_LABEL : row.type, value.data(), value.size()};
        std::uint64_t size = 0;
        if (row.destroyed) {
          if (std::string(row.kind) == "key") {
            // Its cipher set-up refuses it (as a handle the object API does not know).
            Kavro::CK_DEVALG_DATA op = {};
            CK_MECHANISM rsa = {CKM_RSA_PKCS, nullptr, 0};
            EXPECT_NE(P11_TOKEN_EncryptInit(&op, &rsa, old), 0u);
          }
          EXPECT_EQ(P11_TOKEN_GetAttribute(old, &read, 1), P11T_E_HANDLE_INVALID);
          EXPECT_EQ(P11_TOKEN_GetObjectSize(old, &size), P11T_E_HANDLE_INVALID);
        } else {
          ASSERT_EQ(P11_TOKEN_GetAttribute(old, &read, 1), 0u);
          ASSERT_LE(read.ulValueLen, value.size());
          EXPECT_EQ(value.substr(0, read.ulValueLen), row.to) << "through the kept handle";
        }
      }
      // What this process finds and reads now, its caches kept.
      const auto sees = [&](CK_SESSION_HANDLE s, const char* when) {
        SCOPED_TRACE(when);
        if (row.destroyed) {
          CK_ATTRIBUTE label = {CKA_LABEL, nullptr, 0};
          EXPECT_EQ(C_GetAttributeValue(s, old, &label, 1), CKR_OBJECT_HANDLE_INVALID);
          EXPECT_TRUE(FindLabel(s, "first").empty());
          return;
        }
        EXPECT_EQ(Value(s, old, row.type), row.to) << "through the kept handle";
        EXPECT_EQ(FindValue(s, row.type, row.to), std::vector<CK_OBJECT_HANDLE>{old});
        if (!from.empty() && from != row.to) {
          const auto byOld = FindValue(s, row.type, from);  // (the fillers' value is "payload")
          EXPECT_EQ(std::count(byOld.begin(), byOld.end(), old), 0) << "by the old value";
        }
        EXPECT_EQ(Value(s, old, row.type), row.to) << "after the searches";
      };
      if (row.ownAfter) {
        CK_ATTRIBUTE again[] = {{CKA_LABEL, const_cast<char*>("filler"), 6}};
        ASSERT_EQ(C_SetAttributeValue(shared, fillers.front(), again, 1), CKR_OK);
      }
      const std::size_t commands = host.Log("a").size();
      sees(shared, "the same session");
      if (row.own) {
        EXPECT_EQ(host.Log("a").size(), commands)
            << "this process's own write read again from the key";
      }
      const CK_SESSION_HANDLE other = Open(slot, kRw);
      sees(other, "a new session");
      EXPECT_EQ(C_CloseSession(other), CKR_OK);
      ASSERT_EQ(Login(shared), CKR_OK);
      sees(shared, "logged in");
      ASSERT_EQ(C_Logout(shared), CKR_OK);
      sees(shared, "after the logout");
      ASSERT_NO_FATAL_FAILURE(giveBack(row.destroyed ? 0 : old));
      continue;
    }
    if (row.relabel != nullptr) {
      const std::vector<std::string> args = {std::to_string(slot), "first", row.relabel};
      const long long relabelled = row.asUser
                                       ? rnbtest::AsOtherUser(65534, "RelabelsTheObject", args)
                                       : rnbtest::InChild("RelabelsTheObject", args);
      if (relabelled == -1) {
        // No other user can be taken here: the object goes as the next row expects.
        ASSERT_NO_FATAL_FAILURE(giveBack(old));
        continue;
      }
      ASSERT_EQ(relabelled, 0);
      // The same object: found once the slot is read again, read, changed and destroyed through
      // its handle as before.
      ASSERT_EQ(P11_TOKEN_CleanCache(slot, 3), 0u);
      EXPECT_EQ(FindLabel(shared, row.relabel), std::vector<CK_OBJECT_HANDLE>{old});
      EXPECT_EQ(Value(shared, old, CKA_LABEL), row.relabel);
      CK_ATTRIBUTE back[] = {{CKA_LABEL, const_cast<char*>("first"), 5}};
      EXPECT_EQ(C_SetAttributeValue(shared, old, back, 1), CKR_OK);
      EXPECT_EQ(FindLabel(shared, "first"), std::vector<CK_OBJECT_HANDLE>{old});
      EXPECT_EQ(C_DestroyObject(shared, old), CKR_OK);
      EXPECT_TRUE(FindLabel(shared, "first").empty());
      // The entry given back to the store's fillers.
      CK_OBJECT_HANDLE filler = 0;
      ASSERT_EQ(MakeData(shared, "filler", true, &filler), CKR_OK);
      fillers.push_back(filler);
      continue;
    }
    if (row.elsewhere) {
      ASSERT_EQ(rnbtest::InChild("TakesTheEntryOf",
                                 {std::to_string(slot), "first", row.kind, "second"}),
                0u);
    } else {
      ASSERT_EQ(C_DestroyObject(shared, old), CKR_OK);
      ASSERT_EQ(make(row, "second", &taker), CKR_OK);
    }
    CK_ATTRIBUTE rename[] = {{CKA_LABEL, const_cast<char*>("renamed"), 7}};
    EXPECT_EQ(C_SetAttributeValue(shared, old, rename, 1), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(C_DestroyObject(shared, old), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(Value(shared, old, CKA_LABEL), "");
    if (row.elsewhere) {
      // The refusal found the slot's store changed: the next search reads it again and lists
      // what another process stored, also once the slot is read again (as the bank plug-in
      // lists: the object API's cache dropped first).
      EXPECT_EQ(FindLabel(shared, "second").size(), 1u);
      ASSERT_EQ(P11_TOKEN_CleanCache(slot, 3), 0u);
      const auto found = FindLabel(shared, "second");
      ASSERT_EQ(found.size(), 1u);
      taker = found[0];
    }
    fillers.push_back(taker);
    // The entry of a stored object's handle: slot x 1000 + entry, or slot << 16 | entry.
    const auto entry = [slot](CK_OBJECT_HANDLE h) {
      const CK_OBJECT_HANDLE low = rnbtest::HandleInSlot(h);
      return low > slot * 1000 && low <= slot * 1000 + KAVROT_OBJECT_ENTRIES ? low - slot * 1000
                                                                              : low & 0xFFFF;
    };
    EXPECT_EQ(entry(taker), entry(old)) << "the entry given back";
    EXPECT_NE(taker, old) << "under another handle";
    EXPECT_EQ(Value(shared, taker, CKA_LABEL), "second") << "untouched";
    EXPECT_TRUE(FindLabel(shared, "renamed").empty());
    EXPECT_TRUE(FindLabel(shared, "first").empty());
  }
  for (CK_OBJECT_HANDLE h : fillers) EXPECT_EQ(C_DestroyObject(shared, h), CKR_OK);
}

// A session reaches the objects of its own key only: a read, change or destruction through a
// session of another key answers CKR_OBJECT_HANDLE_INVALID (an operation's start with a key of
// another key CKR_KEY_HANDLE_INVALID) and touches neither key's objects (each key's store is
// worked on under its own lock, one key at a time). Rows: a data object of this library's list,
// a public key of the object API; both keys hold their object in the same entry.
TEST_F(Objects, ASessionOfAnotherKeyReachesNoObject) {
  const CK_SLOT_ID a = Plug("a");
  const CK_SLOT_ID b = Plug("b");
  const CK_SESSION_HANDLE onA = Open(a, kSharedRw);
  const CK_SESSION_HANDLE onB = Open(b, kSharedRw);
  struct Row {
    const char* what;
    std::function<CK_RV(CK_SESSION_HANDLE, const char*, CK_OBJECT_HANDLE*)> make;
    bool key;  // a key that verifications and encryptions start with
  } rows[] = {{"data object",
               [](CK_SESSION_HANDLE s, const char* label, CK_OBJECT_HANDLE* h) {
                 return MakeData(s, label, true, h);
               },
               false},
              {"public key", MakePublicKey, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    CK_OBJECT_HANDLE ofA = 0, ofB = 0;
    ASSERT_EQ(row.make(onA, "of a", &ofA), CKR_OK);
    ASSERT_EQ(row.make(onB, "of b", &ofB), CKR_OK);
    // The entry of a stored object's handle: slot x 1000 + entry, or slot << 16 | entry.
    const auto entry = [](CK_SLOT_ID slot, CK_OBJECT_HANDLE h) {
      const CK_OBJECT_HANDLE low = rnbtest::HandleInSlot(h);
      return low > slot * 1000 && low <= slot * 1000 + KAVROT_OBJECT_ENTRIES ? low - slot * 1000
                                                                              : low & 0xFFFF;
    };
    ASSERT_EQ(entry(a, ofA), entry(b, ofB)) << "the same entry";
    EXPECT_EQ(Value(onA, ofB, CKA_LABEL), "");
    CK_ULONG size = 0;
    EXPECT_EQ(C_GetObjectSize(onA, ofB, &size), CKR_OBJECT_HANDLE_INVALID);
    if (row.key) {
      CK_MECHANISM verify = {CKM_SHA256_RSA_PKCS, nullptr, 0};
      EXPECT_EQ(C_VerifyInit(onA, &verify, ofB), CKR_KEY_HANDLE_INVALID);
      CK_MECHANISM encrypt = {CKM_RSA_PKCS, nullptr, 0};
      EXPECT_EQ(C_EncryptInit(onA, &encrypt, ofB), CKR_KEY_HANDLE_INVALID);
      EXPECT_EQ(C_VerifyInit(onB, &verify, ofB), CKR_OK) << "its own session starts";
      CK_BYTE data[] = {1, 2, 3}, signature[128] = {};
      C_Verify(onB, data, sizeof data, signature, sizeof signature);
    }
    CK_ATTRIBUTE rename[] = {{CKA_LABEL, const_cast<char*>("renamed"), 7}};
    EXPECT_EQ(C_SetAttributeValue(onA, ofB, rename, 1), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(C_DestroyObject(onA, ofB), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(C_DestroyObject(onB, ofA), CKR_OBJECT_HANDLE_INVALID);
    ASSERT_EQ(P11_TOKEN_CleanCache(0, 3), 0u);
    EXPECT_EQ(FindLabel(onA, "of a").size(), 1u);
    EXPECT_EQ(FindLabel(onB, "of b").size(), 1u);
    EXPECT_TRUE(FindLabel(onA, "renamed").empty());
    EXPECT_TRUE(FindLabel(onB, "renamed").empty());
    for (const CK_SESSION_HANDLE s : {onA, onB})
      for (const CK_OBJECT_HANDLE h : FindLabel(s, s == onA ? "of a" : "of b"))
        EXPECT_EQ(C_DestroyObject(s, h), CKR_OK);
  }
}

// One thread makes and destroys token data objects on a key holding no other public object, so
// that every search of another thread reads the key's store again: no object destroyed comes
// back, neither to a search nor to a read through a handle a search handed out before.
TEST_F(Objects, DestroyedObjectsStayDestroyedBesideSearches) {
  const CK_SLOT_ID slot = Plug("e");
  const CK_SESSION_HANDLE shared = Open(slot, kSharedRw);
  const CK_SESSION_HANDLE reader = Open(slot);
  constexpr int kRounds = 120;
  std::atomic<bool> done{false};
  std::atomic<int> searchFailures{0};
  std::vector<CK_OBJECT_HANDLE> seen;  // every handle the searches handed out
  std::thread searcher([&] {
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}};
    while (!done) {
      if (C_FindObjectsInit(reader, t, 1) != CKR_OK) {
        ++searchFailures;
        continue;
      }
      CK_OBJECT_HANDLE h[8];
      CK_ULONG n = 0;
      if (C_FindObjects(reader, h, 8, &n) != CKR_OK) ++searchFailures;
      C_FindObjectsFinal(reader);
      seen.insert(seen.end(), h, h + n);
    }
  });
  std::vector<CK_OBJECT_HANDLE> made;
  for (int i = 0; i < kRounds; ++i) {
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(MakeData(shared, "passing", true, &h), CKR_OK) << i;
    made.push_back(h);
    ASSERT_EQ(C_DestroyObject(shared, h), CKR_OK) << i;
  }
  done = true;
  searcher.join();
  EXPECT_EQ(searchFailures.load(), 0);
  EXPECT_TRUE(FindLabel(reader, "passing").empty()) << "listed again in this process";
  std::sort(seen.begin(), seen.end());
  seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
  seen.insert(seen.end(), made.begin(), made.end());
  int readable = 0;
  for (CK_OBJECT_HANDLE h : seen) {
    CK_ULONG size = 0;
    readable += C_GetObjectSize(reader, h, &size) != CKR_OBJECT_HANDLE_INVALID;
  }
  EXPECT_EQ(readable, 0) << "of " << seen.size() << " handles of destroyed objects";
  // A new object takes the entry: no handle of the destroyed ones names it.
  CK_OBJECT_HANDLE last = 0;
  ASSERT_EQ(MakeData(shared, "last", true, &last), CKR_OK);
  for (CK_OBJECT_HANDLE h : seen) {
    CK_ATTRIBUTE rename[] = {{CKA_LABEL, const_cast<char*>("renamed"), 7}};
    EXPECT_EQ(C_SetAttributeValue(shared, h, rename, 1), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(C_DestroyObject(shared, h), CKR_OBJECT_HANDLE_INVALID);
  }
  EXPECT_EQ(FindLabel(reader, "last"), std::vector<CK_OBJECT_HANDLE>{last});
}

// Beside a thread that logs in and out in a loop, or one that lists the key's objects afresh in a
// loop (a drop of the object API's cache and a search, as the bank plug-in lists), a valid
// public object's calls answer as they would alone: every change of it takes and reads back, and
// every search lists it, none failing for the objects the other thread takes away meanwhile.
// Rows: a data object of this library's list, a public key of the object API, and the
// container-names data object the object API keeps for that key's container (held in the
// process: a refresh keeps it under its handle, and a search lists it before the refresh or as
// the load after it finds it, never without it); each beside a thread that logs in and out, one
// that refreshes the cache (as the bank plug-in does before each listing) and searches, and one
// that logs in and out and refreshes. RNB_TEST_SOAK=N renames N times as often.
TEST_F(Objects, CallsOnAPublicObjectBesideLogoutsAndDropsAnswerAsAlone) {
  SKIP_WITHOUT(KavroT_Login);
  const CK_SLOT_ID slot = Plug("k", kButtonless);
  const CK_SESSION_HANDLE s = Open(slot, kRw);
  ASSERT_EQ(Login(s), CKR_OK);
  CK_OBJECT_HANDLE secret = 0, data = 0, key = 0;
  ASSERT_EQ(MakeData(s, "secret", true, &secret, true), CKR_OK);
  ASSERT_EQ(MakeData(s, "public", true, &data), CKR_OK);
  ASSERT_EQ(MakePublicKey(s, "key", &key), CKR_OK);
  ASSERT_EQ(C_Logout(s), CKR_OK);
  CK_OBJECT_CLASS dataClass = CKO_DATA;
  CK_ATTRIBUTE namesT[] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                           {CKA_VALUE, const_cast<char*>("kavro-names"), 12}};
  const std::vector<CK_OBJECT_HANDLE> names = FindAll(s, namesT, 2);
  ASSERT_EQ(names.size(), 1u) << "the public key's container";
  const CK_OBJECT_HANDLE containerNames = names[0];

  const int kRenames = rnbtest::SoakRounds(40);
  const CK_SESSION_HANDLE other = Open(slot, kRw);
  const CK_SESSION_HANDLE searcher = Open(slot);
  const std::function<void()> beside[] = {[&] {
                                            if (Login(other) == CKR_OK) C_Logout(other);
                                          },
                                          [&] {
                                            P11_TOKEN_CleanCache(slot, 3);
                                            FindLabel(other, "public");
                                          },
                                          [&] {
                                            if (Login(other) == CKR_OK) C_Logout(other);
                                            P11_TOKEN_CleanCache(slot, 3);
                                          }};
  const char* const besides[] = {" beside logouts", " beside drops of the cache",
                                 " beside logouts and refreshes of the cache"};
  for (int loop = 0; loop < 3; ++loop) {
    for (CK_OBJECT_HANDLE h : {data, key, containerNames}) {
      SCOPED_TRACE(std::string(h == data  ? "data object"
                               : h == key ? "public key"
                                          : "the public key's container-names data object") +
                   besides[loop]);
      std::atomic<bool> done{false};
      std::atomic<int> loops{0};
      std::thread looper([&] {
        while (!done) {
          beside[loop]();
          ++loops;
        }
      });
      // The calls that did not answer CKR_OK: what and which answer.
      std::vector<std::pair<std::string, CK_RV>> failed;
      for (int i = 0; i < kRenames; ++i) {
        const std::string label = "renamed " + std::to_string(i);
        CK_ATTRIBUTE t[] = {{CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
        const CK_RV renamed = C_SetAttributeValue(s, h, t, 1);
        if (renamed != CKR_OK) failed.emplace_back("rename " + std::to_string(i), renamed);
        CK_OBJECT_CLASS cls = h == key ? CKO_PUBLIC_KEY : CKO_DATA;
        CK_ATTRIBUTE byClass[] = {{CKA_CLASS, &cls, sizeof cls}};
        const CK_RV init = C_FindObjectsInit(searcher, byClass, 1);
        CK_OBJECT_HANDLE found[8];
        CK_ULONG n = 0;
        const CK_RV next = init == CKR_OK ? C_FindObjects(searcher, found, 8, &n) : init;
        C_FindObjectsFinal(searcher);
        const bool listed = std::find(found, found + n, h) != found + n;
        if (next != CKR_OK || !listed)
          failed.emplace_back("search " + std::to_string(i), next != CKR_OK ? next : 0xFFFF);
        EXPECT_EQ(Value(s, h, CKA_LABEL), label);
      }
      done = true;
      looper.join();
      EXPECT_EQ(failed, (std::vector<std::pair<std::string, CK_RV>>{}))
          << loops << " rounds beside (0xFFFF: not listed)";
    }
  }
}

TEST_F(Objects, SensitiveValuesAndTheKeyTypeFixUp) {
  const CK_SLOT_ID slot = Plug("a");
  const CK_SESSION_HANDLE s = Open(slot, kRw);
  CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
  std::uint32_t keyType4 = CKK_AES;
  unsigned char key[16] = {1, 2, 3};
  struct Case {
    CK_BBOOL sensitive, extractable;
    CK_RV want;
  } cases[] = {{CK_TRUE, CK_TRUE, CKR_ATTRIBUTE_SENSITIVE},
               {CK_FALSE, CK_FALSE, CKR_ATTRIBUTE_SENSITIVE},
               {CK_FALSE, CK_TRUE, CKR_OK}};
  for (Case c : cases) {
    SCOPED_TRACE(testing::Message() << "sensitive " << int(c.sensitive) << " extractable "
                                    << int(c.extractable));
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_KEY_TYPE, &keyType4, 4},
                        {CKA_SENSITIVE, &c.sensitive, 1},
                        {CKA_EXTRACTABLE, &c.extractable, 1},
                        {CKA_VALUE, key, sizeof key}};
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(C_CreateObject(s, t, 5, &h), CKR_OK);
    unsigned char out[16] = {};
    CK_ATTRIBUTE read[] = {{CKA_VALUE, out, sizeof out}};
    EXPECT_EQ(C_GetAttributeValue(s, h, read, 1), c.want);
    if (c.want == CKR_OK) {
      EXPECT_EQ(std::memcmp(out, key, 16), 0);
    } else {
      EXPECT_EQ(read[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
      EXPECT_EQ(out[0], 0) << "nothing of the key handed out";
    }

    // The key type kept in 4 bytes: 8 handed out into room for 8, nothing beyond 4 bytes of room.
    unsigned char eight[12];
    std::memset(eight, 0xAA, sizeof eight);
    CK_ATTRIBUTE kt = {CKA_KEY_TYPE, eight, 8};
    EXPECT_EQ(C_GetAttributeValue(s, h, &kt, 1), CKR_OK);
    EXPECT_EQ(kt.ulValueLen, 8u);
    CK_ULONG got = 0;
    std::memcpy(&got, eight, 8);
    EXPECT_EQ(got, CKK_AES);
    EXPECT_EQ(eight[8], 0xAA);
    unsigned char four[8];
    std::memset(four, 0xAA, sizeof four);
    kt = {CKA_KEY_TYPE, four, 4};
    C_GetAttributeValue(s, h, &kt, 1);
    EXPECT_EQ(four[4], 0xAA) << "no write beyond the room";
    kt = {CKA_KEY_TYPE, nullptr, 0};
    EXPECT_EQ(C_GetAttributeValue(s, h, &kt, 1), CKR_OK);
    EXPECT_EQ(kt.ulValueLen, 8u);

    CK_ATTRIBUTE missing = {CKA_MODULUS, nullptr, 0};
    EXPECT_EQ(C_GetAttributeValue(s, h, &missing, 1), CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(missing.ulValueLen, CK_UNAVAILABLE_INFORMATION);
  }
}

// Another process, with the library of its own, on the key of slot args[0]: a session (read-write
// with a login when args[1] is "login", read-only else) that finds one object labelled args[2].
RNB_BODY(FindsOneLabelled) {
  CK_SESSION_HANDLE t = 0;
  const bool login = call.Text(1) == "login";
  return rnbtest::Pass(
      C_Initialize(nullptr) == CKR_OK &&
      C_OpenSession(static_cast<CK_SLOT_ID>(call.Int(0)), login ? kRw : CKF_SERIAL_SESSION,
                    nullptr, nullptr, &t) == CKR_OK &&
      (!login || Login(t) == CKR_OK) && FindLabel(t, call.Text(2).c_str()).size() == 1);
}
// Another process logs in on the key of slot args[0] and stores a private data object labelled
// args[1].
RNB_BODY(StoresPrivateData) {
  CK_SESSION_HANDLE t = 0;
  CK_OBJECT_HANDLE h = 0;
  return rnbtest::Pass(C_Initialize(nullptr) == CKR_OK &&
                       C_OpenSession(static_cast<CK_SLOT_ID>(call.Int(0)), kRw, nullptr, nullptr,
                                     &t) == CKR_OK &&
                       Login(t) == CKR_OK &&
                       MakeData(t, call.Text(1).c_str(), true, &h, true) == CKR_OK);
}

// A search reads the slot into the object API's cache; the objects this library stores after it
// (data objects, secret keys made or generated) are changed all the same, listed once, and the
// change is on the key for another process.
TEST_F(Objects, ObjectsMadeAfterASearchCanBeChanged) {
  SKIP_WITHOUT(KavroT_Login);
  const CK_SLOT_ID slot = Plug("k", kButtonless);
  const CK_SESSION_HANDLE s = Open(slot, kRw);
  ASSERT_EQ(Login(s), CKR_OK);
  CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
  CK_KEY_TYPE des3 = CKK_DES3;
  TestPki::Bytes value = TestPki::FromHex("0123456789ABCDEFFEDCBA98765432100123456789ABCDEF");
  CK_ATTRIBUTE keyT[] = {{CKA_CLASS, &secret, sizeof secret},
                         {CKA_KEY_TYPE, &des3, sizeof des3},
                         {CKA_TOKEN, &kTrue, 1},
                         {CKA_LABEL, const_cast<char*>("made"), 4},
                         {CKA_VALUE, value.data(), value.size()}};
  CK_ATTRIBUTE genT[] = {{CKA_TOKEN, &kTrue, 1}, {CKA_LABEL, const_cast<char*>("made"), 4}};
  CK_MECHANISM gen = {CKM_DES3_KEY_GEN, nullptr, 0};
  const struct Row {
    const char* what;
    std::function<CK_RV(CK_OBJECT_HANDLE*)> make;
  } rows[] = {
      {"data object", [&](CK_OBJECT_HANDLE* h) { return MakeData(s, "made", true, h); }},
      {"private data object",
       [&](CK_OBJECT_HANDLE* h) { return MakeData(s, "made", true, h, true); }},
      {"secret key", [&](CK_OBJECT_HANDLE* h) { return C_CreateObject(s, keyT, 5, h); }},
      {"generated secret key",
       [&](CK_OBJECT_HANDLE* h) { return C_GenerateKey(s, &gen, genT, 2, h); }},
  };
  const CK_SESSION_HANDLE shared = Open(slot, kSharedRw);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    FindAll(s, nullptr, 0);  // the object API holds the slot's objects
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(row.make(&h), CKR_OK);
    CK_ATTRIBUTE label[] = {{CKA_LABEL, const_cast<char*>("renamed"), 7}};
    EXPECT_EQ(C_SetAttributeValue(s, h, label, 1), CKR_OK);
    EXPECT_EQ(C_SetAttributeValue(s, h, label, 1), CKR_OK) << "and again";
    EXPECT_EQ(FindLabel(s, "renamed"), std::vector<CK_OBJECT_HANDLE>{h});
    EXPECT_TRUE(FindLabel(s, "made").empty());
    EXPECT_EQ(rnbtest::InChild("FindsOneLabelled", {std::to_string(slot), "login", "renamed"}), 0u)
        << "the change is on the key";
    ASSERT_EQ(C_DestroyObject(shared, h), CKR_OK);
  }
}

// Private objects, their values and their use go only to sessions the user logged in, and to the
// shared session while this process holds the PIN (the bank plug-in's road verifies it through
// the token layer): not after C_Logout, not to a new session once all are closed, not to the
// shared session before the PIN is held nor after its own logout, nor to an application's session
// beside it; whether this process made them or another one. A key an operation would start with
// is unknown then (cipher and signature starts alike), and an operation begun with one does not
// outlast the logout.
TEST_F(Objects, PrivateObjectsGoOnlyToLoggedInSessions) {
  SKIP_WITHOUT(KavroT_Login);
  const CK_SLOT_ID slot = Plug("k", kButtonless);
  ASSERT_EQ(rnbtest::InChild("StoresPrivateData", {std::to_string(slot), "theirs"}), 0u);
  // A private key's record in the public area without CKA_PRIVATE, as the token API's own
  // writers can store it: private by its class, so found and read only as the others are.
  {
    const std::vector<unsigned char> record = {
        0, 0, 0, 0, 4, 0, 0, 0, 3, 0, 0, 0,                          // CKA_CLASS: private key
        0, 1, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0,                          // CKA_KEY_TYPE: RSA
        1, 0, 0, 0, 1, 0, 0, 0, 1,                                   // CKA_TOKEN
        3, 0, 0, 0, 7, 0, 0, 0, 'c', 'l', 'a', 's', 's', 'e', 'd'};  // CKA_LABEL
    std::uint32_t index = 0;
    ASSERT_EQ(KavroT_CreateObject(static_cast<std::uint32_t>(slot), 2, &index,
                                  const_cast<unsigned char*>(record.data()),
                                  static_cast<std::uint32_t>(record.size()), 0),
              0u);
  }
  CK_SESSION_HANDLE s = Open(slot, kRw);
  ASSERT_EQ(Login(s), CKR_OK);
  const std::vector<CK_OBJECT_HANDLE> classed = FindLabel(s, "classed");
  ASSERT_EQ(classed.size(), 1u);
  EXPECT_EQ(Value(s, classed[0], CKA_LABEL), "classed") << "read while logged in";
  CK_OBJECT_HANDLE mine = 0, shown = 0, key = 0, pub = 0, pri = 0;
  ASSERT_EQ(MakeData(s, "mine", true, &mine, true), CKR_OK);
  ASSERT_EQ(MakeData(s, "shown", true, &shown), CKR_OK);
  CK_ATTRIBUTE genT[] = {{CKA_TOKEN, &kTrue, 1},
                         {CKA_LABEL, const_cast<char*>("mine"), 4},
                         {CKA_SENSITIVE, &kFalse, 1},
                         {CKA_ENCRYPT, &kTrue, 1},
                         {CKA_DECRYPT, &kTrue, 1}};
  CK_MECHANISM gen = {CKM_DES3_KEY_GEN, nullptr, 0};
  ASSERT_EQ(C_GenerateKey(s, &gen, genT, 5, &key), CKR_OK);
  CK_ULONG bits = 1024;
  CK_BYTE exponent[] = {1, 0, 1};
  CK_ATTRIBUTE pubT[] = {{CKA_TOKEN, &kTrue, 1},
                         {CKA_VERIFY, &kTrue, 1},
                         {CKA_MODULUS_BITS, &bits, sizeof bits},
                         {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent}};
  CK_ATTRIBUTE priT[] = {{CKA_TOKEN, &kTrue, 1}, {CKA_SIGN, &kTrue, 1}};
  CK_MECHANISM pairGen = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  ASSERT_EQ(C_GenerateKeyPair(s, &pairGen, pubT, 4, priT, 2, &pub, &pri), CKR_OK);
  // A private key of the object API (imported whole), which a logout drops from its cache.
  std::vector<TestPki::Bytes> parts;
  std::vector<CK_ATTRIBUTE> importT = rnbtest::RsaPrivateKeyTemplate(TestPki::RsaKey(1024), true,
                                                                     &parts);
  importT.push_back({CKA_ENCRYPT, &kTrue, 1});
  importT.push_back({CKA_DECRYPT, &kTrue, 1});
  CK_OBJECT_HANDLE imported = 0;
  ASSERT_EQ(C_CreateObject(s, importT.data(), importT.size(), &imported), CKR_OK);
  const auto theirs = FindLabel(s, "theirs");
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_EQ(Value(s, theirs[0], CKA_VALUE), "payload") << "read while logged in";

  // The starts of the operations with the private keys: cipher (the DES3 key), signature (the
  // pair's private key).
  CK_BYTE iv[8] = {};
  CK_MECHANISM des3 = {CKM_DES3_CBC_PAD, iv, sizeof iv};
  CK_MECHANISM sha256 = {CKM_SHA256_RSA_PKCS, nullptr, 0};
  auto starts = [&](CK_SESSION_HANDLE t) {
    return std::vector<CK_RV>{C_EncryptInit(t, &des3, key), C_DecryptInit(t, &des3, key),
                              C_SignInit(t, &sha256, pri)};
  };
  auto encrypts = [&](CK_SESSION_HANDLE t) {
    CK_BYTE in[16] = "statement 2026", out[32];
    CK_ULONG n = sizeof out;
    return C_Encrypt(t, in, sizeof in, out, &n);
  };
  auto updates = [&](CK_SESSION_HANDLE t) {
    CK_BYTE in[16] = "statement 2026", out[32];
    CK_ULONG n = sizeof out;
    return C_EncryptUpdate(t, in, sizeof in, out, &n);
  };
  EXPECT_EQ(starts(s), std::vector<CK_RV>(3, CKR_OK)) << "logged in";
  ASSERT_EQ(C_EncryptInit(s, &des3, key), CKR_OK);
  EXPECT_EQ(encrypts(s), CKR_OK);

  // What a session that does not see private objects finds, reads and uses: the public object
  // only.
  auto expectHidden = [&](CK_SESSION_HANDLE t, const char* when) {
    SCOPED_TRACE(when);
    EXPECT_TRUE(FindLabel(t, "mine").empty());
    EXPECT_TRUE(FindLabel(t, "theirs").empty());
    EXPECT_TRUE(FindLabel(t, "classed").empty());
    EXPECT_EQ(FindLabel(t, "shown"), std::vector<CK_OBJECT_HANDLE>{shown});
    for (CK_OBJECT_HANDLE h : {mine, key, theirs[0], pri, classed[0]}) {
      char out[32] = {};
      CK_ATTRIBUTE v[] = {{CKA_VALUE, out, sizeof out}};
      EXPECT_EQ(C_GetAttributeValue(t, h, v, 1), CKR_OBJECT_HANDLE_INVALID);
      EXPECT_EQ(out[0], 0) << "nothing of the value handed out";
      CK_ULONG size = 0;
      EXPECT_EQ(C_GetObjectSize(t, h, &size), CKR_OBJECT_HANDLE_INVALID);
      CK_ATTRIBUTE label[] = {{CKA_LABEL, const_cast<char*>("seen"), 4}};
      EXPECT_EQ(C_SetAttributeValue(t, h, label, 1), CKR_OBJECT_HANDLE_INVALID);
    }
    EXPECT_EQ(starts(t), std::vector<CK_RV>(3, CKR_KEY_HANDLE_INVALID));
    // The object API's private key (dropped from its cache by a logout): the key handle's code.
    CK_MECHANISM rsa = {CKM_RSA_PKCS, nullptr, 0};
    EXPECT_EQ(C_EncryptInit(t, &rsa, imported), CKR_KEY_HANDLE_INVALID);
    EXPECT_EQ(C_DecryptInit(t, &rsa, imported), CKR_KEY_HANDLE_INVALID);
    EXPECT_EQ(encrypts(t), CKR_OPERATION_NOT_INITIALIZED) << "nothing encrypts";
  };
  auto expectSeen = [&](CK_SESSION_HANDLE t, const char* when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(FindLabel(t, "theirs"), theirs);
    EXPECT_EQ(Value(t, theirs[0], CKA_VALUE), "payload");
    EXPECT_EQ(FindLabel(t, "classed"), classed);
    EXPECT_EQ(Value(t, classed[0], CKA_LABEL), "classed");
    EXPECT_EQ(starts(t), std::vector<CK_RV>(3, CKR_OK));
    ASSERT_EQ(C_EncryptInit(t, &des3, key), CKR_OK);
    EXPECT_EQ(encrypts(t), CKR_OK);
  };
  // The logout ends the encryption begun with the private key: no step of it runs, in one part or
  // in several.
  ASSERT_EQ(C_EncryptInit(s, &des3, key), CKR_OK);
  ASSERT_EQ(C_Logout(s), CKR_OK);
  EXPECT_EQ(updates(s), CKR_OPERATION_NOT_INITIALIZED) << "begun before the logout";
  EXPECT_EQ(encrypts(s), CKR_OPERATION_NOT_INITIALIZED) << "begun before the logout";
  EXPECT_EQ(updates(s), CKR_OPERATION_NOT_INITIALIZED) << "begun before the logout";
  expectHidden(s, "after C_Logout");
  ASSERT_EQ(Login(s), CKR_OK);
  EXPECT_EQ(FindLabel(s, "mine").size(), 2u) << "the data object and the key, logged in again";
  EXPECT_EQ(FindLabel(s, "theirs"), theirs);
  ASSERT_EQ(C_CloseAllSessions(slot), CKR_OK);
  s = Open(slot, kRw);
  expectHidden(s, "in a new session once all were closed");
  ASSERT_EQ(C_CloseSession(s), CKR_OK);
  s = Open(slot);
  expectHidden(s, "in a new read-only session");

  // The shared session (the bank plug-in's flags). Closing the sessions left the PIN held in
  // the token layer; nobody holds it once the token layer logs out.
  ASSERT_EQ(KavroT_Logout(static_cast<std::uint32_t>(slot), 0), 0u);
  const CK_SESSION_HANDLE shared = Open(slot, 0x80010006);
  expectHidden(shared, "in the shared session before any login");
  // The PIN held through the token layer, as the bank plug-in holds it.
  std::string pin = UserPin();
  ASSERT_EQ(KavroT_Login(static_cast<std::uint32_t>(slot), KAVROT_USER_USER,
                         reinterpret_cast<unsigned char*>(pin.data()), 8),
            0u);
  expectSeen(shared, "in the shared session, the PIN held");
  expectHidden(s, "in a public session beside it");
  // An application's session in the process of the bank plug-in is a session of its own.
  const CK_SESSION_HANDLE app = Open(slot, kRw);
  EXPECT_NE(app, shared);
  expectHidden(app, "in an application's session beside the shared one");
  ASSERT_EQ(C_Logout(shared), CKR_OK) << "the shared session's logout ends the hold";
  EXPECT_EQ(C_Logout(shared), CKR_USER_NOT_LOGGED_IN);
  expectHidden(shared, "in the shared session after its logout");
  expectHidden(app, "in the application's session after the shared session's logout");
  // The application logs in and out in its own session: the shared one sees them only meanwhile.
  ASSERT_EQ(Login(app), CKR_OK);
  expectSeen(app, "in the application's session, logged in");
  expectSeen(shared, "in the shared session, the application logged in");
  ASSERT_EQ(C_Logout(app), CKR_OK);
  expectHidden(app, "in the application's session after its own logout");
  expectHidden(shared, "in the shared session after the application's logout");
}

// A session object made while another thread closes its session goes with the session: a new
// session never finds it.
TEST_F(Objects, ASessionObjectMadeWhileItsSessionClosesGoesWithIt) {
  const CK_SLOT_ID slot = Plug("a");
  constexpr int kRounds = 300;
  int made = 0;
  for (int round = 0; round < kRounds; ++round) {
    const CK_SESSION_HANDLE s = Open(slot, kRw);
    std::atomic<bool> go{false};
    CK_RV rv = CKR_GENERAL_ERROR;
    std::thread maker([&] {
      while (!go) std::this_thread::yield();
      CK_OBJECT_HANDLE h = 0;
      rv = MakeData(s, "orphan", false, &h);
    });
    go = true;
    if (round % 2 != 0) std::this_thread::yield();
    ASSERT_EQ(C_CloseSession(s), CKR_OK);
    maker.join();
    made += rv == CKR_OK;
    EXPECT_TRUE(rv == CKR_OK || rv == CKR_SESSION_HANDLE_INVALID || rv == CKR_SESSION_CLOSED)
        << std::hex << rv;
  }
  const CK_SESSION_HANDLE again = Open(slot);
  EXPECT_TRUE(FindLabel(again, "orphan").empty()) << made << " objects made";
}

// A private key destroyed on a key without a button: the key answers its deletion at once (900A,
// or 9000), which is a deletion; the object goes with the first destruction. Rows: a key that
// deletes through its security environment, one that takes a list of key pairs ("8436").
TEST_F(Objects, APrivateKeyOfAKeyWithoutAButtonGoesAtOnce) {
  SKIP_WITHOUT(KavroT_Login);
  for (const char* model : {"", "8436"}) {
    SCOPED_TRACE(*model != '\0' ? model : "default model");
    rnbtest::Settings settings = kButtonless;
    if (*model != '\0') settings.push_back({"model", model});
    const std::string name = std::string("nb") + model;
    const CK_SLOT_ID slot = Plug(name, settings);
    const CK_SESSION_HANDLE shared = Open(slot, kSharedRw);
    ASSERT_EQ(Login(shared), CKR_OK);
    CK_ULONG bits = 1024;
    CK_BYTE exponent[] = {1, 0, 1};
    CK_ATTRIBUTE pubT[] = {{CKA_TOKEN, &kTrue, 1},
                           {CKA_MODULUS_BITS, &bits, sizeof bits},
                           {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent}};
    CK_ATTRIBUTE priT[] = {{CKA_TOKEN, &kTrue, 1}, {CKA_SIGN, &kTrue, 1}};
    CK_MECHANISM m = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE pub = 0, pri = 0;
    ASSERT_EQ(C_GenerateKeyPair(shared, &m, pubT, 3, priT, 2, &pub, &pri), CKR_OK);
    CK_BYTE id = 0;
    CK_ATTRIBUTE a = {CKA_KAVRO_KEYPAIR_ID, &id, 1};
    ASSERT_EQ(C_GetAttributeValue(shared, pri, &a, 1), CKR_OK);
    char file[32];
    std::snprintf(file, sizeof(file), "/keypairs/%02u.pem", static_cast<unsigned>(id));
    ASSERT_TRUE(std::ifstream(Dir(name) + file).good());
    // One container-names object for the pair's container, though both lists know it.
    CK_BYTE container[256];
    CK_ATTRIBUTE c = {CKA_KAVRO_CONTAINER, container, sizeof container};
    ASSERT_EQ(C_GetAttributeValue(shared, pub, &c, 1), CKR_OK);
    CK_OBJECT_CLASS data = CKO_DATA;
    CK_ATTRIBUTE names[] = {{CKA_CLASS, &data, sizeof data},
                            {CKA_VALUE, const_cast<char*>("kavro-names"), 12},
                            {CKA_KAVRO_CONTAINER, container, c.ulValueLen}};
    EXPECT_EQ(FindAll(shared, names, 3).size(), 1u) << "the container-names object once";

    EXPECT_EQ(C_DestroyObject(shared, pri), CKR_OK);
    EXPECT_FALSE(std::ifstream(Dir(name) + file).good()) << "the key pair is gone";
    EXPECT_EQ(C_DestroyObject(shared, pri), CKR_OBJECT_HANDLE_INVALID) << "the object too";
    ASSERT_EQ(C_CloseSession(shared), CKR_OK);
  }
}

TEST_F(Objects, InterleavedSearchesKeepTheirResults) {
  const CK_SLOT_ID slot = Plug("a");
  const CK_SESSION_HANDLE a = Open(slot, kRw);
  const CK_SESSION_HANDLE b = Open(slot, kRw);
  CK_OBJECT_HANDLE one = 0, two = 0;
  ASSERT_EQ(MakeData(a, "one", false, &one), CKR_OK);
  ASSERT_EQ(MakeData(a, "two", true, &two), CKR_OK);
  CK_OBJECT_HANDLE h[4];
  CK_ULONG n = 9;
  EXPECT_EQ(C_FindObjects(a, h, 4, &n), CKR_OPERATION_NOT_INITIALIZED);

  CK_ATTRIBUTE first[] = {{CKA_LABEL, const_cast<char*>("one"), 3}};
  CK_ATTRIBUTE second[] = {{CKA_LABEL, const_cast<char*>("two"), 3}};
  ASSERT_EQ(C_FindObjectsInit(a, first, 1), CKR_OK);
  ASSERT_EQ(C_FindObjectsInit(b, second, 1), CKR_OK);
  ASSERT_EQ(C_FindObjects(a, h, 4, &n), CKR_OK);
  EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>(h, h + n), std::vector<CK_OBJECT_HANDLE>{one});
  ASSERT_EQ(C_FindObjects(b, h, 4, &n), CKR_OK);
  EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>(h, h + n), std::vector<CK_OBJECT_HANDLE>{two});
  EXPECT_EQ(C_FindObjectsFinal(a), CKR_OK);
  EXPECT_EQ(C_FindObjectsFinal(b), CKR_OK);

  CK_ULONG size = 0;
  EXPECT_EQ(C_GetObjectSize(a, one, &size), CKR_OK);
  EXPECT_GT(size, 0u);
  EXPECT_EQ(C_GetObjectSize(a, 0x7777777, &size), CKR_OBJECT_HANDLE_INVALID);
}

TestPki::Bytes TestCertificate(const char* cn) {
  TestPki::CertSpec spec;
  spec.cn = cn;
  auto cert = TestPki::MakeCert(TestPki::RsaKey(1024), spec);
  return TestPki::ToDer(cert.get());
}

// A token certificate made in the session.
CK_RV MakeCertificate(CK_SESSION_HANDLE s, TestPki::Bytes& der, CK_OBJECT_HANDLE* h,
                      const char* label) {
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  CK_CERTIFICATE_TYPE type = CKC_X_509;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                      {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                      {CKA_TOKEN, &kTrue, 1},
                      {CKA_LABEL, const_cast<char*>(label), std::strlen(label)},
                      {CKA_VALUE, der.data(), der.size()}};
  return C_CreateObject(s, t, 5, h);
}

TEST_F(Objects, CertificateReachesTheKeyAndIsReadBack) {
  const CK_SLOT_ID slot = Plug("a");
  const CK_SESSION_HANDLE s = Open(slot, kRw);
  TestPki::Bytes der = TestCertificate();
  CK_OBJECT_HANDLE h = 0;
  ASSERT_EQ(MakeCertificate(s, der, &h), CKR_OK);
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  const CK_SESSION_HANDLE again = Open(slot);
  CK_ATTRIBUTE byClass[] = {{CKA_CLASS, &cls, sizeof cls}};
  const auto found = FindAll(again, byClass, 1);
  ASSERT_EQ(found.size(), 1u);
  CK_ATTRIBUTE read = {CKA_VALUE, nullptr, 0};
  ASSERT_EQ(C_GetAttributeValue(again, found[0], &read, 1), CKR_OK);
  TestPki::Bytes back(read.ulValueLen);
  read.pValue = back.data();
  ASSERT_EQ(C_GetAttributeValue(again, found[0], &read, 1), CKR_OK);
  EXPECT_EQ(back, der);
}

// READ BINARY commands the key received.
std::size_t ReadBinaries(const simkey::Host& host, const std::string& key) {
  std::size_t n = 0;
  for (const simkey::LogEntry& e : host.Log(key))
    if (!e.framing && e.command.size() >= 2 && e.command[1] == 0xB0) ++n;
  return n;
}

TEST_F(Objects, ASecondListingIsAnsweredFromTheDaemonsFileCache) {
  const CK_SLOT_ID slot = Plug("a");
  TestPki::Bytes der = TestCertificate();
  const CK_SESSION_HANDLE s = Open(slot, kRw);
  for (int i = 0; i < 3; ++i) {
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(MakeCertificate(s, der, &h), CKR_OK);
  }
  // The daemon forgets what it cached of the key's files.
  const rnbtest::Bytes dropped = rnbtest::KeyExchange(slot, {0x11, 0x11, 0x04, 0x00});
  ASSERT_EQ(dropped, (rnbtest::Bytes{0x90, 0x00}));
  // Every certificate and its value, the library initialised afresh.
  auto listing = [&] {
    EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(C_Initialize(nullptr), CKR_OK);
    host.ClearLog("a");
    const CK_SESSION_HANDLE again = Open(slot);
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_ATTRIBUTE byClass[] = {{CKA_CLASS, &cls, sizeof cls}};
    const auto found = FindAll(again, byClass, 1);
    EXPECT_EQ(found.size(), 3u);
    for (CK_OBJECT_HANDLE h : found) {
      TestPki::Bytes value(der.size() + 16);
      CK_ATTRIBUTE read = {CKA_VALUE, value.data(), value.size()};
      EXPECT_EQ(C_GetAttributeValue(again, h, &read, 1), CKR_OK);
      value.resize(read.ulValueLen);
      EXPECT_EQ(value, der);
    }
  };
  listing();
  EXPECT_GT(ReadBinaries(host, "a"), 0u) << "the first listing reads the key's files";
  listing();
  EXPECT_EQ(ReadBinaries(host, "a"), 0u) << "the second is answered by the daemon's cache";
}

// Another process stores the certificate args[1] (hex) on the key of slot args[0], and a data
// object labelled args[2] before it when one is given.
RNB_BODY(StoresACertificate) {
  CK_SESSION_HANDLE s = 0;
  CK_OBJECT_HANDLE data = 0, cert = 0;
  TestPki::Bytes der = call.Hex(1);
  return rnbtest::Pass(
      C_Initialize(nullptr) == CKR_OK &&
      C_OpenSession(static_cast<CK_SLOT_ID>(call.Int(0)), kRw, nullptr, nullptr, &s) == CKR_OK &&
      (call.Text(2).empty() || MakeData(s, call.Text(2).c_str(), true, &data) == CKR_OK) &&
      MakeCertificate(s, der, &cert) == CKR_OK);
}
// Another process finds the data object "theirs" with the value "ours" and one object labelled
// "renamed" on the key of slot args[0].
RNB_BODY(ReadsTheChanges) {
  CK_SESSION_HANDLE t = 0;
  if (C_Initialize(nullptr) != CKR_OK ||
      C_OpenSession(static_cast<CK_SLOT_ID>(call.Int(0)), CKF_SERIAL_SESSION, nullptr, nullptr,
                    &t) != CKR_OK)
    return 1;
  const auto d = FindLabel(t, "theirs");
  const auto c = FindLabel(t, "renamed");
  return rnbtest::Pass(d.size() == 1 && Value(t, d[0], CKA_VALUE) == "ours" && c.size() == 1);
}

// An application of an ordinary user on the key of slot args[0], beside another of the same
// user: makes a public data object labelled args[1] (no login needed) and renames it args[2]
// times ("<args[1]> <n>"). 0 when every call answered CKR_OK, else the first other answer.
RNB_BODY(RenamesItsObject) {
  CK_SESSION_HANDLE s = 0;
  CK_OBJECT_HANDLE h = 0;
  CK_RV rv = C_Initialize(nullptr);
  if (rv == CKR_OK) rv = C_OpenSession(static_cast<CK_SLOT_ID>(call.Int(0)), kRw, nullptr,
                                       nullptr, &s);
  if (rv == CKR_OK) rv = MakeData(s, call.Text(1).c_str(), true, &h);
  for (long long n = 1; rv == CKR_OK && n <= call.Int(2); ++n) {
    const std::string label = call.Text(1) + " " + std::to_string(n);
    CK_ATTRIBUTE t[] = {{CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
    rv = C_SetAttributeValue(s, h, t, 1);
    if (rv != CKR_OK) std::fprintf(stderr, "%s: rename %lld: %08lX\n", call.Text(1).c_str(), n, rv);
  }
  return static_cast<std::uint32_t>(rv);
}

// Two applications of one ordinary user renaming their own objects at once (C_SetAttributeValue,
// each a rewrite of the object's record on the key), on a key that answers at once and on one
// that takes 30 ms a command: every rename answers CKR_OK and the key holds each object with its
// last label. When an application's turn on the key ends between the read of its object and its
// write, ZizeWatch serves the other, whose writes make that read old: the write is refused before
// it reaches the key, and the library begins the rewrite again from its reads.
TEST_F(Objects, TwoApplicationsOfOneUserRenameTheirObjectsAtOnce) {
  if (!rnbtest::OtherUsersHere()) GTEST_SKIP() << "no other user can be taken here";
  constexpr int kRenames = 20;
  const struct {
    const char* what;
    int delayMs;  // the key's time on each command
  } rows[] = {{"the key answering at once", 0}, {"30 ms a command", 30}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string key = "r" + std::to_string(row.delayMs);
    const CK_SLOT_ID slot = Plug(key);
    if (row.delayMs != 0)
      host.ArmFault(key, "delay ms=" + std::to_string(row.delayMs) + " count=*");
    rnbtest::BodyOptions options;
    options.user = 65534;
    std::vector<std::unique_ptr<rnbtest::BodyProcess>> renamers;
    for (const char* label : {"first", "second"}) {
      renamers.push_back(std::make_unique<rnbtest::BodyProcess>(
          "RenamesItsObject",
          std::vector<std::string>{std::to_string(slot), label, std::to_string(kRenames)},
          options));
    }
    for (auto& renamer : renamers) renamer->Ask();
    for (auto& renamer : renamers) EXPECT_EQ(renamer->Answer(), CKR_OK);
    host.ClearFaults(key);
    const CK_SESSION_HANDLE s = Open(slot);
    for (const char* label : {"first", "second"})
      EXPECT_EQ(FindLabel(s, (std::string(label) + " " + std::to_string(kRenames)).c_str()).size(),
                1u)
          << label;
    ASSERT_EQ(C_CloseSession(s), CKR_OK);
    Unplug(key, static_cast<std::uint32_t>(slot));
  }
}

TEST_F(Objects, ACertificateMadeElsewhereReachesTheWaiter) {
  const CK_SLOT_ID slot = Plug("a");
  CK_SLOT_ID got = 0;
  ASSERT_EQ(C_WaitForSlotEvent(0, &got, nullptr), CKR_OK) << "the arrival";
  const CK_SESSION_HANDLE mine = Open(slot);
  TestPki::Bytes der = TestCertificate();
  ASSERT_EQ(rnbtest::InChild("StoresACertificate", {std::to_string(slot), rnbtest::HexArg(der)}),
            0u);
  ASSERT_EQ(C_WaitForSlotEvent(0, &got, nullptr), CKR_OK);
  EXPECT_EQ(got, slot);
  CK_SESSION_INFO info;
  EXPECT_EQ(C_GetSessionInfo(mine, &info), CKR_SESSION_HANDLE_INVALID) << "event 101 closes them";
}

TEST_F(Objects, StoredObjectsTakeTheirEntryAndAFullStoreKeepsNothing) {
  const CK_SLOT_ID slot = Plug("a");
  const CK_SESSION_HANDLE s = Open(slot, kRw);
  CK_OBJECT_HANDLE h = 0;
  for (int i = 1; i <= 7; ++i) ASSERT_EQ(MakeData(s, "entry", true, &h), CKR_OK) << i;
  EXPECT_EQ(rnbtest::HandleInSlot(h), slot * 1000 + 7) << "entry 7 of the slot";

  // Large objects until the key's object store refuses one: the refused object is in no list.
  std::vector<char> big(3000, 'x');
  CK_OBJECT_CLASS cls = CKO_DATA;
  CK_RV rv = CKR_OK;
  int made = 0;
  for (; made < 64 && rv == CKR_OK; ++made) {
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_TOKEN, &kTrue, 1},
                        {CKA_LABEL, const_cast<char*>("big"), 3},
                        {CKA_VALUE, big.data(), big.size()}};
    h = 77;
    rv = C_CreateObject(s, t, 4, &h);
  }
  ASSERT_NE(rv, CKR_OK) << "the store never filled";
  EXPECT_EQ(h, 0u);
  EXPECT_EQ(FindLabel(s, "big").size(), static_cast<std::size_t>(made - 1));
  // A change that the full store cannot take is refused and undone.
  const auto small = FindLabel(s, "entry");
  ASSERT_FALSE(small.empty());
  CK_ATTRIBUTE grow[] = {{CKA_VALUE, big.data(), big.size()}};
  EXPECT_NE(C_SetAttributeValue(s, small[0], grow, 1), CKR_OK);
  char value[16] = {};
  CK_ATTRIBUTE read[] = {{CKA_VALUE, value, sizeof value}};
  EXPECT_EQ(C_GetAttributeValue(s, small[0], read, 1), CKR_OK);
  EXPECT_EQ(std::string(value, read[0].ulValueLen), "payload");
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  const CK_SESSION_HANDLE again = Open(slot, kRw);
  EXPECT_EQ(FindLabel(again, "big").size(), static_cast<std::size_t>(made - 1));
  const auto reread = FindLabel(again, "entry");
  EXPECT_EQ(reread.size(), 7u);
  for (CK_OBJECT_HANDLE e : reread) {
    read[0].ulValueLen = sizeof value;
    EXPECT_EQ(C_GetAttributeValue(again, e, read, 1), CKR_OK);
    EXPECT_EQ(std::string(value, read[0].ulValueLen), "payload") << "the key kept the old record";
  }
}

TEST_F(Objects, PeersWriteListAndReadCertificates) {
  const CK_SLOT_ID slot = Plug("a");
  TestPki::Bytes der = TestCertificate();
  std::ofstream("/tmp/p11-cert.der", std::ios::binary)
      .write(reinterpret_cast<const char*>(der.data()), static_cast<std::streamsize>(der.size()));
  const std::string module = rnbtest::InstalledP11Module();
  const std::string tool = "pkcs11-tool --module " + module + " ";
  const auto [written, rcW] = rnbtest::Peer(
      tool + "--write-object /tmp/p11-cert.der --type cert --id 0102 --label peercert");
  ASSERT_EQ(rcW, 0) << written;
  // One more written here, in this process.
  CK_OBJECT_HANDLE h = 0;
  ASSERT_EQ(MakeCertificate(Open(slot, kRw), der, &h), CKR_OK);

  const auto [listed, rcO] = rnbtest::Peer(tool + "-O");
  EXPECT_EQ(rcO, 0) << listed;
  EXPECT_EQ(rnbtest::Occurrences(listed, "Certificate Object"), 2u) << listed;
  EXPECT_NE(listed.find("peercert"), std::string::npos) << listed;
  const auto [read, rcR] = rnbtest::Peer(
      tool + "--read-object --type cert --id 0102 -o /tmp/p11-back.der");
  ASSERT_EQ(rcR, 0) << read;
  std::ifstream in("/tmp/p11-back.der", std::ios::binary);
  const TestPki::Bytes back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(back, der) << "byte for byte";
  const auto [certs, rcP] =
      rnbtest::Peer("p11tool --provider " + module + " --list-all-certs");
  EXPECT_EQ(rcP, 0) << certs;
  EXPECT_EQ(rnbtest::Occurrences(certs, "Type: X.509 Certificate"), 2u) << certs;

  // NSS lists the key's certificates once the library is added to its database.
  const std::string db = "sql:/tmp/p11-obj-nss";
  const auto [added, rcA] = rnbtest::Peer("mkdir -p /tmp/p11-obj-nss && modutil -dbdir " + db +
                                          " -create -force && modutil -dbdir " + db +
                                          " -add rnb -libfile " + module + " -force");
  ASSERT_EQ(rcA, 0) << added;
  const auto [nss, rcN] = rnbtest::Peer("certutil -L -d " + db + " -h all");
  EXPECT_EQ(rcN, 0) << nss;
  EXPECT_NE(nss.find("peercert"), std::string::npos) << nss;
}

// The READ and UPDATE BINARY of the key's card files that reach past 32 KiB: P1 carries the
// offset's top bit.
std::size_t PastSecondHalf(const std::vector<std::string>& commands, const std::string& head) {
  std::size_t n = 0;
  for (const std::string& c : commands)
    if (c.size() >= 6 && c.compare(0, 4, head) == 0 && std::stoi(c.substr(4, 1), nullptr, 16) >= 8)
      ++n;
  return n;
}

// A key whose public object file passes 32 KiB, its certificates stored beyond: an ordinary user
// lists them with pkcs11-tool and stores more there without a login (C_CreateObject), as on a
// smaller key, the key taking each READ and UPDATE BINARY with the offset's top bit in P1.
TEST_F(Objects, APublicStorePast32KiBIsListedAndWrittenByAnOrdinaryUserWithoutALogin) {
  if (!rnbtest::OtherUsersHere()) GTEST_SKIP() << "no other user can be taken here";
  const CK_SLOT_ID slot = Plug("big", {{"memory.public", "49152"}, {"memory.private", "8192"}});
  // Where the bytes in use of the public file end.
  const auto inUse = [&] {
    const rnbtest::Bytes a314 = rnbtest::KeyFile(Dir("big"), 0xA314);
    std::size_t end = a314.size();
    while (end > 0 && a314[end - 1] == 0) --end;
    return end;
  };
  // Certificates of a 2048-bit key: the store's 46 entries leave room past 32 KiB.
  EVP_PKEY* key = TestPki::RsaKey(2048);
  int stored = 0;
  {
    const CK_SESSION_HANDLE s = Open(slot, kRw);
    for (; inUse() <= 0x8400 && stored < 100; ++stored) {
      rnbtest::ListedCertificate cert(key, stored);
      auto t = cert.Template();
      CK_OBJECT_HANDLE h = 0;
      ASSERT_EQ(C_CreateObject(s, t.data(), t.size(), &h), CKR_OK) << stored;
    }
    ASSERT_GT(inUse(), 0x8400u);
  }
  const std::string asUser = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  const std::string tool = asUser + "pkcs11-tool --module " + rnbtest::InstalledP11Module() + " ";
  // Cold: every card-file byte read from the key.
  ASSERT_EQ(rnbtest::KeyExchange(slot, {0x11, 0x11, 0x04, 0x00}), (rnbtest::Bytes{0x90, 0x00}));
  host.ClearLog("big");
  const auto [listed, rcO] = rnbtest::Peer(tool + "-O");
  ASSERT_EQ(rcO, 0) << listed;
  EXPECT_EQ(rnbtest::Occurrences(listed, "Certificate Object"), static_cast<std::size_t>(stored));
  EXPECT_GT(PastSecondHalf(rnbtest::KeyCommands(host, "big"), "00B0"), 0u);

  const std::size_t before = inUse();
  constexpr int kWritten = 3;
  for (int i = 0; i < kWritten; ++i) {
    rnbtest::ListedCertificate cert(key, stored + i);
    const std::string file = "/tmp/p11-past-32k-" + std::to_string(i) + ".der";
    const CK_ATTRIBUTE value = cert.Template()[4];
    std::ofstream(file, std::ios::binary)
        .write(static_cast<const char*>(value.pValue),
               static_cast<std::streamsize>(value.ulValueLen));
    const auto [written, rcW] = rnbtest::Peer(tool + "--write-object " + file +
                                              " --type cert --label 'Written " +
                                              std::to_string(i) + "'");
    ASSERT_EQ(rcW, 0) << written;
  }
  EXPECT_GT(PastSecondHalf(rnbtest::KeyCommands(host, "big"), "00D6"), 0u);
  EXPECT_GT(inUse(), before) << "written past 32 KiB";
  const auto [again, rcA] = rnbtest::Peer(tool + "-O");
  ASSERT_EQ(rcA, 0) << again;
  EXPECT_EQ(rnbtest::Occurrences(again, "Certificate Object"),
            static_cast<std::size_t>(stored + kWritten));
  EXPECT_EQ(rnbtest::Occurrences(again, "label:      Written "), static_cast<std::size_t>(kWritten))
      << again;
}

TEST_F(Objects, ObjectsWrittenByAnotherProcessAreReadChangedAndDestroyedHere) {
  const CK_SLOT_ID slot = Plug("a");
  TestPki::Bytes der = TestCertificate();
  ASSERT_EQ(rnbtest::InChild("StoresACertificate",
                             {std::to_string(slot), rnbtest::HexArg(der), "theirs"}),
            0u);
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  CK_SESSION_HANDLE s = Open(slot, kRw);
  const auto data = FindLabel(s, "theirs");
  const auto certs = FindLabel(s, "cert");
  ASSERT_EQ(data.size(), 1u);
  ASSERT_EQ(certs.size(), 1u);
  EXPECT_EQ(Value(s, data[0], CKA_VALUE), "payload");
  EXPECT_EQ(Value(s, certs[0], CKA_VALUE), std::string(der.begin(), der.end()));
  // What the object API's certificate does not have, next to what it has.
  CK_CERTIFICATE_TYPE certType = 77;
  CK_ATTRIBUTE missing[] = {{CKA_MODULUS, nullptr, 0}, {CKA_CERTIFICATE_TYPE, &certType, 8}};
  EXPECT_EQ(C_GetAttributeValue(s, certs[0], missing, 2), CKR_ATTRIBUTE_TYPE_INVALID);
  EXPECT_EQ(missing[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(certType, CKC_X_509);

  CK_ATTRIBUTE value[] = {{CKA_VALUE, const_cast<char*>("ours"), 4}};
  CK_ATTRIBUTE label[] = {{CKA_LABEL, const_cast<char*>("renamed"), 7}};
  ASSERT_EQ(C_SetAttributeValue(s, data[0], value, 1), CKR_OK);
  ASSERT_EQ(C_SetAttributeValue(s, certs[0], label, 1), CKR_OK);
  // Read back by a third process: the changes are on the key.
  EXPECT_EQ(rnbtest::InChild("ReadsTheChanges", {std::to_string(slot)}), 0u);

  const CK_SESSION_HANDLE shared = Open(slot, kSharedRw);
  EXPECT_EQ(C_DestroyObject(shared, data[0]), CKR_OK);
  EXPECT_EQ(C_DestroyObject(shared, certs[0]), CKR_OK);
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  s = Open(slot);
  EXPECT_TRUE(FindLabel(s, "theirs").empty());
  EXPECT_TRUE(FindLabel(s, "renamed").empty());
}

TEST_F(Objects, PrivateKeyComponentsAreSensitiveInBothLists) {
  SKIP_WITHOUT(KavroT_Login);
  const CK_SLOT_ID slot = Plug("k", kButtonless);
  const CK_SESSION_HANDLE s = Open(slot, kRw);
  ASSERT_EQ(Login(s), CKR_OK);

  // Imported whole: the object API's private key.
  EVP_PKEY* rsa = TestPki::RsaKey(1024);
  std::vector<TestPki::Bytes> parts;
  std::vector<CK_ATTRIBUTE> t = rnbtest::RsaPrivateKeyTemplate(rsa, true, &parts);
  CK_KEY_TYPE type = CKK_RSA;
  CK_OBJECT_HANDLE imported = 0;
  ASSERT_EQ(C_CreateObject(s, t.data(), t.size(), &imported), CKR_OK);

  // Made on the key: the library's own private key.
  CK_OBJECT_CLASS pubClass = CKO_PUBLIC_KEY;
  CK_ULONG bits = 1024;
  CK_BYTE exponent[] = {1, 0, 1};
  CK_ATTRIBUTE pubT[] = {{CKA_CLASS, &pubClass, sizeof pubClass},
                         {CKA_KEY_TYPE, &type, sizeof type},
                         {CKA_TOKEN, &kTrue, 1},
                         {CKA_MODULUS_BITS, &bits, sizeof bits},
                         {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent}};
  CK_ATTRIBUTE priT[] = {{CKA_SIGN, &kTrue, 1}};
  CK_MECHANISM gen = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE pub = 0, generated = 0;
  ASSERT_EQ(C_GenerateKeyPair(s, &gen, pubT, 5, priT, 1, &pub, &generated), CKR_OK);

  // A stored secret key's value, written to the key as part of its record.
  CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
  CK_KEY_TYPE aes = CKK_AES;
  TestPki::Bytes value = TestPki::FromHex("5AC3A53C0F1E2D4B96877869E1F2D3C4");
  CK_ATTRIBUTE secretT[] = {{CKA_CLASS, &secret, sizeof secret},
                            {CKA_KEY_TYPE, &aes, sizeof aes},
                            {CKA_TOKEN, &kTrue, 1},
                            {CKA_VALUE, value.data(), value.size()}};
  CK_OBJECT_HANDLE stored = 0;
  ASSERT_EQ(C_CreateObject(s, secretT, 4, &stored), CKR_OK);
  EXPECT_EQ(rnbtest::StoredType(Dir("k"), slot, stored), 1u) << "in the private object file";
  // A search reads the slot again: the imported key gets its modulus back from the key.
  CK_OBJECT_CLASS priClass = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE byClass[] = {{CKA_CLASS, &priClass, sizeof priClass}};
  EXPECT_EQ(FindAll(s, byClass, 1).size(), 2u);

  for (const CK_OBJECT_HANDLE key : {imported, generated}) {
    SCOPED_TRACE(key == imported ? "imported" : "generated");
    CK_ULONG keyType = 0xAAAAAAAAAAAAAAAAul;
    CK_ATTRIBUTE kt = {CKA_KEY_TYPE, &keyType, sizeof keyType};
    EXPECT_EQ(C_GetAttributeValue(s, key, &kt, 1), CKR_OK);
    EXPECT_EQ(kt.ulValueLen, sizeof keyType);
    EXPECT_EQ(keyType, CKK_RSA);
    // The private components: the template's entries from the private exponent on.
    for (std::size_t i = 6; i < t.size(); ++i) {
      unsigned char out[256] = {};
      unsigned char modulus[256] = {};
      CK_ATTRIBUTE read[] = {{t[i].type, out, sizeof out}, {CKA_MODULUS, modulus, sizeof modulus}};
      EXPECT_EQ(C_GetAttributeValue(s, key, read, 2), CKR_ATTRIBUTE_SENSITIVE) << t[i].type;
      EXPECT_EQ(read[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
      EXPECT_EQ(out[0], 0) << "nothing of the component handed out";
      EXPECT_EQ(read[1].ulValueLen, 128u) << "the rest of the template is answered";
    }
  }

  // The trace has the calls and their public values, but none of the secrets given to them.
  std::ifstream in(KavroPaths::kP11TraceFile);
  const std::string trace((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(trace.find("C_CreateObject"), std::string::npos);
  std::string digits;
  for (char c : trace)
    if (std::isxdigit(static_cast<unsigned char>(c)))
      digits += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto hex = [](const TestPki::Bytes& b) {
    std::string out;
    char two[3];
    for (unsigned char c : b) {
      std::snprintf(two, sizeof two, "%02X", c);
      out += two;
    }
    return out.substr(0, 32);
  };
  EXPECT_EQ(digits.find(hex(value)), std::string::npos) << "secret key value traced";
  EXPECT_EQ(digits.find(hex(parts[2])), std::string::npos) << "private exponent traced";
  EXPECT_EQ(digits.find(hex(parts[3])), std::string::npos) << "prime traced";
  EXPECT_NE(digits.find(hex(parts[0])), std::string::npos) << "public values are traced";
}

// Between the two stores of a generation (right before it reads its public key back, its last
// look at the key before the private key's store, the finishing write) the public key's private
// key is not stored yet. A logged-in load there (another process's) leaves it: the directory
// holds the pair for the generation under way. Removed all the same (by a process that does not
// know the held pairs), the generation stores it again. Either way the generation leaves its
// whole pair on the key, found by a fresh list.
struct LoadBeforePrivateStore {
  static inline CK_SLOT_ID slot = 0;
  static inline KavroT_CreateObject_t create = nullptr;
  static inline KavroT_ReadObject_t read = nullptr;
  static inline std::uint32_t publicIndex = 0;
  static inline bool removed = false;
  static inline bool deleteIt = false;  // the public key deleted, instead of a load

  static std::uint32_t Create(std::uint32_t s, std::uint32_t type, std::uint32_t* index,
                              unsigned char* data, std::uint32_t len, std::uint32_t keyPairMask) {
    const std::uint32_t rc = create(s, type, index, data, len, keyPairMask);
    if (keyPairMask == 0 && rc == KAVROT_OK && index != nullptr) publicIndex = *index;
    return rc;
  }
  static std::uint32_t Read(std::uint32_t s, std::uint32_t typeMask, std::uint32_t index,
                            unsigned char* data, std::uint32_t* len) {
    if (publicIndex != 0 && index == publicIndex) {
      publicIndex = 0;
      if (deleteIt) {
        KavroT_DeleteObject(static_cast<std::uint32_t>(slot), 0, index, 0);
      } else {
        P11_TOKEN_CleanCache(slot, 3);
        if (P11_TOKEN_FindObjectsInit(slot, nullptr, 0) == 0) P11_TOKEN_FindObjectsFinal();
      }
      removed = rnbtest::StoredType(keyDir, slot, slot * 1000 + index) == 0;
    }
    return read(s, typeMask, index, data, len);
  }
  static inline std::string keyDir;
};

// A generation's two templates, RSA and SM2.
struct PairTemplates {
  const char* what;
  CK_MECHANISM mechanism;
  std::vector<CK_ATTRIBUTE> publicKey;
  std::vector<CK_ATTRIBUTE> privateKey;
};

std::vector<PairTemplates> RsaAndSm2() {
  static CK_ULONG bits = 1024;
  static CK_BYTE exponent[] = {1, 0, 1};
  return {{"RSA",
           {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0},
           {{CKA_TOKEN, &kTrue, 1},
            {CKA_VERIFY, &kTrue, 1},
            {CKA_MODULUS_BITS, &bits, sizeof bits},
            {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent}},
           {{CKA_TOKEN, &kTrue, 1}, {CKA_SIGN, &kTrue, 1}}},
          {"SM2",
           {CKM_EC_KEY_PAIR_GEN, nullptr, 0},
           {{CKA_TOKEN, &kTrue, 1}, {CKA_VERIFY, &kTrue, 1}},
           {{CKA_TOKEN, &kTrue, 1}, {CKA_SIGN, &kTrue, 1}}}};
}

CK_RV Generate(CK_SESSION_HANDLE s, PairTemplates& row, CK_OBJECT_HANDLE* pub,
               CK_OBJECT_HANDLE* pri) {
  return C_GenerateKeyPair(s, &row.mechanism, row.publicKey.data(), row.publicKey.size(),
                           row.privateKey.data(), row.privateKey.size(), pub, pri);
}

// The token library's function table, whose entries the tests below stand in for.
KAVROT_FUNCTION_LIST* TokenTable() {
  void* t = nullptr;
  KavroT_GetFunctionList(&t);
  return static_cast<KAVROT_FUNCTION_LIST*>(t);
}

TEST_F(Objects, APublicKeyBetweenTheStoresOfAPairIsLeftOrStoredAgain) {
  SKIP_WITHOUT(KavroT_Login);
  const CK_SLOT_ID slot = Plug("k", kButtonless);
  const CK_SESSION_HANDLE s = Open(slot, kRw);
  ASSERT_EQ(Login(s), CKR_OK);

  KAVROT_FUNCTION_LIST* table = TokenTable();
  LoadBeforePrivateStore::slot = slot;
  LoadBeforePrivateStore::create = table->KavroT_CreateObject;
  LoadBeforePrivateStore::read = table->KavroT_ReadObject;
  LoadBeforePrivateStore::keyDir = Dir("k");
  struct Restore {
    KAVROT_FUNCTION_LIST* table;
    ~Restore() {
      table->KavroT_CreateObject = LoadBeforePrivateStore::create;
      table->KavroT_ReadObject = LoadBeforePrivateStore::read;
    }
  } restore{table};

  std::size_t pairs = 0;
  for (const bool deleteIt : {false, true}) {
    for (PairTemplates& row : RsaAndSm2()) {
      SCOPED_TRACE(std::string(row.what) + (deleteIt ? ", deleted" : ", a load"));
      LoadBeforePrivateStore::publicIndex = 0;
      LoadBeforePrivateStore::removed = false;
      LoadBeforePrivateStore::deleteIt = deleteIt;
      table->KavroT_CreateObject = &LoadBeforePrivateStore::Create;
      table->KavroT_ReadObject = &LoadBeforePrivateStore::Read;
      CK_OBJECT_HANDLE pub = 0, pri = 0;
      ASSERT_EQ(Generate(s, row, &pub, &pri), CKR_OK);
      table->KavroT_CreateObject = LoadBeforePrivateStore::create;
      table->KavroT_ReadObject = LoadBeforePrivateStore::read;
      EXPECT_EQ(LoadBeforePrivateStore::removed, deleteIt)
          << (deleteIt ? "not deleted" : "the load took the public key of a pair under way");
      EXPECT_EQ(rnbtest::StoredType(Dir("k"), slot, pub), 2u);
      EXPECT_EQ(rnbtest::StoredType(Dir("k"), slot, pri), 1u);
      ++pairs;
    }
  }

  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  const CK_SESSION_HANDLE fresh = Open(slot, kRw);
  ASSERT_EQ(Login(fresh), CKR_OK);
  for (CK_OBJECT_CLASS cls : {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}) {
    CK_ATTRIBUTE find[] = {{CKA_CLASS, &cls, sizeof cls}};
    EXPECT_EQ(FindAll(fresh, find, 1).size(), pairs) << "class " << cls;
  }
}

// The other order: a logged-in load between the stores of a generation finds the public key
// without its private key. A pair under way in a marked slot the load leaves out altogether; one
// it takes in, it asks the key for the pair's public value, and the generation stores the private
// key meanwhile. Either way the load leaves the public key, half of a whole pair, where it is.
struct PrivateStoreDuringLoad {
  static inline KAVROT_FUNCTION_LIST* table = nullptr;
  static inline CK_SLOT_ID slot = 0;
  static inline KavroT_CreateObject_t create = nullptr;
  static inline KavroT_ExportPairKey_t exportKey = nullptr;
  static inline std::string keyDir;
  static inline std::uint32_t publicIndex = 0;
  static inline bool stored = false;
  static inline bool kept = false;
  static inline std::function<std::uint32_t()> storePrivate;

  static std::uint32_t Create(std::uint32_t s, std::uint32_t type, std::uint32_t* index,
                              unsigned char* data, std::uint32_t len, std::uint32_t keyPairMask) {
    if (keyPairMask != 0 && publicIndex != 0 && !stored) {
      std::uint32_t rc = 0;
      storePrivate = [=, &rc] { return rc = create(s, type, index, data, len, keyPairMask); };
      table->KavroT_ExportPairKey = &Export;
      P11_TOKEN_CleanCache(slot, 3);
      if (P11_TOKEN_FindObjectsInit(slot, nullptr, 0) == 0) P11_TOKEN_FindObjectsFinal();
      table->KavroT_ExportPairKey = exportKey;
      kept = rnbtest::StoredType(keyDir, slot, slot * 1000 + publicIndex) != 0;
      if (stored) return rc;
    }
    const std::uint32_t rc = create(s, type, index, data, len, keyPairMask);
    if (keyPairMask == 0 && rc == KAVROT_OK && index != nullptr) publicIndex = *index;
    return rc;
  }
  static std::uint32_t Export(std::uint32_t s, std::uint32_t id, std::uint32_t flags,
                              unsigned char* out, std::uint32_t* outLen) {
    if (!stored) {
      stored = true;
      storePrivate();
    }
    return exportKey(s, id, flags, out, outLen);
  }
};

TEST_F(Objects, ALoadLeavesThePublicKeyOfAPairCompletedMeanwhile) {
  SKIP_WITHOUT(KavroT_Login);
  const CK_SLOT_ID slot = Plug("k", kButtonless);
  const CK_SESSION_HANDLE s = Open(slot, kRw);
  ASSERT_EQ(Login(s), CKR_OK);

  KAVROT_FUNCTION_LIST* table = TokenTable();
  using P = PrivateStoreDuringLoad;
  P::table = table;
  P::slot = slot;
  P::create = table->KavroT_CreateObject;
  P::exportKey = table->KavroT_ExportPairKey;
  P::keyDir = Dir("k");
  struct Restore {
    KAVROT_FUNCTION_LIST* table;
    ~Restore() {
      table->KavroT_CreateObject = P::create;
      table->KavroT_ExportPairKey = P::exportKey;
    }
  } restore{table};

  for (PairTemplates& row : RsaAndSm2()) {
    SCOPED_TRACE(row.what);
    P::publicIndex = 0;
    P::stored = P::kept = false;
    table->KavroT_CreateObject = &P::Create;
    CK_OBJECT_HANDLE pub = 0, pri = 0;
    ASSERT_EQ(Generate(s, row, &pub, &pri), CKR_OK);
    table->KavroT_CreateObject = P::create;
    EXPECT_TRUE(P::kept) << "the load removed the public key of a whole pair";
    EXPECT_EQ(rnbtest::StoredType(Dir("k"), slot, pub), 2u);
    EXPECT_EQ(rnbtest::StoredType(Dir("k"), slot, pri), 1u);
  }
}

// A logged-in load deletes a stored public key as the rest of a key pair (its private key never
// came, the pair is still in its slot on the key) only when it took every private object apart
// and none names the pair. Rows: the private key never came (deleted); a private object the load
// cannot take apart beside it, which may be that private key (kept); an empty private area read
// on its own after a search before the login (deleted, and the later searches neither read the
// private area nor verify the PIN on the key again).
TEST_F(Objects, ALoadDeletesAPublicKeyAsHalfAPairOnlyWhenNoPrivateObjectMayNameIt) {
  SKIP_WITHOUT(KavroT_Login);
  struct Row {
    const char* what;
    bool unreadablePrivate;  // a private object that does not parse
    bool searchedBefore;     // a search before the login loaded the public objects
    bool deleted;
  };
  const Row rows[] = {
      {"the private key never came", false, false, true},
      {"an unreadable private object", true, false, false},
      {"an empty private area read alone", false, true, true},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string name = "h" + std::to_string(++n);
    const CK_SLOT_ID slot = Plug(name, kButtonless);
    const auto slot32 = static_cast<std::uint32_t>(slot);
    // A whole pair, then its private key's entry gone: the pair stays in its slot on the key.
    CK_OBJECT_HANDLE pub = 0, pri = 0;
    {
      const CK_SESSION_HANDLE s = Open(slot, kRw);
      ASSERT_EQ(Login(s), CKR_OK);
      PairTemplates pair = RsaAndSm2()[0];
      ASSERT_EQ(Generate(s, pair, &pub, &pri), CKR_OK);
      // The process holds no login from here until the row's own.
      ASSERT_EQ(C_Logout(s), CKR_OK);
    }
    ASSERT_EQ(KavroT_DeleteObject(slot32, KAVROT_OBJECT_PRIVATE,
                                  static_cast<std::uint32_t>(pri - slot * 1000), 0),
              0u);
    if (row.unreadablePrivate) {
      // A private key's record cut short in its key-pair id (8 bytes told, 1 there): no object
      // can be made of it.
      std::vector<unsigned char> bad = {0, 0, 0, 0, 8, 0, 0, 0, 3, 0, 0, 0, 0,   0, 0, 0,
                                        2, 0, 0, 0x80, 8, 0, 0, 0, 1};
      std::uint32_t index = 0;
      ASSERT_EQ(KavroT_CreateObject(slot32 | KAVROT_SLOT_SKIP_PIN_CHECK, KAVROT_OBJECT_PRIVATE,
                                    &index, bad.data(), static_cast<std::uint32_t>(bad.size()), 0),
                0u);
    }
    ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    OBJECT_EmptySlotObject(nullptr, 0);
    P11_TOKEN_CleanCache(0, 3);
    const CK_SESSION_HANDLE s = Open(slot, kRw);
    CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
    CK_ATTRIBUTE publicKeys[] = {{CKA_CLASS, &cls, sizeof cls}};
    if (row.searchedBefore) {
      EXPECT_EQ(FindAll(s, publicKeys, 1).size(), 1u);
    }
    ASSERT_EQ(Login(s), CKR_OK);
    EXPECT_EQ(FindAll(s, publicKeys, 1).size(), row.deleted ? 0u : 1u);
    EXPECT_EQ(rnbtest::StoredType(Dir(name), slot, pub), row.deleted ? 0u : 2u);
    // Every later search answers from what was loaded: no PIN verification on the key.
    const std::size_t verified = Sent(name, "8420");
    for (int search = 0; search < 4; ++search) FindAll(s, publicKeys, 1);
    EXPECT_EQ(Sent(name, "8420"), verified) << "PIN verifications of later searches";
  }
}

// The files under /tmp that hold bytes of value, raw or as hex digits (dumps included), leaving
// out the simulated keys' own storage: the key is where the secrets belong.
std::vector<std::string> FilesHolding(const TestPki::Bytes& value) {
  std::string hex;
  char two[3];
  for (unsigned char c : value) {
    std::snprintf(two, sizeof two, "%02X", c);
    hex += two;
  }
  const std::string raw(value.begin(), value.end());
  std::vector<std::string> holding;
  namespace fs = std::filesystem;
  for (auto it = fs::recursive_directory_iterator("/tmp", fs::directory_options::skip_permission_denied);
       it != fs::recursive_directory_iterator(); ++it) {
    if (it->path() == "/tmp/keys") {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string digits;
    for (char c : text)
      if (std::isxdigit(static_cast<unsigned char>(c)))
        digits += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (text.find(raw) != std::string::npos || digits.find(hex) != std::string::npos)
      holding.push_back(it->path());
  }
  return holding;
}

// A token DES3 key made here and a private data object written by pkcs11-tool go to the key's
// private object file and are read back from it, in this process and in others; their values
// then sit in no file under /tmp: not in any trace, at any level of the road.
TEST_F(Objects, StoredSecretsReachNoFileInTmp) {
  SKIP_WITHOUT(KavroT_Login);
  const CK_SLOT_ID slot = Plug("k", kButtonless);
  const TestPki::Bytes keyValue =
      TestPki::FromHex("3B8F1AD52C7E6A91F04D19E3B7265CA8D4E1937F0B6A58C2");
  const std::string note = "overdraft limit 75000, approved by branch 0421 on 2026-03-09";
  const TestPki::Bytes noteValue(note.begin(), note.end());
  const std::string module = rnbtest::InstalledP11Module();
  const std::string tool = "pkcs11-tool --module " + module + " --slot " + std::to_string(slot) +
                           " --login --pin " + UserPin() + " ";
  {
    const std::string dir = "/tmp/p11-secrets";
    std::filesystem::create_directory(dir);
    std::ofstream(dir + "/note", std::ios::binary) << note;
    const auto [written, rcW] = rnbtest::Peer(
        tool + "--write-object " + dir + "/note --type data --private --label note");
    ASSERT_EQ(rcW, 0) << written;

    const CK_SESSION_HANDLE s = Open(slot, kRw);
    ASSERT_EQ(Login(s), CKR_OK);
    CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
    CK_KEY_TYPE des3 = CKK_DES3;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &secret, sizeof secret},
                        {CKA_KEY_TYPE, &des3, sizeof des3},
                        {CKA_TOKEN, &kTrue, 1},
                        {CKA_PRIVATE, &kTrue, 1},
                        {CKA_SENSITIVE, &kFalse, 1},
                        {CKA_EXTRACTABLE, &kTrue, 1},
                        {CKA_LABEL, const_cast<char*>("des3"), 4},
                        {CKA_VALUE, const_cast<unsigned char*>(keyValue.data()), keyValue.size()}};
    CK_OBJECT_HANDLE key = 0;
    ASSERT_EQ(C_CreateObject(s, t, std::size(t), &key), CKR_OK);
    EXPECT_EQ(rnbtest::StoredType(Dir("k"), slot, key), 1u) << "in the private object file";

    // Read back from the key: here after a new initialisation, the note by pkcs11-tool.
    ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    const CK_SESSION_HANDLE again = Open(slot);
    ASSERT_EQ(Login(again), CKR_OK);
    const auto keys = FindLabel(again, "des3");
    ASSERT_EQ(keys.size(), 1u);
    const std::string back = Value(again, keys[0], CKA_VALUE);
    EXPECT_EQ(back, std::string(keyValue.begin(), keyValue.end()));
    const auto [read, rcR] =
        rnbtest::Peer(tool + "--read-object --type data --label note -o " + dir + "/back");
    ASSERT_EQ(rcR, 0) << read;
    std::ifstream in(dir + "/back", std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
              note);
    in.close();
    std::filesystem::remove_all(dir);
  }
  const auto withKey = FilesHolding(keyValue);
  const auto withNote = FilesHolding(noteValue);
  EXPECT_TRUE(withKey.empty()) << "the DES3 key's value is in " << withKey.front();
  EXPECT_TRUE(withNote.empty()) << "the private note is in " << withNote.front();
  // The reads and writes are traced, without their bytes.
  std::ifstream in(KavroPaths::kTokenTraceFile);
  const std::string trace((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(trace.find("00 D6 "), std::string::npos);
  EXPECT_NE(trace.find("bytes withheld"), std::string::npos);
}

// A private key is listed only while the key holds its pair. On a key without a button: a pair
// finished in slot 1 (its private key claiming the slot, its public key beside it), and private
// keys stored by other writers: naming slot 2, which the directory neither claims nor marks and
// the key holds no pair in (its pair deleted or taken back, its own removal refused: what an
// older failed enrolment left); naming slot 3 the same way, but the key holds the pair (a writer
// that does not claim); naming slot 4, claimed, the key holding no pair there and no public key
// beside it. No search lists slots 2's and 4's, neither a logged-in session of this process nor
// pkcs11-tool -O --login as an ordinary user; the first logged-in listing takes them off the key.
// Nor after another process adds a pair (pkcs11-tool --keypairgen, in slot 2: one private key of
// it listed), changes a private key's label and destroys one, nor once the key is plugged in
// again.
TEST_F(Objects, APrivateKeyIsListedOnlyWithItsPair) {
  SKIP_WITHOUT(KavroT_Login);
  const rnbtest::Settings settings = {{"confirm", "none"}, {"model", "8436"},
                                      {"display.ok_deletion", "9000"}};
  const auto withPair3 = [](simkey::KeyState& k) {
    std::filesystem::create_directories(k.Path("keypairs"));
    simkey::crypto::WritePrivateKeyPem(k.Path("keypairs/03.pem"),
                                       simkey::crypto::GenerateRsa(1024).get());
  };
  CK_SLOT_ID slot = PlugPrepared("orphans", settings, withPair3);
  std::uint32_t id = 0;
  ASSERT_EQ(KavroT_GeneratePairKey(static_cast<std::uint32_t>(slot), &id, 1024, nullptr, 0), 0u);
  ASSERT_EQ(id, 1u);
  // Private key records as the bank plug-in's enrolment writes them (no modulus), and a public key.
  const auto record = [](CK_OBJECT_CLASS cls, CK_BYTE pair, const std::string& label) {
    std::vector<unsigned char> out;
    const auto item = [&](std::uint32_t type, const void* value, std::uint32_t length) {
      for (std::uint32_t v : {type, length})
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
      const auto* bytes = static_cast<const unsigned char*>(value);
      out.insert(out.end(), bytes, bytes + length);
    };
    const std::uint32_t classValue = static_cast<std::uint32_t>(cls), rsa = 0;
    item(CKA_CLASS, &classValue, 4);
    item(CKA_KAVRO_KEYPAIR_ID, &pair, 1);
    item(CKA_KEY_TYPE, &rsa, 4);
    item(CKA_LABEL, label.data(), static_cast<std::uint32_t>(label.size()));
    item(CKA_TOKEN, &kTrue, 1);
    return out;
  };
  const struct {
    CK_OBJECT_CLASS cls;
    CK_BYTE pair;
    const char* label;
    std::uint32_t mask;
  } stored[] = {{CKO_PRIVATE_KEY, 1, "finished", 0x0001},   {CKO_PUBLIC_KEY, 1, "finished pub", 0},
                {CKO_PRIVATE_KEY, 2, "pair gone", 0},       {CKO_PRIVATE_KEY, 3, "unclaimed", 0},
                {CKO_PRIVATE_KEY, 4, "claimed, empty", 0x0008}};
  for (const auto& object : stored) {
    std::vector<unsigned char> bytes = record(object.cls, object.pair, object.label);
    std::uint32_t index = 0;
    ASSERT_EQ(KavroT_CreateObject(static_cast<std::uint32_t>(slot) | KAVROT_SLOT_SKIP_PIN_CHECK,
                                  object.cls == CKO_PRIVATE_KEY ? 1 : 2, &index, bytes.data(),
                                  static_cast<std::uint32_t>(bytes.size()), object.mask),
              0u);
  }
  // What a logged-in search of this process and pkcs11-tool as an ordinary user list: the labels
  // of the private keys, each with its pair on the key and no two naming one pair.
  const std::string asUser = rnbtest::OtherUsersHere()
                                 ? "setpriv --reuid=65534 --regid=65534 --clear-groups "
                                 : "";
  const auto listed = [&](const std::set<std::string>& labels) {
    const CK_SESSION_HANDLE s = Open(slot, kRw);
    EXPECT_EQ(Login(s), CKR_OK);
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}};
    std::set<std::string> found;
    std::set<unsigned> pairs;
    for (CK_OBJECT_HANDLE h : FindAll(s, t, 1)) {
      found.insert(Value(s, h, CKA_LABEL));
      const std::string pair = Value(s, h, CKA_KAVRO_KEYPAIR_ID);
      ASSERT_EQ(pair.size(), 1u);
      char file[32];
      std::snprintf(file, sizeof(file), "/keypairs/%02u.pem", static_cast<unsigned char>(pair[0]));
      EXPECT_TRUE(std::ifstream(Dir("orphans") + file).good()) << "a private key without its pair";
      EXPECT_TRUE(pairs.insert(static_cast<unsigned char>(pair[0])).second) << "two of one pair";
    }
    C_CloseSession(s);
    EXPECT_EQ(found, labels);
    const auto [out, rc] = rnbtest::Peer(asUser + "pkcs11-tool --module " +
                                         rnbtest::InstalledP11Module() + " --login --pin " +
                                         UserPin() + " -O");
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(rnbtest::Occurrences(out, "Private Key Object"), labels.size()) << out;
  };
  listed({"finished", "unclaimed"});
  // The logged-in listing took the two private keys without a pair off the key.
  std::uint32_t count = 0;
  ASSERT_EQ(KavroT_GetObjectList(static_cast<std::uint32_t>(slot), 3, nullptr, &count), 0u);
  EXPECT_EQ(count, 3u) << "the finished pair's keys and the unclaimed private key left";
  // Another process adds a pair: it takes slot 2, the lowest free one.
  const auto [made, madeRc] = rnbtest::Peer(
      asUser + "pkcs11-tool --module " + rnbtest::InstalledP11Module() + " --login --pin " +
      UserPin() + " --keypairgen --key-type rsa:1024 --label new");
  ASSERT_EQ(madeRc, 0) << made;
  EXPECT_TRUE(std::ifstream(Dir("orphans") + "/keypairs/02.pem").good()) << made;
  listed({"finished", "unclaimed", "new"});
  // Another process changes one private key's label and destroys another.
  rnbtest::BodyOptions options;
  if (!asUser.empty()) options.user = 65534;
  const std::string hexLabel = "72656E616D6564";  // "renamed"
  EXPECT_EQ(rnbtest::BodyProcess("ChangesTheObject",
                                 {std::to_string(slot), "unclaimed", std::to_string(CKA_LABEL),
                                  hexLabel},
                                 options)
                .Step(0),
            0u);
  listed({"finished", "renamed", "new"});
  EXPECT_EQ(rnbtest::BodyProcess("ChangesTheObject", {std::to_string(slot), "finished", "destroy"},
                                 options)
                .Step(0),
            0u);
  listed({"renamed", "new"});
  Unplug("orphans", static_cast<std::uint32_t>(slot));
  slot = Plug("orphans");
  listed({"renamed", "new"});
}

}  // namespace
