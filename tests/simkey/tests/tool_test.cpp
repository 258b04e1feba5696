// The simkey tool as a test script uses it: a key host in its own process, keys plugged and
// scripted from the command line and from simkey::Control, driven through the fake libusb.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "simkey/control.h"
#include "sim_fixture.h"

namespace simkey::test {
namespace {

constexpr char kSocket[] = "/tmp/tool.sock";

struct Result {
  int status;
  std::string out;
};

Result Tool(const std::string& args) {
  std::string cmd = std::string(SIMKEY_TOOL) + " " + args + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  Result r{-1, ""};
  if (!p) return r;
  std::array<char, 512> buf;
  while (std::fgets(buf.data(), buf.size(), p)) r.out += buf.data();
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = ::fork();
    ASSERT_GE(server_, 0);
    if (server_ == 0) {
      ::execl(SIMKEY_TOOL, SIMKEY_TOOL, "--socket", kSocket, "serve", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_TRUE(WaitUntil([] { return Tool(std::string("--socket ") + kSocket + " list").status == 0; }));
    ::setenv(wire::kSocketEnv, kSocket, 1);
    ASSERT_EQ(0, libusb_init(&ctx_));
  }
  void TearDown() override {
    libusb_exit(ctx_);
    if (server_ > 0) {
      ::kill(server_, SIGTERM);
      ::waitpid(server_, nullptr, 0);
    }
  }
  std::string Model(const std::string& device) {
    auto key = UsbKey::Open(ctx_, device);
    Bytes data;
    if (!key || key->Apdu(FromHex("00A4000002A310"), data) != 0x9000 ||
        key->Apdu(FromHex("00B0000404"), data) != 0x9000)
      return "";
    return std::string(data.begin(), data.end());
  }
  static std::string Field(const std::string& line, const std::string& name) {
    auto at = line.find(" " + name + "=");
    if (at == std::string::npos) return "";
    at += name.size() + 2;
    return line.substr(at, line.find_first_of(" \n", at) - at);
  }

  pid_t server_ = -1;
  libusb_context* ctx_ = nullptr;
};

TEST_F(ToolTest, ScriptAKeyFromTheCommandLine) {
  // The tool takes the socket from the environment when --socket is not given.
  Result plug = Tool("plug k1 transport=ccid dir=/tmp/tool/k1 model=8436 ports=3.1");
  ASSERT_EQ(0, plug.status) << plug.out;
  std::string device = Field(" " + plug.out, "device");
  EXPECT_EQ("3a59-0101-1-2-1-3.1", device);
  EXPECT_EQ("8436", Model(device));

  Result log = Tool("log k1");
  EXPECT_NE(std::string::npos, log.out.find("plain cmd=00B0000404 reply=38343336 sw=9000")) << log.out;

  Result bad = Tool("fault k1 nonsense");
  EXPECT_EQ(1, bad.status);
  EXPECT_NE(std::string::npos, bad.out.find("unknown fault")) << bad.out;
  ASSERT_EQ(0, Tool("fault k1 status match=00A4 sw=6A82").status);
  EXPECT_NE(std::string::npos, Tool("faults k1").out.find("status count=1"));
  EXPECT_EQ("", Model(device));  // the SELECT was refused
  EXPECT_EQ("", Tool("faults k1").out);

  EXPECT_NE(std::string::npos, Tool("list").out.find("k1 transport=ccid"));
  ASSERT_EQ(0, Tool("unplug k1").status);
  EXPECT_EQ("", Tool("list").out);
  EXPECT_EQ(1, Tool("unplug k1").status);

  // A template made offline, then a key made from it.
  ASSERT_EQ(0, Tool("new-key /tmp/tool/template model=8436 shell=9312345678901234").status);
  plug = Tool("plug k2 transport=hid dir=/tmp/tool/k2 template=/tmp/tool/template");
  ASSERT_EQ(0, plug.status) << plug.out;
  EXPECT_EQ("8436", Model(Field(" " + plug.out, "device")));
  std::ifstream conf("/tmp/tool/k2/key.conf");
  std::string text((std::istreambuf_iterator<char>(conf)), std::istreambuf_iterator<char>());
  EXPECT_NE(std::string::npos, text.find("shell = 9312345678901234"));

  // A key directory whose key.conf holds a bad value is refused, the setting named.
  ASSERT_EQ(0, Tool("new-key /tmp/tool/bad").status);
  std::ofstream("/tmp/tool/bad/key.conf", std::ios::app) << "units = two\n";
  Result refused = Tool("plug bad transport=hid dir=/tmp/tool/bad");
  EXPECT_EQ(1, refused.status);
  EXPECT_NE(std::string::npos, refused.out.find("units")) << refused.out;

  ::unsetenv(wire::kSocketEnv);
  EXPECT_EQ(2, Tool("list").status);
  EXPECT_EQ(2, Tool("").status);
}

TEST_F(ToolTest, ControlClientAndStop) {
  Control control(kSocket);
  PlugSpec spec;
  spec.name = "c";
  spec.transport = Transport::Bot;
  spec.dir = "/tmp/tool/c";
  spec.settings = {{"units", "3"}};
  KeyInfo info = control.Plug(spec);
  EXPECT_EQ(Transport::Bot, info.transport);
  EXPECT_EQ("8417", Model(info.device_name));
  ASSERT_EQ(1u, control.List().size());
  auto log = control.Log("c");
  ASSERT_EQ(2u, log.size());
  EXPECT_EQ("00B0000404", Hex(log[1].command));
  EXPECT_EQ("8417", std::string(log[1].reply.begin(), log[1].reply.end()));
  control.ClearLog("c");
  EXPECT_TRUE(control.Log("c").empty());
  control.ArmFault("c", "delay ms=10 count=*");
  EXPECT_EQ(1u, control.Faults("c").size());
  control.ClearFaults("c");
  EXPECT_TRUE(control.Faults("c").empty());
  control.ArmButton("c", "wrong-pin after=1 pin=0000");
  EXPECT_EQ(std::vector<std::string>{"wrong-pin after=1 pin=0000"}, control.Buttons("c"));
  control.ClearButtons("c");
  EXPECT_TRUE(control.Buttons("c").empty());
  EXPECT_EQ(0, control.Display("c").operation);
  EXPECT_EQ(FromHex("6A82"), control.Apdu("c", FromHex("00A40000027777")));
  EXPECT_THROW(control.Plug(spec), Error);  // the name is taken
  spec.name = "c2";
  EXPECT_THROW(control.Plug(spec), Error);  // so is the directory

  ::kill(server_, SIGTERM);
  int status = 0;
  ASSERT_EQ(server_, ::waitpid(server_, &status, 0));
  server_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  struct stat st;
  EXPECT_NE(0, ::stat(kSocket, &st));  // the socket went with it
}

TEST_F(ToolTest, ButtonsDisplayAndOneCommandOnTheKey) {
  // Armed before the plug: the tool says the key is not there yet.
  Result armed = Tool("button k ok after=2 pin=123456");
  ASSERT_EQ(0, armed.status) << armed.out;
  EXPECT_NE(std::string::npos, armed.out.find("no key k is plugged in")) << armed.out;
  EXPECT_EQ("ok after=2 pin=123456\n", Tool("buttons k").out);
  EXPECT_EQ(1, Tool("button k press").status);
  ASSERT_EQ(0, Tool("plug k transport=ccid dir=/tmp/tool/k").status);
  EXPECT_EQ("", Tool("button k cancel").out);  // plugged in: nothing to say
  EXPECT_EQ("ok after=2 pin=123456\ncancel\n", Tool("buttons k").out);
  ASSERT_EQ(0, Tool("button-clear k").status);
  EXPECT_EQ("", Tool("buttons k").out);

  Result display = Tool("display k");
  ASSERT_EQ(0, display.status);
  EXPECT_EQ(0u, display.out.find("operation 0\npending no\n")) << display.out;
  EXPECT_EQ(1, Tool("display nobody").status);

  // A confirmation put on the key: its 9001's data (the text in font mode 1), then the poll.
  EXPECT_EQ("9000\n", Tool("apdu k FCE1040100").out);
  EXPECT_EQ("0800D6D000000041FFFF\n", Tool("confirm k op=204 text=中A").out);
  EXPECT_NE(std::string::npos, Tool("display k").out.find("text 中A\n"));
  EXPECT_EQ(1, Tool("confirm k op=4").status);  // one at a time
  EXPECT_EQ("9000\n", Tool("apdu k FD00000000").out);
  EXPECT_EQ(1, Tool("confirm nobody").status);

  // One command on the key, logged like any other.
  EXPECT_EQ("9000\n", Tool("apdu k 00A4 0000 02 A316").out);
  EXPECT_EQ("9000\n", Tool("apdu k 00D6000002AABB").out);
  EXPECT_EQ("AABB9000\n", Tool("apdu k 00B0000002").out);
  EXPECT_NE(std::string::npos, Tool("log k").out.find("plain cmd=00B0000002 reply=AABB sw=9000"));

  // A key whose directory went away cannot store a change: 6581, and the host serves on.
  std::filesystem::remove_all("/tmp/tool/k");
  EXPECT_EQ("6581\n", Tool("apdu k 00D6000002CCDD").out);
  EXPECT_NE(std::string::npos, Tool("log k").out.find("sw=6581 note=state not written"));
  EXPECT_EQ(0, Tool("list").status);
  ASSERT_EQ(0, Tool("plug k2 transport=hid dir=/tmp/tool/k2").status);
  EXPECT_EQ("9000\n", Tool("apdu k2 00A4000002A310").out);
}

TEST_F(ToolTest, ProgramLinkedAgainstLibusbLoadsTheFake) {
  ASSERT_EQ(0, Tool("plug k transport=hid dir=/tmp/tool/p ports=2").status);
  std::string cmd = std::string("LD_LIBRARY_PATH=") + SIMKEY_FAKEUSB_DIR + " " + SIMKEY_PROBE;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  std::string out;
  std::array<char, 256> buf;
  while (std::fgets(buf.data(), buf.size(), p)) out += buf.data();
  EXPECT_EQ(0, ::pclose(p));
  EXPECT_EQ("libusb simulated keys\ndevice 3a59-0101-1-2-2\nreply 6700\n", out);
}

}  // namespace
}  // namespace simkey::test
