// The command proxy of one key against the simulated key (fake libusb, key host in this
// process): what reaches the key (its command log) and what the client gets back for SELECT,
// READ BINARY through the card-file cache, UPDATE BINARY written through, the daemon's own
// 11 11 commands with the PIN cache's owner check, commands whose lengths do not fit, and what
// rides on a verified PIN, only for the users that verified it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "pin_blocks.h"
#include "proxy/TokenStorage.h"
#include "sim_fixture.h"
#include "simkey/bytes.h"
#include "test_provisioning.h"

namespace {

using simkey::Bytes;
using simkey::FromHex;
using simkey::Hex;
namespace pb = rnbtest::pinblocks;

std::string H(const std::string& hex) { return Hex(FromHex(hex)); }

KeyPeer Peer(uid_t uid) {
  KeyPeer peer;
  peer.known = true;
  peer.pid = 4242;
  peer.uid = uid;
  return peer;
}

class Proxy : public simkey::test::SimFixture {
 protected:
  void SetUp() override {
    SimFixture::SetUp();
    PlugKey({});
  }
  void PlugKey(std::vector<std::pair<std::string, std::string>> settings) {
    simkey::PlugSpec spec = Spec("k", simkey::Transport::Ccid);
    spec.settings = std::move(settings);
    info_ = host_.Plug(spec);
    proxy_ = std::make_unique<CTokenStorage>();
    char shell[KAVRO_SHELL_NUMBER_SIZE];
    std::uint8_t flag = 0;
    ASSERT_EQ(0u, proxy_->PrepareDevice(info_.device_name.c_str(), shell, &flag));
    host_.ClearLog("k");
  }
  // One command as a key socket client sends it; the reply in hex.
  std::string Send(const std::string& hex, const KeyPeer& peer = Peer(::getuid()),
                   std::uint32_t capacity = 2048) {
    const Bytes command = FromHex(hex);
    Bytes reply(2048);
    std::uint32_t length = capacity;
    proxy_->Transmit(command.data(), static_cast<std::uint32_t>(command.size()), reply.data(),
                     &length, peer);
    reply.resize(length);
    return Hex(reply);
  }
  // The commands that reached the key since the last call, in hex.
  std::vector<std::string> KeyCommands() {
    std::vector<std::string> out;
    for (const simkey::LogEntry& e : host_.Log("k")) out.push_back(Hex(e.command));
    host_.ClearLog("k");
    return out;
  }
  // The bytes of a card file as the key keeps them.
  Bytes KeyFile(const std::string& id) {
    std::ifstream in(info_.dir + "/files/" + id, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static std::string Ok(const Bytes& data) { return Hex(data) + "9000"; }
  static Bytes Slice(const Bytes& b, std::size_t at, std::size_t n) {
    return Bytes(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n));
  }

  simkey::KeyInfo info_;
  std::unique_ptr<CTokenStorage> proxy_;
};

TEST_F(Proxy, ReadsOnlyWhatIsNotCachedYet) {
  ASSERT_EQ(Send("00A4000002A311"), "9000");
  EXPECT_EQ(proxy_->GetCurrentFileId(), 0xA311u);
  const Bytes file = KeyFile("A311");
  ASSERT_GE(file.size(), 0x40u);
  KeyCommands();

  EXPECT_EQ(Send("00B0001020"), Ok(Slice(file, 0x10, 0x20)));
  EXPECT_EQ(KeyCommands(), std::vector<std::string>{H("00B0001020")});
  // The same range again: no key traffic at all.
  EXPECT_EQ(Send("00B0001020"), Ok(Slice(file, 0x10, 0x20)));
  EXPECT_TRUE(KeyCommands().empty());
  // A wider range reads the head and the tail only.
  EXPECT_EQ(Send("00B0000040"), Ok(Slice(file, 0, 0x40)));
  EXPECT_EQ(KeyCommands(), (std::vector<std::string>{H("00B0000010"), H("00B0003010")}));
  EXPECT_EQ(Send("00B0000000003F"), Ok(Slice(file, 0, 0x3F)));  // extended length form
  EXPECT_TRUE(KeyCommands().empty());
}

TEST_F(Proxy, UpdateIsWrittenThroughAndSeenByTheNextRead) {
  ASSERT_EQ(Send("00A4000002A311"), "9000");
  ASSERT_EQ(Send("00B0000040").size(), (0x40u + 2) * 2);
  KeyCommands();
  EXPECT_EQ(Send("00D6002004DEADBEEF"), "9000");
  EXPECT_EQ(KeyCommands(), std::vector<std::string>{H("00D6002004DEADBEEF")});
  EXPECT_EQ(Hex(Slice(KeyFile("A311"), 0x20, 4)), H("DEADBEEF"));
  EXPECT_EQ(Send("00B0001E08"), Ok(Slice(KeyFile("A311"), 0x1E, 8)));
  EXPECT_TRUE(KeyCommands().empty());
  // An update in the extended form carries its data after seven bytes, whatever its length.
  EXPECT_EQ(Send("00D60024000002CAFE"), "9000");
  EXPECT_EQ(KeyCommands(), std::vector<std::string>{H("00D6002402CAFE")});
  EXPECT_EQ(Hex(Slice(KeyFile("A311"), 0x24, 2)), H("CAFE"));
  EXPECT_EQ(Send("00B0002406"), Ok(Slice(KeyFile("A311"), 0x24, 6)));
  EXPECT_TRUE(KeyCommands().empty());
}

TEST_F(Proxy, DroppingTheCacheReadsFromTheKeyAgain) {
  ASSERT_EQ(Send("00A4000002A311"), "9000");
  Send("00B0000010");
  KeyCommands();
  EXPECT_EQ(Send("1111040"  "0"), "9000");
  EXPECT_EQ(proxy_->GetCachedFileCount(), 0u);
  Send("00B0000010");
  EXPECT_EQ(KeyCommands(), std::vector<std::string>{H("00B0000010")});
}

TEST_F(Proxy, CacheIsPerFileAndLongReadsGoInTheKeysChunks) {
  // Two buffer units: chunks of 256 bytes.
  ASSERT_EQ(Send("00A4000002A316"), "9000");
  const Bytes a316 = KeyFile("A316");
  KeyCommands();
  EXPECT_EQ(Send("00B00000000258"), Ok(Slice(a316, 0, 600)));
  EXPECT_EQ(KeyCommands(), (std::vector<std::string>{H("00B00000000100"), H("00B00100000100"),
                                                      H("00B0020058")}));
  ASSERT_EQ(Send("00A4000002A311"), "9000");
  EXPECT_EQ(Send("00B0000010"), Ok(Slice(KeyFile("A311"), 0, 16)));
  ASSERT_EQ(Send("00A4000002A316"), "9000");
  KeyCommands();
  EXPECT_EQ(Send("00B0000010"), Ok(Slice(a316, 0, 16)));
  EXPECT_TRUE(KeyCommands().empty());
  // The largest read a key socket reply can carry.
  ASSERT_EQ(Send("00A4000002A313"), "9000");
  const std::string largest = Send("00B000000007FE");
  EXPECT_EQ(largest, Ok(Slice(KeyFile("A313"), 0, 2046)));
}

TEST_F(Proxy, SelectTracking) {
  // Nothing selected yet.
  EXPECT_EQ(Send("00B0000010"), "E0110002FFFF");
  EXPECT_EQ(Send("00D600000101"), "E0110002FFFF");
  EXPECT_TRUE(KeyCommands().empty());
  ASSERT_EQ(Send("00A4000002A311"), "9000");
  // A SELECT the key refuses leaves the current file as it was.
  EXPECT_EQ(Send("00A40000021234"), "6A82");
  EXPECT_EQ(proxy_->GetCurrentFileId(), 0xA311u);
  EXPECT_EQ(Send("00B0000004"), Ok(Slice(KeyFile("A311"), 0, 4)));
}

TEST_F(Proxy, CommandsThatDoNotFitAreRefusedWithoutReachingTheKey) {
  ASSERT_EQ(Send("00A4000002A313"), "9000");
  KeyCommands();
  const struct {
    const char* command;
    const char* reply;
  } cases[] = {
      {"00B00000", "E0110001FFFF"},               // no length byte
      {"00B0000000", "E0110001FFFF"},             // extended length cut off
      {"00B000000007", "E0110001FFFF"},
      {"00B000000007FF", "E0110001FFFF"},         // 2047 bytes do not fit a reply
      {"00B00000000800", "E0110001FFFF"},
      {"00B00000000000", "E011FFFFFFFF"},         // a read of nothing is never cached
      {"00D6000005010203", "E0110001FFFF"},       // announces more than it carries
      {"00D60000000010" "0102", "E0110001FFFF"},
      {"00D600000000", "E0110001FFFF"},
      {"00A4000002A3", "E0110001FFFF"},           // SELECT without a whole file id
      {"00A4", "E0110001FFFF"},
      {"1111", "E0110001FFFF"},
      {"11110100020", "E0110001FFFF"},
      {"111106" "00000004" "1122", "E0110001FFFF"},  // a PIN cache record cut short
      {"111102", "E0110003FFFF"},                 // operations the daemon does not know
      {"111103", "E0110003FFFF"},
      {"11110A", "E0110003FFFF"},
      {"111109", "E0110003FFFF"},
      {"1111FF00", "E0110003FFFF"},
  };
  for (const auto& c : cases) {
    std::string command = c.command;
    if (command.size() % 2 != 0) command += "0";
    EXPECT_EQ(Send(command), c.reply) << c.command;
  }
  EXPECT_TRUE(KeyCommands().empty());
  // A reply buffer too small for the read is refused as well.
  EXPECT_EQ(Send("00B0000010", Peer(::getuid()), 16), "E0110001FFFF");
  EXPECT_TRUE(KeyCommands().empty());
}

TEST_F(Proxy, PinFlagsStayWithTheKeysProxy) {
  EXPECT_EQ(Send("111100"), "000000009000");
  EXPECT_EQ(Send("11110100020000"), "9000");
  EXPECT_EQ(Send("111100"), "000200009000");
  EXPECT_EQ(proxy_->GetPinFlag(), 0x20000u);
  EXPECT_TRUE(KeyCommands().empty());
}

// A PIN cache record per user: each user stores and reads its own, root too; a user that stored
// none reads the empty record of the session's start; another user's store leaves a user's
// record and index as they were; a connection of no known user has none.
TEST_F(Proxy, PinCacheIsARecordPerUser) {
  const uid_t owner = 1000;
  const uid_t other = 1001;
  const std::string index = Send("111108", Peer(owner));
  ASSERT_EQ(index.size(), (8u + 2) * 2);
  EXPECT_EQ(Send("111108", Peer(owner)), index);
  // Before anything was stored, the empty record with the session's index.
  const std::string empty = index.substr(0, 16) + std::string(104, '0') + "9000";
  EXPECT_EQ(Send("111107", Peer(other)), empty);

  const std::string number = "00000006";
  const std::string block(64, 'A');
  const std::string keyBlock(32, 'B');
  EXPECT_EQ(Send("111106" + number + block + keyBlock, Peer(owner)), "9000");
  const std::string stored = Send("111108", Peer(owner));
  EXPECT_GT(stored, index);  // a later time stamp: the cache index moved on

  const std::string record = stored.substr(0, 16) + number + block + keyBlock + "9000";
  EXPECT_EQ(Send("111107", Peer(owner)), record);
  EXPECT_EQ(Send("111107", Peer(0)), empty) << "root's own record";
  EXPECT_EQ(Send("111107", Peer(other)), empty);
  EXPECT_EQ(Send("111108", Peer(other)), index);
  const std::string save = "111106" + number + block + keyBlock;
  for (const std::string& command : {save, std::string("111107"), std::string("111108")})
    EXPECT_EQ(Send(command, KeyPeer()), "E011FFFFFFFF") << command;

  // Another user's store (a login of its own, or a hostile one) is its own record.
  EXPECT_EQ(Send("111106" + number + std::string(64, 'C') + keyBlock, Peer(other)), "9000");
  EXPECT_EQ(Send("111108", Peer(owner)), stored);
  EXPECT_EQ(Send("111107", Peer(owner)), record);
  EXPECT_GT(Send("111108", Peer(other)), index);
  EXPECT_TRUE(KeyCommands().empty());

  // The key comes back with a fresh proxy: nothing cached, a new index.
  host_.Unplug("k");
  PlugKey({});
  const std::string fresh = Send("111107", Peer(owner));
  EXPECT_EQ(fresh.substr(16), std::string(104, '0') + "9000");
}

TEST_F(Proxy, OnlyTheBytesTheKeyReturnedAreCached) {
  ASSERT_EQ(Send("00A4000002A311"), "9000");
  const Bytes file = KeyFile("A311");
  host_.ArmFault("k", "short-read by=4");
  KeyCommands();
  EXPECT_EQ(Send("00B0000020"), "E011FFFFFFFF");
  EXPECT_EQ(KeyCommands(), std::vector<std::string>{H("00B0000020")});
  // The 28 bytes that came are served; the 4 that did not are read when asked for.
  EXPECT_EQ(Send("00B000001C"), Ok(Slice(file, 0, 28)));
  EXPECT_TRUE(KeyCommands().empty());
  EXPECT_EQ(Send("00B0000020"), Ok(Slice(file, 0, 32)));
  EXPECT_EQ(KeyCommands(), std::vector<std::string>{H("00B0001C04")});
}

TEST_F(Proxy, KeyFailuresComeBackAsErrorRepliesAndKeepTheCache) {
  ASSERT_EQ(Send("00A4000002A311"), "9000");
  const Bytes file = KeyFile("A311");
  ASSERT_EQ(Send("00B0000010"), Ok(Slice(file, 0, 16)));
  host_.ArmFault("k", "status match=00B0 sw=6982");
  EXPECT_EQ(Send("00B0000020"), "E0E06982FFFF");
  host_.ArmFault("k", "status match=00D6 sw=6982");
  // The key refused the update: the cache keeps the old bytes.
  EXPECT_EQ(Send("00D6000002FFFF"), "E0E06982FFFF");
  KeyCommands();
  EXPECT_EQ(Send("00B0000010"), Ok(Slice(file, 0, 16)));
  EXPECT_TRUE(KeyCommands().empty());

  // An update in two chunks (two buffer units: 256 bytes each) whose second the key refuses:
  // the cache holds what the key took, the new first chunk and the old rest.
  ASSERT_EQ(Send("00A4000002A316"), "9000");
  const Bytes before = KeyFile("A316");
  ASSERT_EQ(Send("00B00000000180"), Ok(Slice(before, 0, 0x180)));
  host_.ArmFault("k", "status match=00D6 sw=6982 after=1");
  KeyCommands();
  EXPECT_EQ(Send("00D60000000180" + std::string(0x180 * 2, 'A')), "E0E06982FFFF");
  EXPECT_EQ(KeyCommands().size(), 2u);
  const Bytes after = KeyFile("A316");
  ASSERT_EQ(Slice(after, 0, 0x100), Bytes(0x100, 0xAA));
  ASSERT_EQ(Slice(after, 0x100, 0x80), Slice(before, 0x100, 0x80));
  EXPECT_EQ(Send("00B00000000180"), Ok(Slice(after, 0, 0x180)));
  EXPECT_TRUE(KeyCommands().empty());
  // Other commands pass unchanged: the device information and its status word.
  const std::string info = Send("F0F6000000");
  EXPECT_EQ(info.size(), (92u + 2) * 2);
  EXPECT_EQ(info.substr(info.size() - 4), "9000");
  EXPECT_EQ(KeyCommands(), std::vector<std::string>{H("F0F6000000")});
}

}  // namespace

// ---- what rides on a verified PIN ---------------------------------------------------------------

class PinRights : public Proxy {
 protected:
  static constexpr uid_t kCustomer = 1000;
  static constexpr uid_t kOther = 1001;
  static inline const std::string kPin = rnbtest::provisioning::kDefaultUserPin;

