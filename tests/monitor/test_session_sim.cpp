// The device session against the simulated key over the fake libusb: opening by name, the
// secure channel in both key types, a key that refuses it, error replies for the key socket,
// chunked file access by buffer units, the shell number, and plugging and pulling keys
// repeatedly without leaking.
#include <gtest/gtest.h>

#include <dirent.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstring>
#include <functional>

#include "KavroPaths.h"
#include "krwapi.h"
#include "session/KavroDeviceComm.h"
#include "sim_support.h"

namespace zize_test {
namespace {

using simkey::FromHex;
using simkey::Hex;
using simkey::LogEntry;

class SessionSim : public simkey::test::SimFixture {
 protected:
  std::unique_ptr<CKavroDeviceComm> Open(const simkey::PlugSpec& spec) {
    const simkey::KeyInfo info = host_.Plug(spec);
    auto session = std::make_unique<CKavroDeviceComm>();
    EXPECT_EQ(0u, session->CreateAndOpenDevice(info.device_name.c_str())) << info.device_name;
    return session;
  }
  simkey::PlugSpec KeySpec(Transport t, std::vector<std::pair<std::string, std::string>> settings) {
    simkey::PlugSpec spec = Spec("k", t);
    spec.settings = std::move(settings);
    return spec;
  }
  // The reply the key socket would carry for one command.
  static Bytes KeySocketReply(CKavroDeviceComm& s, const std::string& hex) {
    Bytes command = FromHex(hex);
    Bytes reply(2048);
    unsigned int length = 2048;
    s.TCPExecute(command.data(), static_cast<unsigned int>(command.size()), reply.data(), &length);
    reply.resize(length);
    return reply;
  }
  std::vector<std::string> Commands(bool enveloped) {
    std::vector<std::string> out;
    for (const LogEntry& e : host_.Log("k"))
      if (e.enveloped == enveloped) out.push_back(Hex(e.command));
    return out;
  }
};

class SessionEveryTransport : public SessionSim, public ::testing::WithParamInterface<Transport> {};
INSTANTIATE_TEST_SUITE_P(Transports, SessionEveryTransport,
                         ::testing::Values(Transport::Bot, Transport::Hid, Transport::Ccid),
                         TransportTestName);

TEST_P(SessionEveryTransport, RegistrationSequenceThroughTheChannel) {
  auto s = Open(KeySpec(GetParam(), {{"shell", "SH0123456789ABCD"}, {"model", "8436"}}));
  ASSERT_TRUE(s->IsConnected());
  ASSERT_EQ(0x9000u, s->StartEncryptSession());
  EXPECT_TRUE(s->IsEncrypted());
  char shell[16];
  unsigned char flag = 0xFF;
  ASSERT_EQ(0u, s->GetDevShellNum(shell, &flag));
  EXPECT_EQ("SH0123456789ABCD", std::string(shell, 16));
  EXPECT_EQ(1, flag);  // the user PIN need not be changed
  EXPECT_EQ(2, s->GetBufferUnits());

  const std::vector<std::string> plain = Commands(false);
  ASSERT_EQ(3u, plain.size());
  EXPECT_EQ("E0B4011B022000", plain[0]);
  EXPECT_EQ("E0B4021B022000", plain[1]);
  EXPECT_EQ("E0FD0000821B00", plain[2].substr(0, 14));
  EXPECT_EQ((std::vector<std::string>{"F0F6000000", "00A4000002A311", "00B000A804", "00B00004A0"}),
            Commands(true));

  EXPECT_EQ("9000", Hex(KeySocketReply(*s, "00A4000002A310")));
  EXPECT_EQ(Hex(Bytes{'8', '4', '3', '6'}) + "9000", Hex(KeySocketReply(*s, "00B0000404")));
  EXPECT_EQ(0xE0E09000u, s->GetError());
  EXPECT_EQ("6A82", Hex(KeySocketReply(*s, "00A40000027777")));
  EXPECT_EQ(0xE0E06A82u, s->GetError());

  // The admission path: the model code through a fresh channel.
  KRW::CString model;
  EXPECT_EQ(0u, s->GetDevCustomID(model));
  EXPECT_STREQ("8436", model.GetString());
}

TEST_F(SessionSim, ChannelInBothKeyTypes) {
  struct Case {
    const char* channel;
    std::uint8_t type;
  } cases[] = {{"aes", 1}, {"des", 0}};
  for (const Case& c : cases) {
    const std::string key = std::string("k-") + c.channel;
    simkey::PlugSpec spec = Spec(key, Transport::Hid);
    spec.settings = {{"channel", c.channel}, {"kid", "0x5A"}};
    auto s = Open(spec);
    ASSERT_EQ(0x9000u, s->StartEncryptSession()) << c.channel;
    EXPECT_EQ(c.type, s->GetKeyType());
    host_.ClearLog(key);
    // Short and long commands, padded to whole blocks either way.
    EXPECT_EQ("9000", Hex(KeySocketReply(*s, "00A4000002A310")));
    EXPECT_EQ(Hex(Bytes{'8', '4', '1', '7'}) + "9000", Hex(KeySocketReply(*s, "00B0000404")));
    const Bytes info = KeySocketReply(*s, "F0F6000000");
    EXPECT_EQ(94u, info.size());
    const auto log = host_.Log(key);
    ASSERT_EQ(3u, log.size());
    EXPECT_TRUE(log[0].enveloped && log[1].enveloped && log[2].enveloped);
    EXPECT_EQ("00B0000404", Hex(log[1].command));
  }
}

// A 2048-bit transport key: its block would not fit the set-up command.
void GiveKeyA2048BitTransportKey(const std::string& dir) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  ASSERT_NE(key, nullptr);
  FILE* f = std::fopen((dir + "/transport-key.pem").c_str(), "w");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(1, PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr));
  std::fclose(f);
  EVP_PKEY_free(key);
}

