// The key engine on its own: card files, device information, random numbers, the key's state
// directory and its template, the command log and command-level faults.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <filesystem>
#include <fstream>

#include "card_files.h"
#include "engine.h"

namespace simkey {
namespace {

namespace fs = std::filesystem;

Bytes ReadDisk(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Fixture giving each test its own key state directory, a fresh engine over it, and the fault set
// and command log that the engine reports into.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory is named after the test and wiped first, so every test starts from a key
    // freshly made from the template and no two tests share files.
    dir_ = std::string("/tmp/keys/") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    Reopen();
  }
  // The engine is built from *state_, so it is dropped before the state is reopened. Settings are
  // applied after Open and stay on disk, while faults_ and log_ are fixture members and survive
  // every reopen.
  void Reopen(const std::vector<std::pair<std::string, std::string>>& settings = {}) {
    engine_.reset();
    state_ = KeyState::Open(dir_);
    for (const auto& [k, v] : settings) state_->Apply(k, v);
    // Each executed command's LogEntry is appended to log_ in order, which
    // LogHoldsEveryCommandInOrder reads back.
    engine_ = std::make_unique<KeyEngine>(*state_, faults_, [this](LogEntry e) { log_.push_back(e); });
  }
  // The reply of one command, as "data SW" hex.
  Bytes Run(const std::string& hex) { return engine_->Execute(FromHex(hex)); }
  // Status word from the last two reply bytes, big-endian: a reply ending "...9000" gives 0x9000.
  // The reply must hold at least two bytes.
  static std::uint16_t Sw(const Bytes& r) { return static_cast<std::uint16_t>(GetBe16(&r[r.size() - 2])); }
  static Bytes Data(const Bytes& r) { return Bytes(r.begin(), r.end() - 2); }

  // Members are destroyed in reverse order, so engine_ goes before state_, and both before faults_
  // and log_, which the engine was given.
  std::string dir_;
  Faults faults_;
  std::vector<LogEntry> log_;
  std::unique_ptr<KeyState> state_;
  std::unique_ptr<KeyEngine> engine_;
};

TEST_F(EngineTest, FreshKeyComesFromTheTemplate) {
  EXPECT_TRUE(fs::exists(dir_ + "/key.conf"));
  EXPECT_TRUE(fs::is_directory(dir_ + "/files/DF20"));
  Bytes a310 = ReadDisk(dir_ + "/files/A310");
  ASSERT_GE(a310.size(), 18u);
  // Bytes 4..8 of A310 hold the model as ASCII; SettingsChangeTheKeyAndStayOnDisk sees "8436" in
  // the same place once the model is set.
  EXPECT_EQ("8417", std::string(a310.begin() + 4, a310.begin() + 8));
  EXPECT_GE(ReadDisk(dir_ + "/files/A311").size(), 184u);
  EXPECT_EQ(228u, ReadDisk(dir_ + "/files/A312").size());
  EXPECT_GE(ReadDisk(dir_ + "/files/A316").size(), 1560u);
  // Key 27 is an RSA-1024 key that OpenSSL itself reads from the state directory.
  FILE* f = std::fopen((dir_ + "/transport-key.pem").c_str(), "r");
  ASSERT_TRUE(f);
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  ASSERT_TRUE(key);
  EXPECT_EQ(1024, EVP_PKEY_get_bits(key));
  EVP_PKEY_free(key);
}

TEST_F(EngineTest, SettingsChangeTheKeyAndStayOnDisk) {
  Reopen({{"model", "8436"}, {"units", "3"}, {"shell", "9300000000000042"},
          {"serial", "SER1"}, {"chip", ""}, {"cos", "4K27"}, {"info77", "1"}, {"slots", "12"},
          {"file.5031", "0102"}});
  Reopen();  // nothing given now: what was set is what the directory holds
  // F0F6 answers with 92 data bytes plus the status word, 94 in all. Offsets: 4..8 cos, 20..36
  // serial padded with spaces to 16, 36..52 chip number zero-filled, 52..68 shell, 76 units, 77
  // info77.
  Bytes info = Run("F0F6000000");
  ASSERT_EQ(94u, info.size());
  EXPECT_EQ(0x9000, Sw(info));
  EXPECT_EQ("4K27", std::string(info.begin() + 4, info.begin() + 8));
  EXPECT_EQ("SER1            ", std::string(info.begin() + 20, info.begin() + 36));
  EXPECT_EQ(Bytes(16, 0), Bytes(info.begin() + 36, info.begin() + 52));  // empty chip number
  EXPECT_EQ("9300000000000042", std::string(info.begin() + 52, info.begin() + 68));
  EXPECT_EQ(3, info[76]);
  EXPECT_EQ(1, info[77]);
  Bytes a310 = ReadDisk(dir_ + "/files/A310");
  EXPECT_EQ("8436", std::string(a310.begin() + 4, a310.begin() + 8));
  EXPECT_EQ(12, a310[8]);
  EXPECT_EQ(FromHex("0102"), ReadDisk(dir_ + "/files/5031"));

  // Refused values include a three-digit model, units of 0 and 128, a 17-digit shell, a kid of
  // 256, an unknown name, a three-digit file id and non-hex file content.
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"model", "841"}, {"units", "0"}, {"units", "128"}, {"shell", "12345678901234567"},
           {"kid", "256"}, {"nonsense", "1"}, {"file.A31", "00"}, {"file.A316", "0G"}})
    EXPECT_THROW(state_->Apply(name, value), Error) << name << "=" << value;
}

