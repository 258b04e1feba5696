// The direct token layer without a key: its error table, texts, mechanism table and the
// operations it does not offer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "KavroP11.h"
#include "TokenLayer.h"

namespace {

TEST(TokenLayerErrors, TableOfTokenCodes) {
  const struct {
    std::uint32_t code;
    CK_RV rv;
  } cases[] = {
      {0, CKR_OK},
      {0xE0110011, CKR_PIN_INCORRECT},
      {0xE0110015, CKR_PIN_INCORRECT},
      {0xE011001E, CKR_PIN_INCORRECT},
      {0xE011001F, CKR_PIN_INCORRECT},  // a wrong PIN with 15 tries left
      {0xE0110010, CKR_PIN_LOCKED},
      {0xE0E063C0, CKR_PIN_LOCKED},  // the key's last wrong PIN
      {0xE0110001, CKR_DATA_INVALID},
      {0xE0110002, CKR_DATA_INVALID},
      {0xE0110003, CKR_DATA_INVALID},
      {0xE0110004, CKR_DEVICE_MEMORY},
      {0xE0110005, CKR_PIN_INVALID},
      {0xE0110007, 0xE0110007},  // passed through as it is
      {0xE011000F, CKR_DEVICE_ERROR},
      {0xE0110055, CKR_BUFFER_TOO_SMALL},
      {0xE0E06A80, CKR_DATA_INVALID},
      {0xE0E06B00, CKR_DEVICE_MEMORY},
      {0xE0E06931, CKR_SIGNATURE_INVALID},
      {0xE0E06982, CKR_USER_NOT_LOGGED_IN},  // the user PIN not verified for this user
      {0x8010002E, CKR_DEVICE_REMOVED},
      {0xFFFFFF9C, CKR_FUNCTION_CANCELED},
      {0xE0110063, CKR_DEVICE_ERROR},  // the daemon ended the connection, the key still there
      {0xE0110064, CKR_USER_PIN_NOT_INITIALIZED},  // the key initialised without its new PIN
      // Codes the table does not name: a device error (unlike the C_* functions' data error).
      {0xE0110006, CKR_DEVICE_ERROR},
      {0xE0110020, CKR_DEVICE_ERROR},
      {0xE0E063C1, CKR_DEVICE_ERROR},
      {0xE0110059, CKR_DEVICE_ERROR},
      {0xE011FFFF, CKR_DEVICE_ERROR},
      {1, CKR_DEVICE_ERROR},
  };
  for (const auto& c : cases)
    EXPECT_EQ(P11::X_ErrorToP11Convert(c.code), c.rv) << std::hex << c.code;
}

TEST(TokenLayerTexts, BlankPaddedWithoutTerminator) {
  unsigned char field[8];
  std::memset(field, 0xEE, sizeof(field));
  EXPECT_EQ(P11::X_StrCopy(field, "abc", 6), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(field), 6), "abc   ");
  EXPECT_EQ(field[6], 0xEE) << "nothing past n";
  P11::X_StrCopy(field, "abcdefghij", 8);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(field), 8), "abcdefgh");

  CK_INFO info;
  std::memset(&info, 0, sizeof(info));
  ASSERT_EQ(TOKEN_GetInfoName(&info), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.manufacturerID), 32),
            "Quorvant Corporation            ");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.libraryDescription), 32),
            "Cryptoki Library                ");
  EXPECT_EQ(info.flags, 0u) << "other fields stay";
  EXPECT_EQ(std::strlen(P11::m_SlotDescription), 16u);
}