TEST_F(SessionSim, KeyRefusingTheChannelIsServedInPlain) {
  struct Case {
    const char* what;
    std::uint32_t setUp;  // StartEncryptSession's result
  } cases[] = {{"refuses E0 B4 and E0 FD", 0x6D00}, {"has a 2048-bit transport key", 0xE011FFFF}};
  for (const Case& c : cases) {
    const simkey::PlugSpec spec = Spec("k", Transport::Ccid);
    if (c.setUp == 0x6D00) {
      host_.ArmFault("k", "refuse-channel count=*");
    } else {
      host_.Plug(spec);  // makes the key's state
      host_.Unplug("k");
      GiveKeyA2048BitTransportKey(spec.dir);
    }
    auto s = Open(spec);
    host_.ClearLog("k");
    EXPECT_EQ(c.setUp, s->StartEncryptSession()) << c.what;
    EXPECT_FALSE(s->IsEncrypted()) << c.what;
    char shell[16];
    unsigned char flag = 0;
    EXPECT_EQ(0u, s->GetDevShellNum(shell, &flag)) << c.what;
    KRW::CString model;
    EXPECT_EQ(0u, s->GetDevCustomID(model)) << c.what;
    EXPECT_STREQ("8417", model.GetString());
    EXPECT_EQ("9000", Hex(KeySocketReply(*s, "00A4000002A310"))) << c.what;
    EXPECT_TRUE(Commands(true).empty()) << c.what;
    s.reset();
    host_.Unplug("k");
    host_.ClearFaults("k");
  }
}

TEST_F(SessionSim, WrappedCommandsAreNeverTracedInTheClear) {
  auto s = Open(Spec("k", Transport::Hid));
  ASSERT_EQ(0x9000u, s->StartEncryptSession());
  // A command that carries a secret, and a reply that does (a challenge).
  KeySocketReply(*s, "0020000008" "3132333435363738");
  const Bytes challenge = KeySocketReply(*s, "0084000008");
  ASSERT_EQ(10u, challenge.size());

  std::FILE* f = std::fopen(KavroPaths::kDaemonTraceFile, "r");
  ASSERT_NE(f, nullptr);
  std::string trace;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof(buffer), f)) > 0;) trace.append(buffer, n);
  std::fclose(f);
  EXPECT_NE(std::string::npos, trace.find("Execute_Encrypt Plain send"));
  EXPECT_NE(std::string::npos, trace.find("00 20 00 00"));  // the header is shown
  EXPECT_EQ(std::string::npos, trace.find("31 32 33 34"));
  char secret[32];
  std::snprintf(secret, sizeof(secret), "%02X %02X %02X %02X", challenge[0], challenge[1],
                challenge[2], challenge[3]);
  EXPECT_EQ(std::string::npos, trace.find(secret));
}

