// The key listing of both installed builds end to end: the installed ZizeWatch with simulated
// keys, each build loaded by path from the installation directory into this process.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BankBuild.h"
#include "KavroPaths.h"
#include "TokenApiDaemon.h"

namespace {

using rnbtest::BankLog;
using rnbtest::Settings;

// A key with this serial: a chip number that is not all zeros keeps the serial the key reports.
Settings Serial(const std::string& serial) {
  return {{"serial", serial}, {"chip", "C000000000000001"}};
}

class Build : public rnbtest::BankBuild {
 public:
  using BankBuild::BankBuild;
  int CheckDevice(char* errInfo) const { return Get<int(char*)>("CheckDevice")(errInfo); }
  int CheckWorkStatus(char* errInfo) const { return Get<int(char*)>("CheckWorkStatus")(errInfo); }
  int GetMediaID(char* out, int* ioLen) const {
    return Get<int(char*, int*)>("GetMediaID")(out, ioLen);
  }
  int GetListNum() const { return Get<int()>("GetListNum")(); }

  // GetMediaID into a heap buffer of exactly `room` bytes (AddressSanitizer sees any overrun).
  using Listed = rnbtest::Output;
  Listed List(int room) const {
    return rnbtest::CallSized([this](char* out, int* len) { return GetMediaID(out, len); },
                              room);
  }
};

using BankListing = rnbtest::BankBuildsTest<Build>;

TEST_F(BankListing, EachBuildListsItsOwnGeneration) {
  Plug("k1", Serial("12A001"));
  Plug("k2", Serial("23B002"));
  Plug("k3", Serial("12C003"));

  Build::Listed l = b72->List(60);
  EXPECT_EQ(l.code, 0);
  EXPECT_EQ(l.length, 13);
  EXPECT_EQ(l.text, "12A001|12C003" + std::string(47, '\0')) << "the room is cleared first";
  l = b73->List(60);
  EXPECT_EQ(l.code, 0);
  EXPECT_EQ(l.length, 6);
  EXPECT_EQ(l.text.substr(0, 7), std::string("23B002\0", 7));
  EXPECT_EQ(b72->GetListNum(), 2);
  EXPECT_EQ(b73->GetListNum(), 1);

  for (const Build* b : {b72.get(), b73.get()}) {
    int size = 0;
    EXPECT_EQ(b->GetMediaID(nullptr, &size), 0);
    EXPECT_EQ(size, 51) << "17 bytes for every key plugged in";
    char untouched[30];
    std::memset(untouched, '#', sizeof(untouched));
    EXPECT_EQ(b->CheckDevice(untouched), 1);
    EXPECT_EQ(b->CheckWorkStatus(untouched), 1);
    EXPECT_EQ(std::string(untouched, 30), std::string(30, '#'));
  }

  // Exact room (the list and its NUL), and one byte short: nothing written, the room needed.
  l = b72->List(14);
  EXPECT_EQ(l.code, 0);
  EXPECT_EQ(l.text, std::string("12A001|12C003\0", 14));
  l = b72->List(13);
  EXPECT_EQ(l.code, -1101);
  EXPECT_EQ(l.length, 14);
  EXPECT_EQ(l.text, std::string(13, '#'));
  l = b73->List(0);
  EXPECT_EQ(l.code, -1101);
  EXPECT_EQ(l.length, 7);
}

TEST_F(BankListing, NoKeyAndOtherGenerationOnly) {
  Build::Listed l = b72->List(20);
  EXPECT_EQ(l.code, -101);
  EXPECT_EQ(l.length, 20) << "*ioLen untouched";
  EXPECT_EQ(l.text, std::string(20, '#'));
  int size = 5;
  EXPECT_EQ(b72->GetMediaID(nullptr, &size), -101);
  EXPECT_EQ(size, 5);
  EXPECT_EQ(b72->GetListNum(), 0);
  char errInfo[30];
  std::memset(errInfo, '#', sizeof(errInfo));
  EXPECT_EQ(b73->CheckDevice(errInfo), 0);
  EXPECT_EQ(std::string(errInfo, 26), std::string("There is not any UsbKey.\0#", 26));
  EXPECT_EQ(b73->CheckWorkStatus(errInfo), 0);

  Plug("k2", Serial("23B002"));
  l = b72->List(20);
  EXPECT_EQ(l.code, -102);
  EXPECT_EQ(l.length, 0);
  EXPECT_EQ(l.text, std::string(20, '\0'));
  EXPECT_EQ(b72->GetListNum(), 0);
  EXPECT_EQ(b73->GetListNum(), 1);
}

TEST_F(BankListing, BlankSerialsAndTheShellNumberRule) {
  // A zero chip number makes the shell number the key's serial.
  Plug("k1", {{"serial", "33X999"}, {"chip", "0000000000000000"}, {"shell", "22S777"}});
  Plug("k2", Serial("3"));
  EXPECT_EQ(b72->List(30).text.substr(0, 7), std::string("22S777\0", 7));
  EXPECT_EQ(b73->List(30).code, -102) << "a one-character serial is of no generation";
  EXPECT_EQ(b73->GetListNum(), 0);
}

// A key whose record cannot be read fails the listing. One pulled out between the slot list and
// its record read is passed over: the keys still there are listed and counted.
TEST_F(BankListing, UnreadableDeviceRecord) {
  const std::uint32_t first = Plug("k1", Serial("12A001"));
  const std::uint32_t between = Plug("k2", Serial("12B002"));
  const std::uint32_t last = Plug("k3", Serial("12C003"));
  ASSERT_TRUE(first < between && between < last);
  host.ArmFault("k2", "status match=F0F6 sw=6A86 count=*");
  Build::Listed l = b72->List(60);
  EXPECT_EQ(l.code, -1104);
  EXPECT_EQ(l.length, 60);
  EXPECT_EQ(l.text, std::string(60, '#')) << "no partial list is left";
  EXPECT_EQ(b72->GetListNum(), 0);
  int size = 0;
  EXPECT_EQ(b72->GetMediaID(nullptr, &size), 0) << "the size query reads no record";
  EXPECT_EQ(size, 51);
  host.ClearFaults("k2");
  Unplug("k2", between);

  // k2 back in its slot before each call, pulled out at the first command it takes: the read of
  // its record.
  const std::function<void()> calls[] = {
      [&] {
        l = b72->List(60);
        EXPECT_EQ(l.code, 0);
        EXPECT_EQ(l.text.substr(0, 14), std::string("12A001|12C003\0", 14));
      },
      [&] { EXPECT_EQ(b72->GetListNum(), 2); },
  };
  for (const auto& call : calls) {
    ASSERT_EQ(Plug("k2", Serial("12B002")), between);
    host.ArmFault("k2", "unplug-mid");
    call();
    const std::vector<std::string> sent = rnbtest::KeyCommands(host, "k2");
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().substr(0, 4), "F0F6") << "pulled out at its record read";
    EXPECT_TRUE(rnbtest::WaitFor([&] {
      const std::vector<std::uint32_t> now = rnbtest::Slots();
      return std::find(now.begin(), now.end(), between) == now.end();
    }, 30000));
  }
}

