// The signing's pieces without a key: hash names, the way choice, and the arguments refused before
// any key is asked (no device monitor daemon runs here, so a call that gets as far as the key list
// answers 3001).
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "BankSignature.h"
#include "KavroToken.h"
#include "rnbhQVT.h"

namespace {

using BankApi::SignWay;

// Each row passes a hash name and an algorithm number to X_GetHashType and expects the flag it
// returns and the length it writes. The rows show that SM3 is accepted only with algorithm 2, and
// that an empty name means SHA1 under algorithm 1 and SM3 under algorithm 2. Any name that is not
// an exact upper-case match returns 0.
TEST(BankSignatureHash, NamesAndFlags) {
  const struct {
    const char* name;
    unsigned algorithm;
    unsigned flag;
    unsigned length;  // 99: left as it was
  } rows[] = {
      {"SM3", 2, KAVROT_HASH_SM3, 32},      {"SM3", 1, 0, 99},
      {"SHA1", 1, KAVROT_HASH_SHA1, 20},    {"SHA1", 2, KAVROT_HASH_SHA1, 20},
      {"MD5", 1, KAVROT_HASH_MD5, 16},      {"SHA256", 1, KAVROT_HASH_SHA256, 32},
      {"SHA384", 1, KAVROT_HASH_SHA384, 48}, {"SHA512", 2, KAVROT_HASH_SHA512, 64},
      {"", 1, KAVROT_HASH_SHA1, 20},        {"", 2, KAVROT_HASH_SM3, 32},
      {"SHA-256", 1, 0, 99},                {"sha256", 1, 0, 99},  // the caller upper-cases
      {"SHA2567", 1, 0, 99},                {"SM", 2, 0, 99},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.name) + " / " + std::to_string(row.algorithm));
    // X_GetHashType takes a char*, so the name is copied into a mutable string; for the empty
    // name, &name[0] points at the terminating NUL.
    std::string name = row.name;
    // Presetting 99 shows whether the call wrote a length: refused names leave it at 99.
    unsigned length = 99;
    EXPECT_EQ(BankApi::X_GetHashType(&name[0], row.algorithm, &length), row.flag);
    EXPECT_EQ(length, row.length);
  }
}

// One item of the bank's text: the tag, seven unread characters, nine digits of length, data.
std::string Item(const char* tag, const std::string& data) {
  char length[16];
  // %09zu pads the size to nine digits, so Item("02", "1001") is "02" + "0000000" + "000000004" +
  // "1001", 22 characters in all.
  std::snprintf(length, sizeof(length), "%09zu", data.size());
  return std::string(tag) + "0000000" + length + data;
}

// The expected ways say that type 4 and types 0 and 1 always sign on the key and type 5 always
// uses the host's hash. Type 3 signs on the key only with algorithm 1 and bank-form text that has
// no marker.
TEST(BankSignatureWay, KeyPairTypeAlgorithmAndText) {
  const std::string bank = Item("02", "1001") + Item("01", "payee 6222") + Item("00", "pay 12.00 yuan");
  const std::string marked =
      Item("02", "1001") + Item("01", "x$VerifyInitAct$Seedx") + Item("00", "pay 12.00 yuan");
  // Explicit length 26 (5 + NUL + 1 + 19) keeps the embedded NUL, so the marker after it must
  // still be found within the given length.
  const std::string markedOther = std::string("seed \0 $VerifyInitAct$Seed", 26);
  // One character short of the full marker, and not in the bank's item form.
  const std::string cutMarker = "$VerifyInitAct$See";
  const std::string other = "plain data";
  const auto OnKey = SignWay::OnKey, Host = SignWay::HostHash;
  const struct {
    unsigned type, algorithm;
    const std::string* text;
    SignWay way;
  } rows[] = {
      {3, 1, &bank, OnKey},       {3, 1, &other, Host},       {3, 1, &marked, Host},
      {3, 1, &markedOther, Host}, {3, 2, &bank, Host},        {3, 2, &other, Host},
      {4, 1, &bank, OnKey},       {4, 1, &other, OnKey},      {4, 1, &marked, OnKey},
      {4, 2, &marked, OnKey},     {4, 2, &markedOther, OnKey}, {5, 1, &bank, Host},
      {5, 2, &bank, Host},        {5, 1, &other, Host},       {0, 1, &marked, OnKey},
      {1, 2, &other, OnKey},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE("type " + std::to_string(row.type) + " algorithm " +
                 std::to_string(row.algorithm) + " text " + *row.text);
    EXPECT_EQ(BankApi::ChooseSignWay(row.type, row.algorithm, row.text->data(),
                                     static_cast<int>(row.text->size())),
              row.way);
  }
  // The marker must lie inside the given length.
  const std::string tail = bank + "$VerifyInitAct$Seed";
  // The marker lies just past the length passed, so the text counts as unmarked bank text.
  EXPECT_EQ(BankApi::ChooseSignWay(3, 1, tail.data(), static_cast<int>(bank.size())), OnKey);
  EXPECT_EQ(BankApi::ChooseSignWay(3, 1, cutMarker.data(), static_cast<int>(cutMarker.size())),
            Host);
}