TEST_F(SessionSim, FailuresBecomeErrorRepliesForTheKeySocket) {
  struct Case {
    const char* fault;     // armed on an encrypted session
    const char* reply;     // what the key socket carries
    std::uint32_t error;   // GetError() afterwards
  } cases[] = {
      {"envelope-short", "00009000FFFF", 0xE011FFFF},           // 12 encrypted bytes
      {"envelope-short length=7", "00009000FFFF", 0xE011FFFF},
      {"envelope-status sw=6988", "00006988FFFF", 0xE011FFFF},
      {"truncate length=1", "E011FFFFFFFF", 0xE011FFFF},        // no outer status word
      // A transfer cut short, of the command block wrapper or of the envelope: this command's
      // transport broke; the next finds the key taken back.
      {"partial-out bytes=3", "8010002EFFFF", 0x8010002E},
      {"partial-out bytes=3 after=1", "8010002EFFFF", 0x8010002E},
      {"bot-csw which=2 status=1", "8010002EFFFF", 0x8010002E},
      {"unplug-mid", "8010002EFFFF", 0x8010002E},               // the key is gone
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string key = "k" + std::to_string(++n);
    auto s = Open(Spec(key, Transport::Bot));
    ASSERT_EQ(0x9000u, s->StartEncryptSession());
    host_.ArmFault(key, c.fault);
    EXPECT_EQ(c.reply, Hex(KeySocketReply(*s, "00A4000002A310"))) << c.fault;
    EXPECT_EQ(c.error, s->GetError()) << c.fault;
    // The next command is answered, over the same channel, unless the key is gone.
    const bool gone = std::string(c.fault) == "unplug-mid";
    EXPECT_EQ(gone ? "8010002EFFFF" : "6A82", Hex(KeySocketReply(*s, "00A4000002BEEF")))
        << c.fault;
  }

  // Plain mode: a status word of -1 for a reply without one; the lost key's code.
  host_.ArmFault("p1", "refuse-channel count=*");
  auto plain = Open(Spec("p1", Transport::Hid));
  EXPECT_NE(0x9000u, plain->StartEncryptSession());
  host_.ArmFault("p1", "truncate length=1");
  EXPECT_EQ("E011FFFFFFFF", Hex(KeySocketReply(*plain, "00A4000002A310")));
  EXPECT_EQ(0xE0DFFFFFu, plain->GetError());
  host_.ArmFault("p1", "unplug-mid");
  EXPECT_EQ("8010002EFFFF", Hex(KeySocketReply(*plain, "00A4000002A310")));
  EXPECT_EQ(0x8010002Eu, plain->GetError());

  // A key id the key does not accept: the envelope is refused with a plain status word.
  host_.ArmFault("w", "wrong-kid");
  auto wrong = Open(Spec("w", Transport::Hid));
  ASSERT_EQ(0x9000u, wrong->StartEncryptSession());
  const Bytes refused = KeySocketReply(*wrong, "00A4000002A310");
  ASSERT_EQ(6u, refused.size());
  EXPECT_EQ("0000", Hex(Bytes(refused.begin(), refused.begin() + 2)));
  EXPECT_NE("9000", Hex(Bytes(refused.begin() + 2, refused.begin() + 4)));
  EXPECT_EQ("FFFF", Hex(Bytes(refused.begin() + 4, refused.end())));
  EXPECT_EQ(0xE011FFFFu, wrong->GetError());
}

