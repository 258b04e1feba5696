// The object API's pass-throughs through the exports of libW5Token_RNB, against the installed
// ZizeWatch with a simulated key: arguments reach the token API as they are, its codes come back
// unchanged.
#include <gtest/gtest.h>

#include "P11Token.h"
#include "StoreFixture.h"
#include "TokenApiDaemon.h"

namespace {

using simkey::Bytes;

class ObjectApiPassThrough : public rnbtest::TokenApiDaemonTest {};

TEST_F(ObjectApiPassThrough, CreateTokenObjcetStoresThroughTheTokenApi) {
  const std::uint32_t slot = Plug("k");
  Bytes data = rnbtest::ObjectBytes(200);
  std::int32_t index = -1;
  ASSERT_EQ(P11_TOKEN_CreateTokenObjcet(slot, 2, &index, data.data(), 200, 0), 0u);
  ASSERT_GE(index, 1);
  std::uint32_t len = 200;
  Bytes back(200);
  ASSERT_EQ(KavroT_ReadObject(slot, 2, static_cast<std::uint32_t>(index), back.data(), &len), 0u);
  EXPECT_EQ(back, data);

  // The key-pair mask is passed on: a bit in use is refused by the store.
  std::int32_t other = -1;
  ASSERT_EQ(P11_TOKEN_CreateTokenObjcet(slot | KAVROT_SLOT_SKIP_PIN_CHECK, 1, &other, data.data(),
                                        10, 0x8000),
            0u);
  EXPECT_EQ(rnbtest::Le16(rnbtest::KeyFile(Dir("k"), 0xA312), 2), 0x8000u);
  EXPECT_EQ(P11_TOKEN_CreateTokenObjcet(slot | KAVROT_SLOT_SKIP_PIN_CHECK, 1, &other, data.data(),
                                        10, 0x8000),
            KAVROT_E_NO_ROOM);

  // Codes of the token API come back unchanged.
  EXPECT_EQ(P11_TOKEN_CreateTokenObjcet(slot, 2, nullptr, data.data(), 10, 0),
            KAVROT_E_INVALID_ARGUMENT);
  EXPECT_EQ(P11_TOKEN_CreateTokenObjcet(slot + 7, 2, &other, data.data(), 10, 0),
            KAVROT_E_NO_CONNECTION);
}

TEST_F(ObjectApiPassThrough, AppendEventPostsToTheRing) {
  const std::uint32_t slot = Plug("k");
  std::uint32_t cursor = 0;
  ASSERT_EQ(KavroT_ContextInit(&cursor), 0u);
  _KAVRO_EVENT_INFO event{};
  event.EventType = P11T_EVENT_OBJECTS_WRITTEN;
  event.SlotID = slot;
  ASSERT_EQ(P11_TOKEN_AppendEvent(&event), 0u);
  _KAVRO_EVENT_INFO got{};
  ASSERT_EQ(KavroT_WaitForEvent(1, 0, &got, &cursor), 0u);
  EXPECT_EQ(got.EventType, P11T_EVENT_OBJECTS_WRITTEN);
  EXPECT_EQ(got.SlotID, slot);
  EXPECT_EQ(P11_TOKEN_AppendEvent(nullptr), KAVROT_E_INVALID_ARGUMENT);
}

}  // namespace
