// Contexts, key lists, events, the device record and random bytes through the exports, against
// the installed ZizeWatch with simulated keys.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "TokenApiDaemon.h"
#include "test_time.h"
#include "thread_wait.h"

namespace {

using rnbtest::TokenApiDaemonTest;

_KAVRO_EVENT_INFO Posted(uint32_t type, uint32_t slot) {
  _KAVRO_EVENT_INFO event{};
  event.EventType = type;
  event.SlotID = slot;
  return event;
}

// Counts the key's GET CHALLENGE commands.
std::size_t Challenges(const simkey::Host& host, const std::string& key) {
  std::size_t n = 0;
  for (const simkey::LogEntry& e : host.Log(key))
    if (e.command.size() >= 2 && e.command[0] == 0x00 && e.command[1] == 0x84) ++n;
  return n;
}

using TokenApiEvents = TokenApiDaemonTest;

TEST_F(TokenApiEvents, SlotLists) {
  uint32_t count = 9;
  EXPECT_EQ(KavroT_GetSlotList(1, nullptr, &count), 0u);
  EXPECT_EQ(count, 0u);
  uint32_t ids[3] = {0xAAAA, 0xAAAA, 0xAAAA};
  count = 3;
  EXPECT_EQ(KavroT_GetSlotList(1, ids, &count), 0u);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(ids[0], 0xAAAAu);

  EXPECT_EQ(Plug("k1"), 1u);
  EXPECT_EQ(Plug("k2", {}, simkey::Transport::Ccid), 2u);
  count = 0;
  EXPECT_EQ(KavroT_GetSlotList(0, nullptr, &count), 0u);
  EXPECT_EQ(count, 2u);
  count = 3;
  EXPECT_EQ(KavroT_GetSlotList(1, ids, &count), 0u);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(ids[0], 1u);
  EXPECT_EQ(ids[1], 2u);
  EXPECT_EQ(ids[2], 0xAAAAu);
  // Room for one: the number of keys, nothing written.
  uint32_t one[2] = {0xBBBB, 0xBBBB};
  count = 1;
  EXPECT_EQ(KavroT_GetSlotList(1, one, &count), KAVROT_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(one[0], 0xBBBBu);
  count = 0;
  EXPECT_EQ(KavroT_GetSlotList(1, one, &count), KAVROT_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 2u);
}

TEST_F(TokenApiEvents, AppendedEventsComeBackInOrder) {
  uint32_t cursor = 99;
  ASSERT_EQ(KavroT_ContextInit(&cursor), 0u);
  EXPECT_EQ(cursor, 0u);
  _KAVRO_EVENT_INFO first = Posted(KAVRO_EVENT_OBJECT_WRITTEN, 3);
  _KAVRO_EVENT_INFO second = Posted(KAVRO_EVENT_OBJECT_DELETED, 4);
  ASSERT_EQ(KavroT_AppendEventInfo(0, &first), 0u);
  ASSERT_EQ(KavroT_AppendEventInfo(0, &second), 0u);

  _KAVRO_EVENT_INFO got{};
  ASSERT_EQ(KavroT_WaitForEvent(1, 0, &got, &cursor), 0u);
  EXPECT_EQ(got.EventType, KAVRO_EVENT_OBJECT_WRITTEN);
  EXPECT_EQ(got.SlotID, 3u);
  EXPECT_EQ(cursor, 1u);
  ASSERT_EQ(KavroT_WaitForEvent(1, 0, &got, &cursor), 0u);
  EXPECT_EQ(got.EventType, KAVRO_EVENT_OBJECT_DELETED);
  EXPECT_EQ(got.SlotID, 4u);
  EXPECT_EQ(cursor, 2u);
  // The end of the ring: no event, the cursor stays, the record is not touched.
  std::memset(&got, 0x5A, sizeof(got));
  EXPECT_EQ(KavroT_WaitForEvent(1, 0, &got, &cursor), KAVROT_E_NO_EVENT);
  EXPECT_EQ(cursor, 2u);
  EXPECT_EQ(got.EventType, 0x5A5A5A5Au);
  uint32_t end = 0;
  ASSERT_EQ(KavroT_ContextInit(&end), 0u);
  EXPECT_EQ(end, 2u);
}

TEST_F(TokenApiEvents, ContextFinalEndsAWaitOfAnotherThread) {
  uint32_t cursor = 0;
  ASSERT_EQ(KavroT_ContextInit(&cursor), 0u);
  std::atomic<uint32_t> result{0x12345678};
  std::atomic<bool> done{false};
  std::atomic<pid_t> tid{0};
  uint32_t waitCursor = cursor;
  std::thread waiter([&] {
    tid = rnbtest::ThreadId();
    _KAVRO_EVENT_INFO event{};
    result = KavroT_WaitForEvent(0, 0, &event, &waitCursor);
    done = true;
  });
  // The wait is parked at the daemon (nothing to return yet): its thread waits for the reply.
  EXPECT_TRUE(rnbtest::WaitUntilPolling(tid, [&] { return done.load(); }));
  EXPECT_FALSE(done);
  const auto cancelled = std::chrono::steady_clock::now();
  EXPECT_EQ(KavroT_ContextFinal(), 0u);
  waiter.join();
  const auto took = std::chrono::steady_clock::now() - cancelled;
  EXPECT_EQ(result, KAVROT_E_NO_EVENT);
  EXPECT_EQ(waitCursor, cursor);
  EXPECT_LT(took, rnbtest::Scaled(std::chrono::milliseconds(2500)));

  // The next wait is not cancelled by the one before: it gets the next event.
  uint32_t next = 0x12345678;
  _KAVRO_EVENT_INFO heard{};
  std::atomic<bool> secondDone{false};
  tid = 0;
  std::thread second([&] {
    tid = rnbtest::ThreadId();
    next = KavroT_WaitForEvent(0, 0, &heard, &waitCursor);
    secondDone = true;
  });
  EXPECT_TRUE(rnbtest::WaitUntilPolling(tid, [&] { return secondDone.load(); }));
  _KAVRO_EVENT_INFO posted = Posted(KAVRO_EVENT_TOKEN_CHANGED, 1);
  ASSERT_EQ(KavroT_AppendEventInfo(0, &posted), 0u);
  second.join();
  EXPECT_EQ(next, 0u);
  EXPECT_EQ(heard.EventType, KAVRO_EVENT_TOKEN_CHANGED);
  EXPECT_EQ(waitCursor, cursor + 1);
}

TEST_F(TokenApiEvents, AWaitWhoseDaemonGoesLosesItsConnection) {
  uint32_t cursor = 0;
  ASSERT_EQ(KavroT_ContextInit(&cursor), 0u);
  std::atomic<uint32_t> result{0};
  std::atomic<bool> done{false};
  std::atomic<pid_t> tid{0};
  std::thread waiter([&] {
    tid = rnbtest::ThreadId();
    _KAVRO_EVENT_INFO event{};
    result = KavroT_WaitForEvent(0, 0, &event, &cursor);
    done = true;
  });
  EXPECT_TRUE(rnbtest::WaitUntilPolling(tid, [&] { return done.load(); }));
  daemon.Stop();
  waiter.join();
  EXPECT_EQ(result, KAVROT_E_NO_CONNECTION);
}

TEST_F(TokenApiEvents, DeviceRecordRandomBytesAndLogout) {
  const uint32_t slot = Plug("k1", {{"serial", "SN00000000000042"}, {"chip", "C000000000000001"}, {"model", "8436"}});
  ASSERT_EQ(slot, 1u);
  _S_DEV_CONFIG config;
  std::memset(&config, 0xA5, sizeof(config));
  config.dwSize = 0x12345678;
  ASSERT_EQ(KavroT_GetDeviceInfo(slot, 0, &config), 0u);
  EXPECT_EQ(std::string(config.policy.szModelCode, 4), "8436");
  EXPECT_EQ(std::string(config.token.tokenInfo.serialNumber, config.token.tokenInfo.serialNumber + 16),
            "SN00000000000042");
  // Bytes the key does not give keep the caller's values.
  EXPECT_EQ(config.dwSize, 0x12345678u);
  EXPECT_EQ(config.bFontMode, 0xA5);

  unsigned char random[20] = {};
  host.ClearLog("k1");
  ASSERT_EQ(KavroT_GetRandBytes(slot, random, sizeof(random)), 0u);
  EXPECT_EQ(Challenges(host, "k1"), 3u);  // eight bytes per challenge
  unsigned char zero[20] = {};
  EXPECT_NE(std::memcmp(random, zero, sizeof(random)), 0);

  // The slot is the low 16 bits; the skip bit and any high bits reach the same key.
  for (uint32_t argument : {slot | KAVROT_SLOT_SKIP_PIN_CHECK, slot | 0xFFFF0000u}) {
    host.ClearLog("k1");
    EXPECT_EQ(KavroT_GetRandBytes(argument, random, 8), 0u) << std::hex << argument;
    EXPECT_EQ(Challenges(host, "k1"), 1u) << std::hex << argument;
  }
  // No key in a slot, and slot id 0 (the control socket): no connection to a key.
  EXPECT_EQ(KavroT_GetRandBytes(5, random, 8), KAVROT_E_NO_CONNECTION);
  EXPECT_EQ(KavroT_GetRandBytes(0x10000, random, 8), KAVROT_E_NO_CONNECTION);
  EXPECT_EQ(KavroT_GetDeviceInfo(0, 0, &config), KAVROT_E_NO_CONNECTION);

  // Logout clears the daemon's PIN flags of the key.
  rnbtest::KeyExchange(slot, {0x11, 0x11, 0x01, 0x00, 0x02, 0x00, 0x00});
  EXPECT_EQ(rnbtest::KeyExchange(slot, {0x11, 0x11, 0x00}), (rnbtest::Bytes{0, 2, 0, 0, 0x90, 0}));
  EXPECT_EQ(KavroT_Logout(slot, 0), 0u);
  EXPECT_EQ(rnbtest::KeyExchange(slot, {0x11, 0x11, 0x00}), (rnbtest::Bytes{0, 0, 0, 0, 0x90, 0}));
  EXPECT_EQ(KavroT_Logout(5, 0), KAVROT_E_NO_CONNECTION);
}

}  // namespace
