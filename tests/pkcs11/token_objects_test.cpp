// Completing library-side objects in process (no key): container-name objects, moduli taken from
// the matching public key, the dialog and certificate-count operations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "KavroP11.h"
#include "TokenObjects.h"

namespace {

// Every object in these tests is made on slot 1, and no key is plugged, so the library's object
// list is the only place they live.
constexpr CK_SLOT_ID kSlot = 1;

class TokenObjects : public ::testing::Test {
 protected:
  // Empties the library's object list with a null list and a zero count, before and after each
  // test, so objects and container-name objects from one test never reach the next.
  void SetUp() override { OBJECT_EmptySlotObject(nullptr, 0); }
  void TearDown() override { OBJECT_EmptySlotObject(nullptr, 0); }

  // Makes a public key, or a private key for any other class, with a container name and a key-pair
  // id, and a modulus only when one is given.
  static CK_OBJECT_HANDLE Key(CK_OBJECT_CLASS cls, const std::string& container, CK_BYTE pair,
                              const std::vector<CK_BYTE>& modulus = {}) {
    CK_ATTRIBUTE t[] = {{CKA_KAVRO_CONTAINER, const_cast<char*>(container.data()),
                         container.size()},
                        {CKA_KAVRO_KEYPAIR_ID, &pair, 1},
                        {CKA_MODULUS, const_cast<CK_BYTE*>(modulus.data()), modulus.size()}};
    CK_OBJECT_HANDLE h = 0;
    // A count of 2 leaves CKA_MODULUS out of the template, so the object has no modulus attribute
    // at all; the lone private key's check depends on this.
    const CK_ULONG count = modulus.empty() ? 2 : 3;
    EXPECT_EQ(cls == CKO_PUBLIC_KEY ? OBJECT_CreatePubKey(kSlot, 0, t, count, &h)
                                    : OBJECT_CreatePriKey(kSlot, 0, t, count, &h),
              CKR_OK);
    return h;
  }

  // Container-name objects are data objects whose value is "kavro-names". The length 12 includes
  // the literal's terminating NUL, as the key-side test's comparison does too. At most 8 are read,
  // unsorted.
  static std::vector<std::string> ContainerObjects() {
    CK_OBJECT_CLASS data = CKO_DATA;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &data, sizeof data},
                        {CKA_VALUE, const_cast<char*>("kavro-names"), 12}};
    CK_OBJECT_HANDLE h[8];
    CK_ULONG n = 0;
    EXPECT_EQ(OBJECT_FindOjbect(kSlot, t, 2, h, 8, &n), CKR_OK);
    std::vector<std::string> names;
    for (CK_ULONG i = 0; i < n; ++i) {
      char name[64] = {};
      CK_ATTRIBUTE read = {CKA_KAVRO_CONTAINER, name, sizeof name};
      EXPECT_EQ(OBJECT_GetAttribute(h[i], &read, 1), CKR_OK);
      // After the read, ulValueLen is the name's length, so the zero padding of the buffer is not
      // taken.
      names.emplace_back(name, read.ulValueLen);
    }
    return names;
  }
};

TEST_F(TokenObjects, OneContainerObjectPerContainer) {
  Key(CKO_PUBLIC_KEY, "first", 1);
  Key(CKO_PUBLIC_KEY, "second", 2);
  ASSERT_EQ(P11::X_CreateContainerName(kSlot), CKR_OK);
  auto names = ContainerObjects();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"first", "second"}));
  // Again, and with a further key of a known container: none more.
  Key(CKO_PUBLIC_KEY, "first", 3);
  ASSERT_EQ(P11::X_CreateContainerName(kSlot), CKR_OK);
  EXPECT_EQ(ContainerObjects().size(), 2u);
}

TEST_F(TokenObjects, PrivateKeyTakesTheModulusOfItsPublicKey) {
  const std::vector<CK_BYTE> modulus(128, 0xC3);
  Key(CKO_PUBLIC_KEY, "c", 4, modulus);
  // This public key differs in both container and pair id, so its 0x11 modulus must not reach the
  // private key.
  Key(CKO_PUBLIC_KEY, "other", 5, std::vector<CK_BYTE>(128, 0x11));
  const CK_OBJECT_HANDLE priv = Key(CKO_PRIVATE_KEY, "c", 4);
  ASSERT_EQ(P11::X_ReadPrivateKeyModulus(kSlot), CKR_OK);
  std::vector<CK_BYTE> got(256);
  CK_ATTRIBUTE read = {CKA_MODULUS, got.data(), got.size()};
  ASSERT_EQ(OBJECT_GetAttribute(priv, &read, 1), CKR_OK);
  got.resize(read.ulValueLen);
  EXPECT_EQ(got, modulus);
  // No public key of the pair: the failure, nothing set.
  const CK_OBJECT_HANDLE lone = Key(CKO_PRIVATE_KEY, "d", 6);
  // No public key has pair id 6, so there is no modulus to copy; the call fails and leaves the
  // object without one.
  EXPECT_NE(P11::X_ObjectAddModulusFromPublicKey(lone, kSlot, 6), CKR_OK);
  read = {CKA_MODULUS, nullptr, 0};
  EXPECT_EQ(OBJECT_GetAttribute(lone, &read, 1), CKR_ATTRIBUTE_TYPE_INVALID);
}

TEST_F(TokenObjects, DialogAndCertificateCount) {
  char16_t entry[] = u"cert";
  char16_t* list[] = {entry};
  std::uint32_t selected = 77;
  // This system's PIN pad library offers no select-certificate dialog.
  EXPECT_EQ(P11::XP11_Dlg_SelectCert(list, &selected, 1), 0xE011FFFFu);
  // The failed choice leaves the caller's selection untouched.
  EXPECT_EQ(selected, 77u);
  // With no key plugged the certificate-count operation still answers CKR_OK.
  EXPECT_EQ(P11::X1_MaxCertNumManage(kSlot, 3), CKR_OK);
}

}  // namespace
