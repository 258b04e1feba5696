// The key's own failures seen through the installed ZizeWatch: a family whose handler fails
// answers 6F00, a key whose directory went away answers 6581 to a change, and the daemon, the
// host and the other key go on.
#include <filesystem>

#include "installed_daemon.h"
#include "test_family.h"

namespace {

using rnbtest::Bytes;
using simkey::FromHex;

// One command on a connection to a key socket, and its reply.
Bytes Exchange(rnbtest::Client& c, const std::string& hex) {
  if (!c.Send(FromHex(hex))) return {};
  return c.ReceiveOnce();
}

class KeyFailures : public rnbtest::InstalledDaemonTest {};

TEST_F(KeyFailures, AreStatusWordsAndEverythingElseGoesOn) {
  host.AddFamily([] { return std::make_unique<simkey::test::TestFamily>(); });
  simkey::KeyInfo k1 = host.Plug(rnbtest::KeySpec("k1", simkey::Transport::Hid));
  host.Plug(rnbtest::KeySpec("k2", simkey::Transport::Ccid));
  ASSERT_TRUE(daemon.Start());
  ASSERT_TRUE(rnbtest::WaitForSlots(2));
  const std::vector<std::uint32_t> slots = rnbtest::Slots();

  rnbtest::Client first(rnbtest::KeySocket(slots[0]));
  ASSERT_TRUE(first.connected());
  EXPECT_EQ(FromHex("6F00"), Exchange(first, "99040000"));
  EXPECT_EQ(FromHex("9000"), Exchange(first, "00A4000002A316"));
  EXPECT_EQ(FromHex("9000"), Exchange(first, "00D6000002AABB"));
  std::filesystem::remove_all(k1.dir);
  // The daemon writes through in chunks of its own and reports a failed one as its error reply.
  EXPECT_EQ(FromHex("E0E06581FFFF"), Exchange(first, "00D6000002CCDD"));
  const std::vector<simkey::LogEntry> log = host.Log("k1");
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(0x6581, log.back().sw);
  EXPECT_EQ(0u, log.back().note.find("state not written")) << log.back().Format();
  EXPECT_EQ(94u, Exchange(first, "F0F6000000").size());  // reads still served

  rnbtest::Client second(rnbtest::KeySocket(slots[1]));
  EXPECT_EQ(FromHex("9000"), Exchange(second, "00A4000002A310"));
  EXPECT_EQ(FromHex("383431379000"), Exchange(second, "00B0000404"));  // "8417"
  EXPECT_TRUE(daemon.Running());
}

}  // namespace