TEST(TokenLayerMechanisms, ListWithRoomAndSizes) {
  CK_ULONG count = 0;
  ASSERT_EQ(TOKEN_GetMechanismList_chk(1, nullptr, &count), CKR_OK);
  EXPECT_EQ(count, 33u);

  CK_MECHANISM_TYPE list[33];
  std::memset(list, 0xAB, sizeof(list));
  count = 32;
  EXPECT_EQ(TOKEN_GetMechanismList_chk(1, list, &count), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 33u);
  EXPECT_EQ(list[0], 0xABABABABABABABABul) << "nothing copied";

  count = 33;
  ASSERT_EQ(TOKEN_GetMechanismList_chk(1, list, &count), CKR_OK);
  EXPECT_EQ(list[0], CKM_EC_KEY_PAIR_GEN);
  EXPECT_EQ(list[9], 0x80130000ul);
  EXPECT_EQ(list[20], 0x80110002ul);
  EXPECT_EQ(list[32], CKM_SHA512);
}

TEST(TokenLayerMechanisms, InfoOfKnownAndUnknownTypes) {
  const struct {
    CK_MECHANISM_TYPE type;
    CK_ULONG min, max;
    CK_FLAGS flags;
  } rows[] = {
      {CKM_RSA_PKCS, 1024, 2048, 0x2B00},   {CKM_DES3_KEY_GEN, 192, 192, 0x8000},
      {0x80120000, 16, 16, 0x8000},         {CKM_DES3_CBC_PAD, 24, 24, 0x300},
      {CKM_SHA256, 0, 0, 0x400},            {CKM_EC_KEY_PAIR_GEN, 256, 256, 0x10001},
  };
  for (const auto& r : rows) {
    CK_MECHANISM_INFO info = {};
    ASSERT_EQ(TOKEN_GetMechanismInfo(1, r.type, &info), CKR_OK) << r.type;
    EXPECT_EQ(info.ulMinKeySize, r.min);
    EXPECT_EQ(info.ulMaxKeySize, r.max);
    EXPECT_EQ(info.flags, r.flags);
  }
  CK_MECHANISM_INFO info = {7, 7, 7};
  EXPECT_EQ(TOKEN_GetMechanismInfo(1, CKM_SHA224, &info), CKR_MECHANISM_INVALID);
  EXPECT_EQ(info.flags, 7u);
}

TEST(TokenLayerOperations, WhatTheLayerDoesNotOffer) {
  CK_ULONG size = 5;
  EXPECT_EQ(TOKEN_CopyObject(1, 1, nullptr, 0, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(TOKEN_GetObjectSize(1, 1, &size), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(TOKEN_GetAttributeValue(1, 1, nullptr, 0), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(TOKEN_ClearCache(1, 3), 1u);
  EXPECT_EQ(TOKEN_ContextInit(), CKR_OK);
  EXPECT_EQ(TOKEN_SendP11InitEvent(), CKR_OK);
  // No event wait in this layer: no success for an event that never came.
  CK_SLOT_ID slot = 77;
  EXPECT_EQ(Token_WaitForSlotEvent(0, &slot, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(slot, 77u);
}

TEST(TokenLayerOperations, KeyPairMaskAndArguments) {
  EXPECT_EQ(P11::KeyPairMask(0), 0u);
  EXPECT_EQ(P11::KeyPairMask(1), 1u);
  EXPECT_EQ(P11::KeyPairMask(3), 4u);
  EXPECT_EQ(P11::KeyPairMask(16), 0x8000u);
  // Null outputs are refused before anything reaches the token API.
  EXPECT_EQ(TOKEN_GetSlotList_chk(1, nullptr, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(TOKEN_CreateObject(1, 0, nullptr, 0, nullptr, 0), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(TOKEN_LoadObjects(1, 2, nullptr, nullptr), CKR_ARGUMENTS_BAD);
  unsigned char kp = 0;
  CK_ULONG len = 256;
  EXPECT_EQ(TOKEN_GeneratePairKey(1, 1024, nullptr, 0, &kp, nullptr, &len), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(TOKEN_IsNeedLoad(1, nullptr), CK_FALSE);
  // Randbytes with nothing to fill does nothing.
  EXPECT_EQ(TOKEN_Randbytes(1, nullptr, 0, nullptr, 16), CKR_OK);
}

}  // namespace