// A key that stays in its slot while its record read fails on its transport (a reply whose
// framing is broken or cut short, HID, CCID and bulk-only) fails the listing: never an answer
// without it. The key is listed again once its transport answers. (A key pulled out at its record
// read is passed over: UnreadableDeviceRecord.)
TEST_F(BankListing, TransportFaultOnAKeyThatStays) {
  struct Row {
    simkey::Transport transport;
    const char* fault;  // fires at the key's first command in the call: its record read
  };
  const Row rows[] = {
      {simkey::Transport::Hid, "hid-short"},
      {simkey::Transport::Hid, "hid-overlong"},
      {simkey::Transport::Ccid, "ccid-overlong announce=3000"},
      {simkey::Transport::Bot, "bot-csw status=1"},
      {simkey::Transport::Bot, "bot-data-short"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fault);
    const std::uint32_t k1 = Plug("k1", Serial("12A001"));
    const std::uint32_t k2 = Plug("k2", Serial("12B002"), row.transport);
    const std::uint32_t k3 = Plug("k3", Serial("12C003"));
    const std::function<void()> calls[] = {
        [&] {
          const Build::Listed l = b72->List(60);
          EXPECT_EQ(l.code, -1104);
          EXPECT_EQ(l.text, std::string(60, '#')) << "no list without the key";
        },
        [&] { EXPECT_EQ(b72->GetListNum(), 0); },
    };
    for (const auto& call : calls) {
      host.ClearLog("k2");
      host.ArmFault("k2", row.fault);
      call();
      EXPECT_TRUE(host.Faults("k2").empty()) << "the fault fired";
      const std::vector<std::string> sent = rnbtest::KeyCommands(host, "k2");
      ASSERT_FALSE(sent.empty());
      EXPECT_EQ(sent.front().substr(0, 4), "F0F6") << "at the record read";
    }
    EXPECT_EQ(rnbtest::Slots(), (std::vector<std::uint32_t>{k1, k2, k3})) << "the key stayed";
    EXPECT_EQ(b72->List(60).text.substr(0, 21), std::string("12A001|12B002|12C003\0", 21));
    EXPECT_EQ(b72->GetListNum(), 3);
    Unplug("k1", k1);
    Unplug("k2", k2);
    Unplug("k3", k3);
  }

  // A key that stays and fails every command: the listing fails (once the daemon has had its time
  // to take a removal that does not come).
  const std::uint32_t k2 = Plug("k2", Serial("12B002"));
  host.ArmFault("k2", "hid-short count=*");
  EXPECT_EQ(b72->List(60).code, -1104);
  host.ClearFaults("k2");
  EXPECT_EQ(rnbtest::Slots(), std::vector<std::uint32_t>{k2}) << "the key stayed";
  EXPECT_EQ(b72->List(60).text.substr(0, 7), std::string("12B002\0", 7));
}

