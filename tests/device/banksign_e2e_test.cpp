// End to end: bank signings through the installed ZizeWatch on an "8417" key (digest form, the
// host's check) and an "8436" key (digest form, one fetch), simulated behind the fake libusb,
// confirmed by the scripted PIN pad daemon that sends the text's glyphs and polls the key's
// button on the lent connection. OpenSSL checks the signatures.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "ScriptedPinpadDaemon.h"
#include "devcmd/KavroSocketIns.h"
#include "devcmd/SignHash.h"
#include "devcmd/SlotAutoConnectAndLock.h"
#include "installed_daemon.h"

namespace {

using pinpadsim::ScriptedPinpadDaemon;
using pinpadsim::Step;

// Runs against the installed daemon. The counting start script, the daemon and the scripted PIN
// pad daemon must all be up before any key is plugged. The PIN pad daemon answers with Serve(50)
// throughout.
class BankSignThroughZizeWatch : public rnbtest::InstalledDaemonTest {
 protected:
  void SetUp() override {
    rnbtest::InstalledDaemonTest::SetUp();
    ASSERT_TRUE(pinpadsim::InstallCountingStartScript());
    ASSERT_TRUE(daemon.Start());
    ASSERT_TRUE(pinpad.Start());
  }

  ScriptedPinpadDaemon pinpad{{}, Step::Serve(50)};
};

TEST_F(BankSignThroughZizeWatch, BothModelsSignWhatTheKeyShowed) {
  // The body goes to the key unchanged as raw bytes; the host never re-encodes it.
  const std::vector<std::uint8_t> body = simkey::FromHex("D7AAD5CB2031323334D4AA");  // 转账 1234 元
  // The 18-character head of the text: sixteen '0' characters, then "11".
  std::vector<unsigned char> text = {'0', '0', '0', '0', '0', '0', '0', '0', '0',
                                     '0', '0', '0', '0', '0', '0', '0', '1', '1'};
  text.insert(text.end(), body.begin(), body.end());
  // The text as the key's display reports it: the same head, then the body as the key reads it.
  const char* const shown = "000000000000000011\xE8\xBD\xAC\xE8\xB4\xA6 1234\xE5\x85\x83";
  const char* const models[] = {"8417", "8436"};
  // The first pass plugs an "8417" over HID and the second an "8436" over CCID. The first key
  // stays plugged, so the second pass waits for two slots.
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(models[i]);
    const std::string name = std::string("k") + models[i];
    const simkey::PlugSpec spec =
        rnbtest::KeySpec(name, i == 0 ? simkey::Transport::Hid : simkey::Transport::Ccid,
                         {{"model", models[i]}});
    host.Plug(spec);
    ASSERT_TRUE(rnbtest::WaitForSlots(i + 1));
    // A fresh 2048-bit pair is written into the simulated key's directory as pair 01. Its public
    // half then lets OpenSSL check what the key signed.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> rsa(EVP_RSA_gen(2048), EVP_PKEY_free);
    std::filesystem::create_directories(spec.dir + "/keypairs");
    FILE* f = std::fopen((spec.dir + "/keypairs/01.pem").c_str(), "w");
    ASSERT_TRUE(f);
    PEM_write_PrivateKey(f, rsa.get(), nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);

    // Assumes the key plugged in this pass takes slot index i.
    const std::uint32_t slot = rnbtest::Slots()[i];
    CKavroSocketIns ins;
    CSlotAutoConnectAndLock call(ins, slot);
    _S_DEV_CONFIG config{};
    ASSERT_EQ(0u, ins.Kavro_LoadConfig(&config));
    // Font mode 1 means the host sends the glyphs. 0x9000 is the key's success status.
    ASSERT_EQ(0x9000, ins.SetCurrentFontMode(&config, 1));
    host.ArmButton(name, "ok after=2");

    unsigned char digest[20];
    const unsigned char data[] = "transfer";
    // sizeof data includes the terminating NUL, so nine bytes are hashed, not eight.
    EVP_Digest(data, sizeof data, digest, nullptr, EVP_sha1(), nullptr);
    unsigned char signature[256];
    _S_DEV_SIGN_HASH request{};
    request.dwSize = KAVRO_SIGN_HASH_SIZE;
    request.dwKeyId = 1;
    request.dwHashFlag = KAVRO_HASH_SHA1;
    request.dwDataCode = 1;
    request.dwLanguageId = 1;
    request.dwHashMode = KAVRO_SIGN_MODE_DIGEST;
    request.dwHashLength = 20;
    request.pbHash = digest;
    request.dwTextLength = static_cast<std::uint32_t>(text.size());
    request.pbText = text.data();
    request.dwSignatureLength = sizeof signature;
    request.pbSignature = signature;
    ASSERT_EQ(0u, ins.Kavro_RsaSign_rnb(&config, &request));
    // A 2048-bit modulus gives a 256-byte signature.
    ASSERT_EQ(256u, request.dwSignatureLength);

    // PKCS #1 v1.5 over double prefix || digest || 04 14 || SHA-1(text).
    std::vector<unsigned char> expected = simkey::FromHex("3039300906052B0E03021A0500302C0414");
    // The expected recovered block is 17 prefix bytes, the 20-byte digest, 04 14, and 20 bytes of
    // SHA-1 of the text: 59 bytes in all.
    expected.insert(expected.end(), digest, digest + 20);
    expected.insert(expected.end(), {0x04, 0x14});
    unsigned char own[20];
    EVP_Digest(text.data(), text.size(), own, nullptr, EVP_sha1(), nullptr);
    expected.insert(expected.end(), own, own + 20);
    // Verify-recover strips the PKCS #1 v1.5 padding and returns the signed block. Comparing that
    // block checks its whole content, not just a digest.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(rsa.get(), nullptr);
    EVP_PKEY_verify_recover_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    std::vector<unsigned char> block(256);
    std::size_t n = block.size();
    ASSERT_EQ(1, EVP_PKEY_verify_recover(ctx, block.data(), &n, signature, 256));
    EVP_PKEY_CTX_free(ctx);
    block.resize(n);
    EXPECT_EQ(simkey::Hex(expected), simkey::Hex(block));

    const simkey::DisplayView v = host.Display(name);
    EXPECT_EQ(shown, v.text);
    // Each display cell is four bytes, so there must be one drawn glyph per cell.
    EXPECT_EQ(v.cells.size() / 4, v.glyphs) << "the key drew the glyphs the PIN pad daemon sent";
    const auto commands = rnbtest::KeyCommands(host, name);
    // Only the "8417" exports its public key for the host's check. The fetch appears on both
    // models, and the end command on neither.
    EXPECT_EQ(i == 0, rnbtest::Contains(commands, "E0B40101022000"));
    EXPECT_TRUE(rnbtest::Contains(commands, "E02AEE9A00"));
    EXPECT_FALSE(rnbtest::Contains(commands, "FD091B0000"));
  }
}

}  // namespace