std::string BankLog() {
  // If the file is missing, the copy yields an empty string, and the find checks below then fail
  // with it.
  std::ifstream in("/tmp/librnbhQVT.log", std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Lengths and pointers refused with -10003 before any key is asked; the enter line logs the
// plaintext's length and names each text only within its length.
TEST(BankSignatureArguments, RefusedBeforeAnyKeyWork) {
  // The arrays hold XYZ beyond the lengths the rows pass (dnLen 8 covers CN=ALICE, hash length 6
  // covers SHA256), so a read past a length would show up in the log.
  char plain[] = "TRANSFER-SECRET-1234";
  char dn[] = "CN=ALICEXYZ";
  char hash[] = "SHA256XYZ";
  // These texts are far shorter than the oversized lengths below; their NUL, not the length, ends
  // what can be read.
  char shortDn[] = "CN=BOB", shortHash[] = "SM3";
  int sigLen = 0, certLen = 0;
  const struct {
    const char* what;
    char* plain;
    int plainLen;
    char* dn;
    int dnLen;
    char* hash;
    int hashLen;
    int* sigLen;
    int* certLen;
    int result;
  } rows[] = {
      {"plainLen 0", plain, 0, dn, 8, hash, 6, &sigLen, &certLen, -10003},
      {"plainLen -1", plain, -1, dn, 8, hash, 6, &sigLen, &certLen, -10003},
      {"no plaintext", nullptr, 4, dn, 8, hash, 6, &sigLen, &certLen, -10003},
      {"dnLen -1", plain, 4, dn, -1, hash, 6, &sigLen, &certLen, -10003},
      {"no dn with a length", plain, 4, nullptr, 3, hash, 6, &sigLen, &certLen, -10003},
      {"hash length -5", plain, 4, dn, 8, hash, -5, &sigLen, &certLen, -10003},
      {"no hash with a length", plain, 4, dn, 8, nullptr, 1, &sigLen, &certLen, -10003},
      {"no signature length", plain, 4, dn, 8, hash, 6, nullptr, &certLen, -10003},
      {"no certificate length", plain, 4, dn, 8, hash, 6, &sigLen, nullptr, -10003},
      // Lengths past the subject's 511 and the hash name's 259 bytes; texts end at their NUL.
      {"dnLen 512", plain, 4, shortDn, 512, shortHash, 3, &sigLen, &certLen, -10003},
      {"dnLen 2^31-1", plain, 4, shortDn, INT_MAX, shortHash, 3, &sigLen, &certLen, -10003},
      {"hash name length 260", plain, 4, shortDn, 6, shortHash, 260, &sigLen, &certLen, -10003},
      {"hash name length 1 MiB", plain, 4, shortDn, 6, shortHash, 1 << 20, &sigLen, &certLen,
       -10003},
      {"dnLen 511, hash name length 259", plain, 4, shortDn, 511, shortHash, 259, &sigLen,
       &certLen, 3001},
      {"no dn, no hash name", plain, 4, nullptr, 0, nullptr, 0, &sigLen, &certLen, 3001},
      {"well formed", plain, 20, dn, 8, hash, 6, &sigLen, &certLen, 3001},
  };
  // The signature and certificate buffers are nullptr, so each accepted row runs until the key
  // list, which answers 3001 with no device monitor daemon.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(BankApi::GetSignature(row.plain, row.plainLen, row.dn, row.dnLen, row.hash,
                                    row.hashLen, nullptr, row.sigLen, nullptr, row.certLen),
              row.result);
  }
  // The log is read once, after every row has run; only the well-formed row's enter line is
  // searched for.
  const std::string log = BankLog();
  // The enter line shows each text cut at its length, 8 and 6, and the plaintext only as its
  // length 20.
  EXPECT_NE(log.find("rnbh: GetSignature enter,nPlainTextLen:20, szDn:CN=ALICE, nDnLen:8, "
                     "strHashType:SHA256, nStrHashType:6\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("rnbh: GetSignature KavroT_GetSlotList,nRet 3001\n"), std::string::npos);
  EXPECT_EQ(log.find("TRANSFER"), std::string::npos) << "the plaintext is never logged";
  EXPECT_EQ(log.find("XYZ"), std::string::npos) << "texts are read within their lengths";
}

}  // namespace