TEST_F(SessionSim, OpeningByNameAndClass) {
  const simkey::KeyInfo good = host_.Plug(Spec("good", Transport::Hid));
  simkey::PlugSpec odd = Spec("odd", Transport::Hid);
  odd.interface_class = 7;
  const simkey::KeyInfo oddInfo = host_.Plug(odd);
  simkey::PlugSpec foreign = Spec("foreign", Transport::Hid);
  foreign.vendor_id = 0x1234;
  const simkey::KeyInfo foreignInfo = host_.Plug(foreign);

  struct Case {
    std::string name;
    std::uint32_t result;
  } cases[] = {
      {good.device_name, 0},
      {good.device_name + ".9", ZizeSession::kNoDevice},
      {"", ZizeSession::kGeneralError},
      {oddInfo.device_name, ZizeSession::kGeneralError},
      {foreignInfo.device_name, ZizeSession::kNoDevice},
  };
  for (const Case& c : cases) {
    CKavroDeviceComm s;
    EXPECT_EQ(c.result, s.CreateDevice(c.name.c_str())) << c.name;
    EXPECT_EQ(c.result == 0, s.IsConnected()) << c.name;
  }

  // The hot-plug thread's path: a device it holds, checked by vendor id and name.
  for (const simkey::KeyInfo* k : {&good, &foreignInfo}) {
    DeviceRef device(FindDevice(ctx_, k->device_name));
    ASSERT_NE(device.device, nullptr);
    CKavroDeviceComm s;
    EXPECT_EQ(ZizeSession::kNoDevice, s.OpenDevice(device.device, "3a59-0000-9-9-9"));
    const std::uint32_t expected =
        k == &good ? 0u : static_cast<std::uint32_t>(ZizeSession::kNoDevice);
    EXPECT_EQ(expected, s.OpenDevice(device.device, k->device_name.c_str())) << k->device_name;
    if (expected != 0) continue;
    KRW::CString model;
    EXPECT_EQ(0u, s.GetDevCustomID(model));
    EXPECT_STREQ("8417", model.GetString());
    EXPECT_EQ(0u, s.CloseDevice());
  }
  CKavroDeviceComm none;
  KRW::CString model;
  EXPECT_EQ(ZizeSession::kGeneralError, none.GetDevCustomID(model));
  EXPECT_EQ(ZizeSession::kGeneralError, none.CloseDevice());
  EXPECT_EQ(ZizeSession::kGeneralError, none.DestroyDevice());
}

// ---- chunked file access ------------------------------------------------------------------

class ChunkedAccess : public SessionSim, public ::testing::WithParamInterface<int> {
 protected:
  // Lengths of the READ BINARY (B0) or UPDATE BINARY (D6) commands the key got.
  std::vector<unsigned int> Chunks(const std::string& key, std::uint8_t ins) {
    std::vector<unsigned int> out;
    for (const LogEntry& e : host_.Log(key)) {
      if (e.command.size() < 5 || e.command[1] != ins) continue;
      out.push_back(e.command[4] != 0 ? e.command[4]
                                      : static_cast<unsigned int>(e.command[5] << 8 | e.command[6]));
    }
    return out;
  }
};
INSTANTIATE_TEST_SUITE_P(Units, ChunkedAccess, ::testing::Values(1, 2, 15));