  void SetUp() override {
    Proxy::SetUp();
    // A key that refuses its private parts until its user PIN is verified, with something to
    // hide in its private file.
    host_.Unplug("k");
    PlugKey({{"pin_policy", "required"}, {"file.A313", "5EC2E75EC2E75EC2E75EC2E75EC2E75E"}});
  }
  // A PIN command under key 27 (84 20 verify, 84 24 change) with a fresh challenge, sent by
  // `sender`; the key's verdict at the poll, which `poller` sends (the PIN pad's lent connection
  // may be another process's).
  std::string PinCommand(const std::string& head, const Bytes& pin, uid_t sender, uid_t poller) {
    const Bytes challenge = FromHex(Send("0084000008", Peer(sender)));
    if (challenge.size() != 10) return "no challenge";
    const Bytes block = pb::RsaEncryptPkcs1(
        info_.dir + "/transport-key.pem",
        pb::Cat(pin, Bytes(challenge.begin(), challenge.begin() + 8)));
    const std::string waits = Send(head + Hex(Bytes{static_cast<std::uint8_t>(block.size())}) +
                                       Hex(block),
                                   Peer(sender));
    if (waits != "9001") return waits;
    return Send("FD00000000", Peer(poller));
  }
  std::string Verify(uid_t sender, const std::string& pin, uid_t poller) {
    return PinCommand("84200000", Bytes(pin.begin(), pin.end()), sender, poller);
  }
  // The first bytes of the private file, read by uid's connection.
  std::string ReadPrivate(uid_t uid) {
    if (Send("00A4000002A313", Peer(uid)) != "9000") return "not selected";
    return Send("00B0000010", Peer(uid));
  }
};

// Another user gets none of what rides on the PIN, in whatever form it comes, whether nobody or
// the customer verified it, also when another user's wrong PIN came between the customer's
// verification and that user's command, or the customer logged out: the daemon refuses with the
// key's own 6982 and the key never sees the command. Root's reach the key (which refuses the
// private file itself until the PIN is verified); public commands reach it for everybody. What
// changes the key (card-file writes, the initialisation in any class, the unblock, the
// administrator authentication and key commands, the settings the key keeps, the display's font
// mode) is the key's to decide before anyone gave the PIN, and the customer's and root's once it
// did, whatever came since. The secure channel's own commands are the daemon's: refused to root
// too. READ and UPDATE BINARY with P1's top bit set address offsets from 0x8000 on of the file
// selected. An instruction that reads is public only in the forms the token library and the PIN
// pad send it (its P1 and P2, its Le, and command data only where the form has them): any other
// form of it may change the key.
TEST_F(PinRights, CommandsThatRideOnThePinAreRefusedToOtherUsersWithoutReachingTheKey) {
  enum Kind { kPublic, kRidesOnPin, kChangesTheKey, kChannel };
  const std::string twenty = Hex(Bytes(20, 0xA5));
  const std::string initialisation = "F0000008" + Hex(Bytes(8, 0x31));
  const struct {
    const char* select;  // selected first (by root), or null
    std::string command;
    Kind kind;
  } cases[] = {
      {"A313", "00B0000010", kRidesOnPin},               // the private file, read
      {"A313", "00D6000002A5A5", kRidesOnPin},           // and written
      {"A313", "00B0800010", kRidesOnPin},               // from 0x8000 on
      {"A314", "04B0000010", kRidesOnPin},               // a binary command of another class
      {"A314", "0CD6000002A5A5", kRidesOnPin},           // an update of another class
      {"A314", "00D7000002A5A5", kRidesOnPin},           // an update the proxy does not make
      {"A313", "11B0000010", kRidesOnPin},               // of the daemon's class but not 11 11
      {nullptr, "E046000102001000", kRidesOnPin},        // key-pair generation
      {nullptr, "1146000102001000", kRidesOnPin},        // in another class
      {nullptr, "E0480000000004011000", kRidesOnPin},    // import
      {nullptr, "E446000104A1A2A3A4", kRidesOnPin},      // the bank's protected import
      {nullptr, "E4480101000004A1A2A3A4", kRidesOnPin},  // and its long form
      {nullptr, "E044000100", kRidesOnPin},              // deletion
      {nullptr, "E02241B6030120000102", kRidesOnPin},    // a private key's signing environment
      {nullptr, "E022C1B6030120000102", kRidesOnPin},    // with another use beside
      {nullptr, "E02281BA03010000", kRidesOnPin},        // a deletion's environment
      {nullptr, "E02A9E9A00", kRidesOnPin},              // a signature fetched
      {nullptr, "E02A808604A1A2A3A4", kRidesOnPin},      // a decryption
      {"A312", "00D600000400000000", kChangesTheKey},    // the object directory overwritten
      {"A314", "00D6000002A5A5", kChangesTheKey},        // the public file written
      {"A314", "00D6800002A5A5", kChangesTheKey},        // from 0x8000 on
      {"A311", "00D6000402A5A5", kChangesTheKey},        // the token file (the label)
      {nullptr, "E0" + initialisation, kChangesTheKey},  // the initialisation
      {nullptr, "00" + initialisation, kChangesTheKey},  // in another class
      {nullptr, "805E000014" + twenty, kChangesTheKey},  // the user PIN's unblock
      {nullptr, "0082000004A1A2A3A4", kChangesTheKey},   // an administrator authentication
      {nullptr, "0082000104A1A2A3A4", kChangesTheKey},   // with administrator key 1
      {nullptr, "84D401011C" + Hex(Bytes(28, 0xA5)), kChangesTheKey},  // a new administrator key
      {nullptr, "84D4110100001C" + Hex(Bytes(28, 0xA5)), kChangesTheKey},  // the unlock key
      {nullptr, "E426000002A1A2", kChangesTheKey},       // a setting the key keeps
      {nullptr, "F0F2000508" + Hex(Bytes(8, 0x80)), kChangesTheKey},  // another
      {nullptr, "F0FE00010101", kChangesTheKey},         // the display's language
      {nullptr, "F0F8000201A5", kChangesTheKey},         // a device parameter the key keeps
      {nullptr, "FCE1040000", kChangesTheKey},           // the display's font mode, which the
      {nullptr, "FCE1040100", kChangesTheKey},           // key keeps for a signing's text
      // Instructions the key's command set does not have: what they would change is unknown.
      {"A314", "00D0000002A5A5", kChangesTheKey},        // WRITE BINARY
      {"A314", "000E0000", kChangesTheKey},              // ERASE BINARY
      {nullptr, "00DC010404A1A2A3A4", kChangesTheKey},   // UPDATE RECORD
      {nullptr, "00E2000004A1A2A3A4", kChangesTheKey},   // APPEND RECORD
      {nullptr, "00E0000004A1A2A3A4", kChangesTheKey},   // CREATE FILE
      {nullptr, "00E4000002A314", kChangesTheKey},       // DELETE FILE
      {nullptr, "00FE0000", kChangesTheKey},             // TERMINATE
      {nullptr, "00DA010104A1A2A3A4", kChangesTheKey},   // PUT DATA
      {nullptr, "002C0300", kChangesTheKey},             // RESET RETRY COUNTER
      {nullptr, "0024000010" + Hex(Bytes(16, 0x31)), kChangesTheKey},  // CHANGE REFERENCE DATA
      {nullptr, "80F0800000", kChangesTheKey},           // the query's form in another class
      // Forms the key's command set does not give the instructions that read: other P1 and P2,
      // command data where the form has none, a length of another form.
      {nullptr, "00A4040002DF20", kChangesTheKey},       // SELECT by name
      {nullptr, "0084010008", kChangesTheKey},           // GET CHALLENGE
      {nullptr, "10F6031004", kChangesTheKey},           // the PIN information
      {nullptr, "F0F6010000", kChangesTheKey},           // the device information
      {nullptr, "E0B401011B022000", kChangesTheKey},     // a public key's parts
      {nullptr, "E022010003010000", kChangesTheKey},     // a security environment
      {nullptr, "E0F0800001A5", kChangesTheKey},         // the initialisation query with data
      {nullptr, "8420001108" + Hex(Bytes(8, 0x31)), kChangesTheKey},  // a PIN verification
      {nullptr, "8424001108" + Hex(Bytes(8, 0x31)), kChangesTheKey},  // a PIN change
      {nullptr, "EB1E03E800", kChangesTheKey},           // a keypad entry
      {nullptr, "FD00010000", kChangesTheKey},           // a poll
      {nullptr, "FD091C0000", kChangesTheKey},           // the end of a wait
      {nullptr, "FCE1010000", kChangesTheKey},           // the display's font
      {nullptr, "FCE1050000", kChangesTheKey},
      {nullptr, "FCB8030000", kChangesTheKey},           // the certificates
      {nullptr, "F0F8000000", kChangesTheKey},           // the font capability
      {nullptr, "F0FD000001A5", kChangesTheKey},         // the display's settings, with data
      {nullptr, "F0FD020002", kChangesTheKey},
      {nullptr, "F0FD000000", kChangesTheKey},           // and with another Le
      {nullptr, "F0FD010103", kChangesTheKey},
      {nullptr, "E4B4800100", kChangesTheKey},           // an identity item
      {nullptr, "E4B401F302", kChangesTheKey},           // and with another Le
      {nullptr, "E4B4010004", kChangesTheKey},
      {nullptr, "0084000010", kChangesTheKey},           // a challenge of another length
      {nullptr, "10F6001000", kChangesTheKey},           // the PIN information, another Le
      {nullptr, "FD0000DA04", kChangesTheKey},           // the poll's notice, another Le
      {nullptr, "8420000008", kChangesTheKey},           // a keypad verification with an Le
      {nullptr, "008A020310" + Hex(Bytes(16, 0xA5)), kChangesTheKey},  // the block cipher
      {nullptr, "E0FD0000821B00", kChannel},             // a channel of the client's own
      {nullptr, "E0FE001B000008A1A2A3A4A5A6A7A8", kChannel},  // an envelope
      {"A314", "00B0000010", kPublic},                   // the public file
      {"A314", "00B0930010", kPublic},                   // from 0x8000 on: the offset's top bit
      {"A312", "00B0000010", kPublic},                   // the directory
      {nullptr, "E0F0800000", kPublic},                  // whether an initialisation was confirmed
      {nullptr, "E02281B603010000", kPublic},            // a verification's environment
      {nullptr, "E02A902004A1A2A3A4", kPublic},          // its hash
      {nullptr, "E0B4011B022000", kPublic},              // a public key exported
      {nullptr, "E0B4021B022000", kPublic},              // and its exponent
      {nullptr, "F0F6000000", kPublic},                  // the device information
      {nullptr, "F0FD000002", kPublic},                  // the display's settings read
      {nullptr, "0084000008", kPublic},                  // a challenge
      {nullptr, "10F6001004", kPublic},                  // the PIN's tries
      {nullptr, "FCB8000000", kPublic},                  // the certificate list
      {nullptr, "FCE1020000", kPublic},                  // the display's font groups
      {nullptr, "F0F800000ADF200000000800000000", kPublic},  // and its font capability
      {nullptr, "E4B401F300", kPublic},                  // an identity item
      {nullptr, "FD00000000", kPublic},                  // a button poll
      // Every other form the token library and the PIN pad give the instructions that read.
      {nullptr, "0084000004", kPublic},                  // challenges of 4 and 15 bytes
      {nullptr, "008400000F", kPublic},
      {nullptr, "10F6001104", kPublic},                  // the administrator's tries
      {nullptr, "10F6011104", kPublic},                  // the unlock key's records
      {nullptr, "10F6021100", kPublic},
      {nullptr, "E02281B803010000", kPublic},            // an encryption's environment
      {nullptr, "E02A00A804A1A2A3A4", kPublic},          // a signature checked
      {nullptr, "E02A868004A1A2A3A4", kPublic},          // an encryption
      {nullptr, "8420000004A1A2A3A4", kPublic},          // a PIN verification the key checks
      {nullptr, "8420000000", kPublic},                  // on the keypad
      {nullptr, "8424000000", kPublic},                  // a change on the keypad
      {nullptr, "EB1E01E800", kPublic},                  // the keypad's entries
      {nullptr, "EB1E02E800", kPublic},
      {nullptr, "EB1E01E404", kPublic},                  // and its coordinate poll
      {nullptr, "FD0000DA00", kPublic},                  // the poll's notice
      {nullptr, "FD091B0000", kPublic},                  // a wait ended
      {nullptr, "FCE1030000050101020304", kPublic},      // glyphs of a text
      {nullptr, "FCB8010100", kPublic},                  // a certificate read
      {nullptr, "FCB8020100", kPublic},
      {nullptr, "F0FD010102", kPublic},                  // the display's other settings
      {nullptr, "F0FD010202", kPublic},
      {nullptr, "E4B4010000", kPublic},                  // an ID value
      {nullptr, "E4B4800111" + Hex(Bytes(17, 0xA5)), kPublic},  // an item to a challenge
      {nullptr, "008A000320" + Hex(Bytes(32, 0xA5)), kPublic},  // the block cipher
  };
  const struct {
    const char* state;
    bool pinGiven;
    std::function<void()> reach;
  } states[] = {
      {"nobody verified", false, [] {}},
      {"the customer verified", true,
       [&] { ASSERT_EQ(Verify(kCustomer, kPin, kCustomer), "9000"); }},
      {"the customer logged out", true,
       [&] {
         ASSERT_EQ(Verify(kCustomer, kPin, kCustomer), "9000");
         ASSERT_EQ(Send("111105", Peer(kCustomer)), "9000");
       }},
      {"another user's wrong PIN after the customer's", true,
       [&] {
         ASSERT_EQ(Verify(kCustomer, kPin, kCustomer), "9000");
         ASSERT_EQ(Verify(kOther, "00000000", kOther), "63C5");
       }},
  };
  for (const auto& state : states) {
    state.reach();
    for (const auto& c : cases) {
      const std::string& command = c.command;
      SCOPED_TRACE(command + ", " + state.state);
      // Nothing cached: a command that reaches the key shows in its log.
      ASSERT_EQ(Send("11110400", Peer(0)), "9000");
      const auto select = [&] {
        if (c.select != nullptr) {
          ASSERT_EQ(Send(std::string("00A4000002") + c.select, Peer(0)), "9000");
        }
        KeyCommands();
      };
      select();
      const std::string reply = Send(command, Peer(kOther));
      if (c.kind == kPublic || (c.kind == kChangesTheKey && !state.pinGiven)) {
        // (A read or write past the file's end is tried again with a smaller piece.)
        EXPECT_FALSE(KeyCommands().empty()) << reply;
        EXPECT_FALSE(proxy_->LastCommandUsedPinRights());
        // An initialisation waits for the key's button: ended, so that the next case finds it
        // free.
        Send("FD091B0000", Peer(0));
        continue;
      }
      EXPECT_EQ(reply, "6982");
      EXPECT_TRUE(KeyCommands().empty());
      EXPECT_FALSE(proxy_->LastCommandUsedPinRights());
      // A connection whose user the kernel did not name is another user too.
      EXPECT_EQ(Send(command, KeyPeer()), "6982");
      const std::string rootReply = Send(command, Peer(0));
      if (c.kind == kChannel) {
        EXPECT_EQ(rootReply, "6982");
        EXPECT_TRUE(KeyCommands().empty()) << "root's is the daemon's refusal too";
        continue;
      }
      EXPECT_FALSE(KeyCommands().empty()) << "root's reaches the key";
      EXPECT_EQ(proxy_->LastCommandUsedPinRights(), c.kind == kRidesOnPin);
      // A deletion waits for the key's button: ended, so that the next case finds it free.
      Send("FD091B0000", Peer(0));
      if (c.kind == kChangesTheKey) {
        select();
        Send(command, Peer(kCustomer));
        EXPECT_FALSE(KeyCommands().empty()) << "the customer's reaches the key";
        Send("FD091B0000", Peer(0));
      }
    }
  }
}

// A user's right begins with a verification it sent (whoever polls the key's verdict) and ends at
// its own logout; every user's ends at a wrong PIN or a wrong old PIN in a change; a PIN change
// keeps the changer's and ends the others' (they verified a PIN the key no longer has), and
// empties every user's cached PIN. Meanwhile the key stays verified: root still reads the
// private file from the key.
TEST_F(PinRights, RightsBeginWithTheUsersVerificationAndEndAtLogoutWrongPinAndChange) {
  const std::string secret = Ok(Slice(KeyFile("A313"), 0, 16));
  EXPECT_EQ(ReadPrivate(kCustomer), "6982");
  // The customer's PIN, its verdict polled over a connection of another user.
  ASSERT_EQ(Verify(kCustomer, kPin, kOther), "9000");
  EXPECT_EQ(ReadPrivate(kCustomer), secret);
  EXPECT_EQ(ReadPrivate(kOther), "6982") << "from the cache";
  // The other user's drop of the cache is a change of the key the customer's claim keeps; root's
  // is not.
  EXPECT_EQ(Send("11110400", Peer(kOther)), "6982");
  EXPECT_EQ(Send("11110400", Peer(0)), "9000");
  KeyCommands();
  EXPECT_EQ(ReadPrivate(kOther), "6982") << "with the cache dropped";
  EXPECT_EQ(KeyCommands(), std::vector<std::string>{H("00A4000002A313")});
  EXPECT_EQ(ReadPrivate(kCustomer), secret) << "from the key";

  // Another user's logout ends nothing of the customer's; the customer's own ends its right,
  // though the key stays verified.
  EXPECT_EQ(Send("111105", Peer(kOther)), "9000");
  EXPECT_EQ(ReadPrivate(kCustomer), secret);
  EXPECT_EQ(Send("111105", Peer(kCustomer)), "9000");
  EXPECT_EQ(ReadPrivate(kCustomer), "6982");
  ASSERT_EQ(Send("11110400", Peer(0)), "9000");
  EXPECT_EQ(ReadPrivate(0), secret) << "the key itself would still answer";

  const Bytes pin(kPin.begin(), kPin.end());
  const Bytes wrong(8, '0');
  const struct {
    const char* event;
    std::function<std::string()> run;
    std::string verdict;
    bool customerKeeps;
    bool cachesEmptied;
  } endings[] = {
      {"another user's wrong PIN", [&] { return Verify(kOther, "00000000", kOther); }, "63C5",
       false, false},
      {"a wrong PIN of the customer's", [&] { return Verify(kCustomer, "00000000", kCustomer); },
       "63C5", false, false},
      {"the customer's change with a wrong old PIN",
       [&] {
         return PinCommand("84240000", pb::Cat(pb::Cat(wrong, {0x00}), pin), kCustomer, kCustomer);
       },
       "63C5", false, false},
      {"the customer's PIN change (to the same PIN)",
       [&] {
         return PinCommand("84240000", pb::Cat(pb::Cat(pin, {0x00}), pin), kCustomer, kCustomer);
       },
       "9000", true, true},
  };
  const std::string cached = "00000008" + std::string(64, 'A') + std::string(32, 'B');
  for (const auto& e : endings) {
    SCOPED_TRACE(e.event);
    for (uid_t user : {kCustomer, kOther}) {
      ASSERT_EQ(Verify(user, kPin, user), "9000");
      ASSERT_EQ(ReadPrivate(user), secret);
      ASSERT_EQ(Send("111106" + cached, Peer(user)), "9000");
    }
    EXPECT_EQ(e.run(), e.verdict);
    EXPECT_EQ(ReadPrivate(kCustomer), e.customerKeeps ? secret : "6982");
    EXPECT_EQ(ReadPrivate(kOther), "6982");
    for (uid_t user : {kCustomer, kOther}) {
      const std::string record = Send("111107", Peer(user));
      ASSERT_EQ(record.size(), 124u);
      EXPECT_EQ(record.substr(16, 104), e.cachesEmptied ? std::string(104, '0') : cached) << user;
    }
  }
}

// A key plugged in before the daemon started may have been left verified, and an administrator
// key authenticated, by an earlier daemon: whoever asks next passes the key's own checks. What
// changes the key is then root's alone until a user gives the PIN on this arrival: another
// user's initialisation and card-file writes, and the customer's own before it gives the PIN,
// are refused without reaching the key, while what reads reaches it for everyone. The user who
// then gives the PIN gets the claim; the others stay refused.
TEST_F(PinRights, AKeyPluggedBeforeTheStartIsClaimedByNobodyUntilAUserGivesThePin) {
  // An earlier daemon's clients verified the PIN and authenticated the administrator key.
  proxy_.reset();
  const auto apdu = [&](const std::string& hex) { return Hex(host_.Apdu("k", FromHex(hex))); };
  Bytes challenge = FromHex(apdu("0084000008"));
  ASSERT_EQ(challenge.size(), 10u);
  const Bytes block = pb::RsaEncryptPkcs1(
      info_.dir + "/transport-key.pem",
      pb::Cat(Bytes(kPin.begin(), kPin.end()), Bytes(challenge.begin(), challenge.begin() + 8)));
  ASSERT_EQ(apdu("84200000" + Hex(Bytes{static_cast<std::uint8_t>(block.size())}) + Hex(block)),
            "9001");
  ASSERT_EQ(apdu("FD00000000"), "9000");
  challenge = FromHex(apdu("0084000008"));
  ASSERT_EQ(challenge.size(), 10u);
  ASSERT_EQ(apdu("0082000004" + Hex(pb::ExternalAuthentication(
                                    FromHex(rnbtest::provisioning::kAdminPin),
                                    Bytes(challenge.begin(), challenge.begin() + 8)))),
            "9000");

  proxy_ = std::make_unique<CTokenStorage>();
  proxy_->AdmittedWhilePlugged();
  char shell[KAVRO_SHELL_NUMBER_SIZE];
  std::uint8_t flag = 0;
  ASSERT_EQ(0u, proxy_->PrepareDevice(info_.device_name.c_str(), shell, &flag));
  ASSERT_EQ(Send("00A4000002A314", Peer(0)), "9000");
  KeyCommands();
  const std::string initialise = "E0F0000008" + Hex(Bytes(8, 0x31));
  const std::string write = "00D6000002A5A5";
  for (uid_t user : {kOther, kCustomer}) {
    EXPECT_EQ(Send(initialise, Peer(user)), "6982") << user;
    EXPECT_EQ(Send(write, Peer(user)), "6982") << user;
    EXPECT_EQ(Send("0082000004A1A2A3A4", Peer(user)), "6982") << user;
  }
  EXPECT_TRUE(KeyCommands().empty());
  const std::string info = Send("F0F6000000", Peer(kOther));
  EXPECT_EQ(info.substr(info.size() - 4), "9000");
  EXPECT_EQ(ReadPrivate(kOther), "6982");
  EXPECT_EQ(ReadPrivate(0), Ok(Slice(KeyFile("A313"), 0, 16))) << "the key is still verified";

  ASSERT_EQ(Verify(kCustomer, kPin, kCustomer), "9000");
  ASSERT_EQ(Send("00A4000002A314", Peer(0)), "9000");
  KeyCommands();
  EXPECT_EQ(Send(write, Peer(kOther)), "6982");
  EXPECT_TRUE(KeyCommands().empty());
  EXPECT_EQ(Send(write, Peer(kCustomer)), "9000");
  EXPECT_EQ(Send(write, Peer(0)), "9000");
}

// The initialisation rides on an administrator key once a user authenticated with one: another
// user's is refused; before that the key decides. A failed authentication of another user ends
// rights and opens nothing: then only root, and a user that authenticates again, pass.
TEST_F(PinRights, InitialisationAfterAnAdministratorKeyIsItsUsersOnly) {
  const std::string initialise = "E0F0000008" + Hex(Bytes(8, 0x31));
  // Whether uid's initialisation reaches the key (the key's wait for its button then ended).
  const auto reaches = [&](uid_t uid) {
    KeyCommands();
    const std::string reply = Send(initialise, Peer(uid));
    const bool reached = !KeyCommands().empty();
    Send("FD091B0000", Peer(0));
    if (!reached) {
      EXPECT_EQ(reply, "6982");
    }
    return reached;
  };
  const auto authenticate = [&](uid_t uid, const std::string& key) {
    const Bytes challenge = FromHex(Send("0084000008", Peer(uid)));
    if (challenge.size() != 10) return std::string("no challenge");
    const Bytes auth =
        pb::ExternalAuthentication(FromHex(key), Bytes(challenge.begin(), challenge.begin() + 8));
    return Send("0082000004" + Hex(auth), Peer(uid));
  };
  EXPECT_TRUE(reaches(kOther)) << "nobody authenticated: the key decides";
  ASSERT_EQ(authenticate(kCustomer, rnbtest::provisioning::kAdminPin), "9000");
  EXPECT_FALSE(reaches(kOther));
  EXPECT_TRUE(reaches(kCustomer));
  KeyCommands();
  Send("E0F0800000", Peer(kOther));
  EXPECT_EQ(KeyCommands().size(), 1u) << "the query is not refused";

  std::string wrongKey = rnbtest::provisioning::kAdminPin;
  wrongKey[0] = wrongKey[0] == '0' ? '1' : '0';
  EXPECT_EQ(authenticate(kOther, wrongKey).substr(0, 3), "63C");
  EXPECT_FALSE(reaches(kOther)) << "after its own failure";
  EXPECT_FALSE(reaches(kCustomer)) << "the failure ended the customer's right";
  EXPECT_TRUE(reaches(0));
  ASSERT_EQ(authenticate(kCustomer, rnbtest::provisioning::kAdminPin), "9000");
  EXPECT_TRUE(reaches(kCustomer));
  EXPECT_FALSE(reaches(kOther));
}