TEST_F(EngineTest, KeyConfIsCheckedWhenTheKeyIsOpened) {
  engine_.reset();
  state_.reset();
  const std::string conf = dir_ + "/key.conf";
  std::string text;
  {
    std::ifstream in(conf);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  struct Case {
    const char* line;
    const char* named;  // the setting the refusal names
  } cases[] = {{"units = two", "units"}, {"units = 0", "units"}, {"cos = TOOLONG", "cos"},
               {"confirm = maybe", "confirm"}, {"favourite = 3", "favourite"},
               {"info.20 = 41", "info.20"}, {"unblock_mask = 00", "unblock_mask"}};
  for (const auto& c : cases) {
    // Each case is the template's own key.conf with one bad line appended. Open must refuse it
    // with a message that names the setting.
    std::ofstream(conf, std::ios::trunc) << text << c.line << "\n";
    try {
      KeyState::Open(dir_);
      ADD_FAILURE() << c.line << " was taken";
    } catch (const Error& e) {
      EXPECT_NE(std::string::npos, std::string(e.what()).find(c.named)) << e.what();
    }
  }
  // A hexadecimal number is accepted and kept as written, not normalised to decimal.
  std::ofstream(conf, std::ios::trunc) << text << "units = 0x10\ninfo.70 = AABB\n";
  EXPECT_EQ("0x10", KeyState::Open(dir_)->Setting("units"));
}

TEST_F(EngineTest, PlugSettingsAreCheckedBeforeTheDirectoryIsTouched) {
  const std::string fresh = dir_ + "-fresh";
  fs::remove_all(fresh);
  for (const Settings& bad : std::vector<Settings>{{{"units", "two"}}, {{"model", "84"}},
                                                   {{"file.A3", "00"}}, {{"token.input", "0102030405"}},
                                                   {{"channel.type", "1"}}, {{"memory.public", "-1"}}})
    EXPECT_THROW(KeyState::Check(bad), Error) << bad[0].first;
  EXPECT_FALSE(fs::exists(fresh));
  KeyState::Check({{"units", "3"}, {"model", "8436"}, {"file.5031", ""}, {"confirm", "none"}});
}

// What the host reads of a key, set at the plug: A310, A311, PIN and device information bytes,
// and the object areas sized as the host lays its store out.
TEST_F(EngineTest, PlugSettingsForWhatTheHostReads) {
  auto size = [this](const char* id) { return ReadDisk(dir_ + "/files/" + id).size(); };
  // With the default sizes, A314 gets 9 groups of eight 128-byte blocks (9*8*128 = 9216) and A313
  // the other 23 (23552), 32 groups in all.
  EXPECT_EQ(23552u, size("A313"));  // 8,192 / 8,192: 128-byte blocks, split 9
  EXPECT_EQ(9216u, size("A314"));
  Reopen({{"pin_digest", "0001"}, {"slots", "12"}, {"keypad", "2"}, {"pin_options", "0x68"},
          {"unlock_mode", "1"}, {"token.flags", "0x8040D"}, {"memory.public", "24576"},
          {"memory.private", "8192"}, {"token.param2", "5"}, {"token.input", "04000100"},
          {"token.param3", "6"}, {"token.data_code", "1"}, {"user_pin.info0", "0x11"},
          {"user_pin.info3", "0x22"}, {"so_pin.info3", "0x33"}, {"info76.bit7", "1"},
          {"units", "3"}, {"info.0", "01020304"}, {"info.81", "AA"}, {"info.68", "BB"}});
  Bytes a310 = ReadDisk(dir_ + "/files/A310");
  EXPECT_EQ("0001", Hex(Bytes(a310.begin() + 2, a310.begin() + 4)));
  EXPECT_EQ(12, a310[8]);
  EXPECT_EQ(2, a310[10]);
  EXPECT_EQ(0x68, a310[11]);
  EXPECT_EQ(1, a310[15]);
  Bytes a311 = ReadDisk(dir_ + "/files/A311");
  EXPECT_EQ(0x0008040Du, GetLe32(&a311[100]));
  EXPECT_EQ(24576u, GetLe32(&a311[128]));
  EXPECT_EQ(24576u, GetLe32(&a311[132]));
  EXPECT_EQ(8192u, GetLe32(&a311[136]));
  EXPECT_EQ(8192u, GetLe32(&a311[140]));
  // token.param2 and token.param3 appear as little-endian words (05000000, 06000000), and
  // token.input is copied as given (04000100).
  EXPECT_EQ("05000000040001000600000000000100", Hex(Bytes(a311.begin() + 164, a311.begin() + 180)));
  // P + R + 4,096 > 32,768: 256-byte blocks, split ((24,576 + 3,072) >> 11) = 13.
  EXPECT_EQ(13u * 8 * 256, size("A314"));
  // A313 takes the remaining 19 of the 32 groups: 19*8*256.
  EXPECT_EQ(19u * 8 * 256, size("A313"));
  // P2 0x10 reads the user PIN and 0x11 the SO PIN. Bytes 0 and 3 come from info0 and info3, and
  // an unset info0 reads as 00.
  EXPECT_EQ(FromHex("110606229000"), Run("10F6001004"));
  EXPECT_EQ(FromHex("000606339000"), Run("10F6001104"));
  Bytes info = Data(Run("F0F6000000"));
  ASSERT_EQ(92u, info.size());
  EXPECT_EQ("01020304", Hex(Bytes(info.begin(), info.begin() + 4)));
  // info76.bit7 sets the top bit over units 3, giving 0x80 | 0x03 = 0x83. info.0, info.68 and
  // info.81 overwrite their bytes directly.
  EXPECT_EQ(0x83, info[76]);
  EXPECT_EQ(0xBB, info[68]);
  EXPECT_EQ(0xAA, info[81]);

  // "4K27" keys have a fixed layout: 128-byte blocks, split 24.
  Reopen({{"cos", "4K27"}});
  EXPECT_EQ(24u * 8 * 128, size("A314"));
  EXPECT_EQ(8u * 8 * 128, size("A313"));
  // The whole store layout is writable: the last byte of each area.
  for (const char* area : {"A313", "A314"}) {
    Run(std::string("00A4000002") + area);
    std::size_t last = size(area) - 1;
    char cmd[32];
    // The offset goes in P1P2 as four hex digits. For A314 at 24*8*128 = 24576 bytes, the last
    // offset 24575 gives "00D65FFF01EE".
    std::snprintf(cmd, sizeof cmd, "00D6%04X01EE", static_cast<unsigned>(last));
    EXPECT_EQ(0x9000, Sw(Run(cmd))) << area;
  }
  // pin_digest "0001" was taken above as the two bytes at A310[2..4]; a single byte is refused.
  for (const auto& [name, value] : Settings{{"info.4", "00"}, {"info.19", "0000"}, {"info.76", "00"},
                                            {"pin_digest", "01"}, {"token.data_code", "65536"}})
    EXPECT_THROW(state_->Apply(name, value), Error) << name;
}

TEST_F(EngineTest, TemplateDirectoryIsCopied) {
  Reopen({{"model", "8436"}, {"shell", "9311111111111111"}});
  std::string copy = dir_ + "-copy";
  fs::remove_all(copy);
  // The template's settings, files and transport key are copied into the new directory. A template
  // that does not exist makes Open throw.
  auto clone = KeyState::Open(copy, dir_);
  EXPECT_EQ("9311111111111111", clone->Setting("shell"));
  EXPECT_EQ(ReadDisk(dir_ + "/files/A310"), ReadDisk(copy + "/files/A310"));
  EXPECT_EQ(ReadDisk(dir_ + "/transport-key.pem"), ReadDisk(copy + "/transport-key.pem"));
  EXPECT_THROW(KeyState::Open(dir_ + "-other", "/tmp/keys/no-such-template"), Error);
}

// Card-file commands in order, each with the status and data the key must give.
TEST_F(EngineTest, CardFileCommands) {
  Reopen({{"file.7001", "00112233445566778899"}, {"units", "2"}});
  struct Step {
    const char* command;
    std::uint16_t sw;
    const char* data;  // nullptr: not checked
  };
  // File 7001 is 10 bytes. A read at offset 8 with Le 4 returns the 2 bytes left with 6282, and
  // offset 0x0A, the size itself, gives 6B00. A 3-byte write at offset 9 would end at 12, so it is
  // refused with 6A84: writes never grow the file.
  const Step steps[] = {
      {"00B0000004", 0x6986, ""},                 // nothing selected yet
      {"00A4000002DF20", 0x9000, ""},
      {"00B0000004", 0x6986, ""},                 // a DF has no content
      {"00A40000027001", 0x9000, ""},
      {"00B0000004", 0x9000, "00112233"},
      {"00B0000604", 0x9000, "66778899"},
      {"00B00008000002", 0x9000, "8899"},        // extended Le
      {"00B000080000", 0x6700, ""},               // extended Le needs exactly 7 bytes
      {"00B00002000003", 0x9000, "223344"},
      {"00B0000804", 0x6282, "8899"},             // past the end: what there is
      {"00B0000A01", 0x6B00, ""},                 // offset at the end
      {"00A40000027777", 0x6A82, ""},             // unknown file ...
      {"00B0000001", 0x9000, "00"},               // ... leaves 7001 selected
      {"00D6000102AABB", 0x9000, ""},
      {"00D60003000002CCDD", 0x9000, ""},         // extended Lc
      {"00B0000006", 0x9000, "00AABBCCDD55"},
      {"00D6000903EEEEEE", 0x6A84, ""},           // does not fit
      {"00D6000A01EE", 0x6B00, ""},
      {"00D6000003AABB", 0x6700, ""},             // Lc says 3, 2 bytes follow
      {"00A4000002DF2000", 0x6700, ""},           // SELECT with a trailing Le
      {"00A4040002DF20", 0x6A86, ""},
      {"00A40000037001", 0x6700, ""},
      {"00B00000000101", 0x6700, ""},             // more than the 256-byte buffer
      {"00CA000000", 0x6D00, ""},
      {"7700000000", 0x6E00, ""},
      {"00A4", 0x6700, ""},
  };
  // Every step here gives data, so an empty string asserts that a failing command returns no data
  // bytes.
  for (const auto& s : steps) {
    Bytes r = Run(s.command);
    EXPECT_EQ(s.sw, Sw(r)) << s.command;
    if (s.data) {
      EXPECT_EQ(s.data, Hex(Data(r))) << s.command;
    }
  }
  // AABB landed at offset 1 and CCDD at 3, and the rest of the original content is untouched. The
  // reopen below reads the same bytes back from disk.
  EXPECT_EQ(FromHex("00AABBCCDD5566778899"), ReadDisk(dir_ + "/files/7001"));
  Reopen();
  Run("00A40000027001");
  EXPECT_EQ("00AABBCCDD", Hex(Data(Run("00B0000005"))));
}

TEST_F(EngineTest, DeviceInformationAndRandomNumbers) {
  EXPECT_EQ(92u, Data(Run("F0F6000000")).size());
  // A trailing Le byte after the five-byte command is a length error.
  EXPECT_EQ(0x6700, Sw(Run("F0F600000000")));
  EXPECT_EQ(0x6A86, Sw(Run("F0F6010000")));

  Bytes a = Run("0084000008"), b = Run("0084000008");
  EXPECT_EQ(0x9000, Sw(a));
  EXPECT_EQ(8u, Data(a).size());
  EXPECT_NE(Data(a), Data(b));
  // Only the most recent challenge is kept; the first one is replaced by the second.
  EXPECT_EQ(Data(b), engine_->session().challenge);  // kept for the next authentication
  EXPECT_EQ(15u, Data(Run("008400000F")).size());
  EXPECT_EQ(0x6700, Sw(Run("0084000000")));
  EXPECT_EQ(0x6A86, Sw(Run("0084010008")));

  // PIN information: byte 0, tries allowed, tries left, byte 3, from the key's settings.
  EXPECT_EQ(FromHex("000606009000"), Run("10F6001004"));
  Reopen({{"user_pin.left", "2"}, {"so_pin.max", "10"}, {"so_pin.left", "9"}});
  // Defaults are 6 tries allowed and 6 left. Setting user_pin.left to 2 gives 0602, and so_pin max
  // 10, left 9 gives 0A09.
  EXPECT_EQ(FromHex("000602009000"), Run("10F6001004"));
  EXPECT_EQ(FromHex("000A09009000"), Run("10F6001104"));
  EXPECT_EQ(0x6700, Sw(Run("10F6001000")));
  // P2 0x12 names neither PIN, so the key answers 6A88.
  EXPECT_EQ(0x6A88, Sw(Run("10F6001204")));
  // so_pin.max of 10 is accepted above, but a user_pin.max of 16 is refused.
  EXPECT_THROW(state_->Apply("user_pin.max", "16"), Error);
}

// Failing commands are logged too. The reply holds the data without the status word: entry 1 is
// the four model bytes read at offset 4 of A310.
TEST_F(EngineTest, LogHoldsEveryCommandInOrder) {
  Run("00A4000002A310");
  Run("00B0000404");
  Run("00A4000002FFFF");
  ASSERT_EQ(3u, log_.size());
  EXPECT_EQ("00A4000002A310", Hex(log_[0].command));
  EXPECT_EQ(0x9000, log_[1].sw);
  EXPECT_EQ("8417", std::string(log_[1].reply.begin(), log_[1].reply.end()));
  EXPECT_EQ(0x6A82, log_[2].sw);
  EXPECT_FALSE(log_[0].enveloped);
}

TEST_F(EngineTest, CommandFaults) {
  // The status fault answers the next two commands starting 00B0 with 6A86. The short-read fault
  // then cuts 3 bytes off the first read that gets through, and only that one.
  faults_.Arm("status match=00B0 sw=6A86 count=2");
  faults_.Arm("short-read by=3");
  Run("00A4000002A310");
  EXPECT_EQ(0x6A86, Sw(Run("00B0000004")));
  EXPECT_EQ(0x6A86, Sw(Run("00B0000004")));
  Bytes r = Run("00B0000008");  // status fault used up; short-read takes 3 bytes off
  EXPECT_EQ(0x9000, Sw(r));
  EXPECT_EQ(5u, Data(r).size());
  EXPECT_EQ(8u, Data(Run("00B0000008")).size());
  // Both faults have used up their counts and are gone from the list.
  EXPECT_TRUE(faults_.List().empty());

  // count=* keeps the fault armed for every matching command until Clear.
  faults_.Arm("status match=F0F6 sw=6982 count=*");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(0x6982, Sw(Run("F0F6000000")));
  faults_.Clear();
  EXPECT_EQ(0x9000, Sw(Run("F0F6000000")));

  // Refused specs: an empty spec, an unknown kind, a status without match, a three-digit sw, a
  // zero count, a non-numeric ms and an unknown parameter.
  for (const char* bad : {"", "no-such-fault", "status sw=6A86", "status match=00B0 sw=6A8",
                          "delay ms=10 count=0", "delay ms=x", "short-read by=1 extra=2"})
    EXPECT_THROW(faults_.Arm(bad), Error) << bad;
}

}  // namespace
}  // namespace simkey