TEST_P(ChunkedAccess, ReadAndUpdateInChunksOfTheKeysBuffer) {
  const unsigned int chunk = static_cast<unsigned int>(GetParam()) * 128;
  Bytes file(3000);
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<unsigned char>(i * 13 + 1);
  auto s = Open(KeySpec(Transport::Bot, {{"units", std::to_string(GetParam())},
                                         {"file.A316", Hex(file)}}));
  ASSERT_EQ(0x9000u, s->StartEncryptSession());
  ASSERT_EQ(0u, s->SelectFile(0xA316));
  host_.ClearLog("k");

  Bytes out(2000, 0);
  ASSERT_EQ(0u, s->ReadBin(10, 2000, out.data()));
  EXPECT_TRUE(std::equal(out.begin(), out.end(), file.begin() + 10));
  std::vector<unsigned int> expected;
  for (unsigned int done = 0; done < 2000; done += chunk) expected.push_back(std::min(chunk, 2000 - done));
  // The buffer units are read first (F0 F6), then the chunks.
  EXPECT_EQ("F0F6000000", Hex(host_.Log("k").front().command));
  EXPECT_EQ(expected, Chunks("k", 0xB0));

  Bytes data(2000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(255 - i % 251);
  ASSERT_EQ(0u, s->UpdateBin(700, 2000, data.data()));
  EXPECT_EQ(expected, Chunks("k", 0xD6));
  ASSERT_EQ(0u, s->ReadBin(700, 2000, out.data()));
  EXPECT_EQ(data, out);
}

TEST_F(ChunkedAccess, FailedChunkRetriedOnceAtTheFallbackSize) {
  Bytes file(1000, 0x5C);
  auto s = Open(KeySpec(Transport::Hid, {{"units", "2"}, {"file.A316", Hex(file)}}));
  ASSERT_EQ(0x9000u, s->StartEncryptSession());
  ASSERT_EQ(0u, s->SelectFile(0xA316));
  ASSERT_EQ(0u, s->GetCOSBuffSize());
  Bytes out(600);

  struct Case {
    const char* fault;
    std::uint8_t ins;
    std::uint32_t result;
    std::vector<unsigned int> chunks;
  } cases[] = {
      {"", 0xB0, 0, {256, 256, 88}},
      {"status match=00B0 sw=6A86", 0xB0, 0, {256, 238, 238, 124}},
      {"status match=00B0 sw=6A86 count=2", 0xB0, 0xE0E06A86, {256, 238}},
      {"status match=00B0 sw=6982", 0xB0, 0xE0E06982, {256}},
      {"status match=00D6 sw=6A86", 0xD6, 0, {256, 235, 235, 130}},
      {"status match=00D6 sw=6581 count=2", 0xD6, 0xE0E06581, {256, 235}},
      {"status match=00D6 sw=6982", 0xD6, 0xE0E06982, {256}},
  };
  for (const Case& c : cases) {
    host_.ClearFaults("k");
    if (*c.fault != '\0') host_.ArmFault("k", c.fault);
    host_.ClearLog("k");
    const std::uint32_t result =
        c.ins == 0xB0 ? s->ReadBin(0, 600, out.data()) : s->UpdateBin(0, 600, out.data());
    EXPECT_EQ(c.result, result) << c.fault;
    EXPECT_EQ(c.chunks, Chunks("k", c.ins)) << c.fault;
  }
}

// A key whose buffer holds more than the session's 2,048-byte reply buffer: every read chunk's
// reply fits that buffer with the channel's padding and outer status word (and the bulk-only
// transport's prefix), so a full 2,046-byte read comes back whole.
TEST_F(ChunkedAccess, ReadChunksFitTheReplyBuffer) {
  Bytes file(3000);
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<unsigned char>(i * 7 + 3);
  struct Case {
    Transport transport;
    const char* channel;  // null: the key refuses the channel
    std::vector<unsigned int> chunks;
  } cases[] = {
      {Transport::Hid, "aes", {2029, 17}},
      {Transport::Ccid, "des", {2037, 9}},
      {Transport::Bot, "aes", {2029, 17}},
      {Transport::Bot, nullptr, {2044, 2}},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string key = "k" + std::to_string(++n);
    SCOPED_TRACE(key);
    simkey::PlugSpec spec = Spec(key, c.transport);
    spec.settings = {{"units", "127"}, {"file.A316", Hex(file)}};
    if (c.channel != nullptr) spec.settings.push_back({"channel", c.channel});
    if (c.channel == nullptr) host_.ArmFault(key, "refuse-channel");
    auto s = Open(spec);
    EXPECT_EQ(c.channel != nullptr, s->StartEncryptSession() == 0x9000u);
    ASSERT_EQ(0u, s->SelectFile(0xA316));
    host_.ClearLog(key);
    Bytes out(2046, 0xEE);
    unsigned int received = 0;
    EXPECT_EQ(0u, s->ReadBin(900, 2046, out.data(), &received));
    EXPECT_EQ(2046u, received);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), file.begin() + 900));
    EXPECT_EQ(c.chunks, Chunks(key, 0xB0));
    host_.Unplug(key);
  }
}