TEST_F(BankListing, LogLinesAsWritten) {
  Plug("k1", Serial("12A001"));
  Plug("k3", Serial("12C003"));
  ::unlink("/tmp/librnbhQVT.log");
  char errInfo[30] = "caller text";
  b72->CheckWorkStatus(errInfo);
  b72->List(40);
  b72->GetListNum();
  EXPECT_EQ(BankLog(),
            "rnbh: CheckWorkStatus enter,errinfo = \n"
            "rnbh: CheckDevice enter, errinfo = \n"
            "rnbh: CheckDevice leave,bRet = 0\n"
            "rnbh: CheckWorkStatus leave,errinfo = \n"
            "rnbh: GetMediaID enter,device sn = 2\n"
            "rnbh: GetMediaID leave,strID = 12A001|12C003, nRet = 0.\n"
            "rnbh: GetListNum enter, ......\n"
            "rnbh: GetListNum leave,dwSlotCount =2, DeviceCnt = 2\n");
}

TEST_F(BankListing, MoreKeysThanTheFirstListHasRoomFor) {
  for (int i = 0; i < 17; ++i) {
    char serial[8];
    std::snprintf(serial, sizeof(serial), "3%c%04d", i % 2 == 0 ? '2' : '3', i);
    Plug("k" + std::to_string(i), Serial(serial));
  }
  EXPECT_EQ(b72->GetListNum(), 9);
  EXPECT_EQ(b73->GetListNum(), 8);
  int size = 0;
  EXPECT_EQ(b72->GetMediaID(nullptr, &size), 0);
  EXPECT_EQ(size, 17 * 17);
  const Build::Listed l = b73->List(size);
  EXPECT_EQ(l.code, 0);
  EXPECT_EQ(l.length, 8 * 6 + 7);
}

}  // namespace