TEST_F(ChunkedAccess, ShortChunkLeavesTheRestOfItsOutputUntouched) {
  Bytes file(300, 0x11);
  auto s = Open(KeySpec(Transport::Ccid, {{"units", "1"}, {"file.A316", Hex(file)}}));
  ASSERT_EQ(0u, s->SelectFile(0xA316));
  host_.ArmFault("k", "short-read by=3");
  Bytes out(200, 0xEE);
  ASSERT_EQ(0u, s->ReadBin(0, 200, out.data()));
  EXPECT_EQ(Bytes(125, 0x11), Bytes(out.begin(), out.begin() + 125));
  EXPECT_EQ(Bytes(3, 0xEE), Bytes(out.begin() + 125, out.begin() + 128));
  EXPECT_EQ(Bytes(72, 0x11), Bytes(out.begin() + 128, out.end()));
}

TEST_F(SessionSim, ShellFlagFollowsTheUserPinToBeChangedBit) {
  auto s = Open(Spec("k", Transport::Bot));
  ASSERT_EQ(0x9000u, s->StartEncryptSession());
  ASSERT_EQ(0u, s->SelectFile(0xA311));
  unsigned char flags[4];
  ASSERT_EQ(0u, s->ReadBin(100, 4, flags));
  flags[2] |= 0x08;  // 0x80000, little-endian
  ASSERT_EQ(0u, s->UpdateBin(100, 4, flags));
  unsigned char flag = 0xFF;
  EXPECT_EQ(0u, s->GetDevShellNum(nullptr, &flag));
  EXPECT_EQ(0, flag);
}

// ---- plugging and pulling -----------------------------------------------------------------

int OpenDescriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

TEST_F(SessionSim, RepeatedPlugAndPullLeaksNothing) {
  int before = 0;
  for (int round = 0; round < 13; ++round) {
    const Transport t = round % 3 == 0 ? Transport::Bot : round % 3 == 1 ? Transport::Hid
                                                                         : Transport::Ccid;
    simkey::PlugSpec spec = Spec("k", t);
    const simkey::KeyInfo info = host_.Plug(spec);
    CKavroDeviceComm s;
    ASSERT_EQ(0u, s.CreateAndOpenDevice(info.device_name.c_str()));
    ASSERT_EQ(0x9000u, s.StartEncryptSession());
    ASSERT_EQ(0u, s.GetDevShellNum(nullptr, nullptr));
    if (round % 2 == 0) {
      host_.ArmFault("k", "unplug-mid");  // pulled out in the middle of an exchange
    } else {
      host_.Unplug("k");
    }
    EXPECT_EQ("8010002EFFFF", Hex(KeySocketReply(s, "00A4000002A310")));
    EXPECT_EQ(0u, s.DestroyDevice());
    if (round == 0) before = OpenDescriptors();  // the key host's own connections are up now
  }
  // The key host in this process closes its side of each connection as it notices the end.
  EXPECT_TRUE(simkey::test::WaitUntil([&] { return OpenDescriptors() <= before; }))
      << before << " descriptors before, " << OpenDescriptors() << " after";
}

// ---- the PIN cache record -----------------------------------------------------------------

// A record per user: a user's index moves exactly when its own record is stored or the key takes
// a new PIN (every record emptied); another user's store leaves it as it was.
TEST(SessionPinCache, IndexOfAUserChangesExactlyWhenItsRecordIsStoredOrEmptied) {
  constexpr uid_t kOwner = 1000;
  constexpr uid_t kOther = 1001;
  const std::uint64_t before = CKavroDeviceComm::GetTimeStamp();
  CKavroDeviceComm s;
  const auto indexOf = [&s](uid_t user) {
    unsigned char index[8];
    EXPECT_EQ(8u, s.GetRemotePinCacheIndex(user, index));
    return KRW::Helper::BigEndian::UInt64FromBytes(index);
  };
  const std::uint64_t created = indexOf(kOwner);
  EXPECT_GE(created, before);
  EXPECT_LE(created, CKavroDeviceComm::GetTimeStamp());
  EXPECT_EQ(indexOf(kOwner), created);
  EXPECT_EQ(indexOf(kOther), created);

  Bytes request(ZizePinCache::kSaveRequestSize);
  for (size_t i = 0; i < request.size(); ++i) request[i] = static_cast<unsigned char>(i + 1);
  std::uint64_t last = created;
  for (int i = 0; i < 3; ++i) {  // several within one millisecond still move the index
    s.SavePinCache(kOwner, request.data());
    EXPECT_GT(indexOf(kOwner), last);
    last = indexOf(kOwner);
  }
  EXPECT_EQ(indexOf(kOther), created) << "another user's store";
  Bytes record(ZizePinCache::kRecordSize);
  ASSERT_EQ(60u, s.GetPinCache(kOwner, record.data()));
  unsigned char index[8];
  s.GetRemotePinCacheIndex(kOwner, index);
  EXPECT_EQ(Hex(Bytes(index, index + 8)), Hex(Bytes(record.begin(), record.begin() + 8)));
  EXPECT_EQ(Hex(request), Hex(Bytes(record.begin() + 8, record.end())));
  ASSERT_EQ(60u, s.GetPinCache(kOther, record.data()));
  EXPECT_EQ(Bytes(record.begin() + 8, record.end()), Bytes(52, 0)) << "none of the owner's";

  // A new PIN on the key: every record emptied under a new index.
  s.SavePinCache(kOther, request.data());
  const std::uint64_t other = indexOf(kOther);
  s.EmptyPinCaches();
  EXPECT_GT(indexOf(kOwner), last);
  EXPECT_GT(indexOf(kOther), other);
  for (uid_t user : {kOwner, kOther}) {
    ASSERT_EQ(60u, s.GetPinCache(user, record.data()));
    EXPECT_EQ(Bytes(record.begin() + 8, record.end()), Bytes(52, 0)) << user;
  }
}

// A store over a read index (11 11 0C) goes through only while the user's record still has that
// index: not after the user's own store, nor after the key took a new PIN; another user's store
// moves nothing of it. The answer carries the index then.
TEST(SessionPinCache, AStoreOverAReadIndexIsRefusedOnceTheRecordMoved) {
  constexpr uid_t kOwner = 1000;
  constexpr uid_t kOther = 1001;
  CKavroDeviceComm s;
  const auto indexOf = [&s](uid_t user) {
    unsigned char index[8];
    s.GetRemotePinCacheIndex(user, index);
    return KRW::Helper::BigEndian::UInt64FromBytes(index);
  };
  Bytes request(ZizePinCache::kSaveRequestSize, 0x5A);
  std::uint64_t read = indexOf(kOwner), now = 0;
  s.SavePinCache(kOther, request.data());
  ASSERT_TRUE(s.SavePinCacheIf(kOwner, read, request.data(), &now));
  EXPECT_GT(now, read);
  EXPECT_EQ(indexOf(kOwner), now);
  const struct {
    const char* what;
    std::function<void()> meanwhile;
  } rows[] = {
      {"the user's own store", [&] { s.SavePinCache(kOwner, request.data()); }},
      {"a new PIN on the key", [&] { s.EmptyPinCaches(); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    read = indexOf(kOwner);
    row.meanwhile();
    const std::uint64_t moved = indexOf(kOwner);
    Bytes other(ZizePinCache::kSaveRequestSize, 0xA5);
    EXPECT_FALSE(s.SavePinCacheIf(kOwner, read, other.data(), &now));
    EXPECT_EQ(now, moved);
    Bytes record(ZizePinCache::kRecordSize);
    s.GetPinCache(kOwner, record.data());
    EXPECT_NE(Bytes(record.begin() + 8, record.end()), other) << "stored over the moved record";
    EXPECT_EQ(indexOf(kOwner), moved);
  }
}

}  // namespace
}  // namespace zize_test
