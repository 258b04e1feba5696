// The enrolment side's lookups that stand on their own: the public-key area's slots, name parts,
// public-key list entries and whole files.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "EnrolmentLookups.h"
#include "KavroLog.h"
#include "TestPki.h"
#include "devcmd/DeviceParam.h"

namespace {

using namespace EnrolmentLookups;
using TestPki::Bytes;

// The heads of the two RSA slot kinds are 7 and 9 bytes long; the point kind uses the single byte
// 0x04.
const Bytes kHead1024 = {0x30, 0x81, 0x89, 0x02, 0x81, 0x81, 0x00};
const Bytes kHead2048 = {0x30, 0x82, 0x01, 0x0A, 0x02, 0x82, 0x01, 0x01, 0x00};

// An area with slot 1 (head and body) and, when given, slot 2 right behind it.
Bytes Area(const Bytes& head1, std::size_t body1, const Bytes& head2, std::size_t body2,
           std::size_t slot1Length) {
  // Slot 1's body holds 1, 2, 3, … and slot 2's holds 0x80, 0x81, …, so a pointer into the wrong
  // slot shows. Slot 2 always starts at slot1Length.
  Bytes area(kPubKeyAreaBytes, 0);
  std::memcpy(area.data(), head1.data(), head1.size());
  for (std::size_t i = 0; i < body1; ++i) area[head1.size() + i] = static_cast<unsigned char>(i + 1);
  std::memcpy(area.data() + slot1Length, head2.data(), head2.size());
  for (std::size_t i = 0; i < body2; ++i) {
    area[slot1Length + head2.size() + i] = static_cast<unsigned char>(0x80 + i);
  }
  return area;
}

// X_GetPubKey finds slot 2 from the length of slot 1's kind: a 1024 slot takes 140 bytes, a 2048
// slot 270 and a point slot 65. So "1024 then 2048" has body 2 at 140 + 9 = 149, and "point then
// 1024" has it at 65 + 7 = 72. The pointer skips the head, and the length is the body's.
TEST(PubKeyArea, SlotsByTheirHeads) {
  struct Case {
    const char* name;
    Bytes area;
    std::size_t body1At, body1Length, body2At, body2Length;
  } cases[] = {
      {"1024 then 2048", Area(kHead1024, 128, kHead2048, 256, 140), 7, 128, 149, 256},
      {"2048 then point", Area(kHead2048, 256, {0x04}, 64, 270), 9, 256, 271, 64},
      {"point then 1024", Area({0x04}, 64, kHead1024, 128, 65), 1, 64, 72, 128},
  };
  for (const Case& c : cases) {
    const unsigned char* body = nullptr;
    std::uint32_t length = 0;
    ASSERT_EQ(X_GetPubKey(c.area.data(), 0, &body, &length), 0) << c.name;
    EXPECT_EQ(body - c.area.data(), static_cast<long>(c.body1At)) << c.name;
    EXPECT_EQ(length, c.body1Length) << c.name;
    ASSERT_EQ(X_GetPubKey(c.area.data(), 1, &body, &length), 0) << c.name;
    EXPECT_EQ(body - c.area.data(), static_cast<long>(c.body2At)) << c.name;
    EXPECT_EQ(length, c.body2Length) << c.name;
  }
  // Index 2 and a second slot of no known kind leave the outputs alone; an unknown slot 1 gives
  // the area's start and length 0.
  const Bytes area = Area(kHead1024, 128, {0x77}, 0, 140);
  // The seed is a literal, so an untouched pointer still reads "x".
  const unsigned char* body = reinterpret_cast<const unsigned char*>("x");
  std::uint32_t length = 99;
  EXPECT_EQ(X_GetPubKey(area.data(), 2, &body, &length), -1);
  EXPECT_EQ(X_GetPubKey(area.data(), 1, &body, &length), 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(body), "x");
  EXPECT_EQ(length, 99u);
  // An area whose first slot is of no known kind.
  const Bytes unknown(kPubKeyAreaBytes, 0x55);
  EXPECT_EQ(X_GetPubKey(unknown.data(), 0, &body, &length), 0);
  EXPECT_EQ(body, unknown.data());
  EXPECT_EQ(length, 0u);
}

// X_ParseVKMQDN copies the values of CN, OU, O, T (also spelt TITLE) and C into their buffers, in
// whatever order they appear. Absent attributes leave their buffers alone, and a text with no
// attribute at all goes whole into cn.
TEST(NameParts, ValuesOfTheFiveAttributes) {
  char cn[32], ou[32], o[32], t[32], c[32];
  auto parse = [&](const char* dn) {
    // Each buffer starts as "-" so that an unwritten one shows.
    for (char* p : {cn, ou, o, t, c}) std::strcpy(p, "-");
    return X_ParseVKMQDN(dn, cn, sizeof(cn), ou, sizeof(ou), o, sizeof(o), t, sizeof(t), c,
                         sizeof(c));
  };
  ASSERT_EQ(parse("CN=Li Lei,OU=Retail,O=First Bank,T=Clerk,C=CN"), 0);
  EXPECT_STREQ(cn, "Li Lei");
  EXPECT_STREQ(ou, "Retail");
  EXPECT_STREQ(o, "First Bank");
  EXPECT_STREQ(t, "Clerk");
  EXPECT_STREQ(c, "CN");
  ASSERT_EQ(parse("C=CN,TITLE=Teller,CN=Wang"), 0);
  EXPECT_STREQ(cn, "Wang");
  EXPECT_STREQ(t, "Teller");
  EXPECT_STREQ(ou, "-");
  EXPECT_STREQ(o, "-");
  ASSERT_EQ(parse("just a name, no attributes"), 0);
  EXPECT_STREQ(cn, "just a name, no attributes");
  EXPECT_STREQ(c, "-");
  // Nothing is written when one value lacks room; outputs not given are skipped.
  EXPECT_EQ(parse(("CN=x,O=" + std::string(40, 'o')).c_str()), kTooSmall);
  EXPECT_STREQ(cn, "-");
  // Null buffers with size 0 are skipped, so the O value is not checked for room.
  EXPECT_EQ(X_ParseVKMQDN("CN=only,O=big", cn, sizeof(cn), nullptr, 0, nullptr, 0, nullptr, 0,
                          nullptr, 0),
            0);
  EXPECT_STREQ(cn, "only");
}

// The DER public key of one entry's Base64 text.
Bytes EntryKey(const std::string& entry) {
  // An entry is two hex digits, the Base64 text and "||"; the substring drops both ends.
  const std::string text = entry.substr(2, entry.size() - 4);
  int length = 0;
  // base64_decode allocates the result and reports its length; base64_free releases it.
  unsigned char* der = base64_decode(text.c_str(), &length);
  Bytes out(der, der + length);
  base64_free(der);
  return out;
}

// X_PackPubKey writes one entry at the given offset when the kind, in any case, fits the
// certificate flag: AllPubKey always, CertPubKey only with hasCert 1, NoCertPubKey only with 0. A
// kind that does not fit, or is unknown, writes nothing and still returns 0.
TEST(PubKeyEntries, KindsCaseHalvesAndRoom) {
  const Bytes modulus = TestPki::RsaModulus(TestPki::RsaKey(2048));
  const Bytes point = TestPki::Sm2Point(TestPki::Sm2Key());
  std::vector<char> out(1024, 0);
  struct Case {
    const char* kind;
    int hasCert;
    bool writes;
  } cases[] = {{"AllPubKey", 0, true},      {"allpubkey", 1, true},    {"CertPubKey", 1, true},
               {"certpubkey", 0, false},    {"NoCertPubKey", 0, true}, {"NOCERTPUBKEY", 1, false},
               {"SomePubKey", 1, false}};
  for (const Case& c : cases) {
    std::fill(out.begin(), out.end(), 0);
    EXPECT_EQ(X_PackPubKey(c.kind, 0x12, modulus.data(), 256, c.hasCert, out.data(), out.size(), 0),
              0)
        << c.kind;
    EXPECT_EQ(out[0] != 0, c.writes) << c.kind;
  }
  // An RSA entry: digits, the RSAPublicKey with 65537, "||".
  std::fill(out.begin(), out.end(), 0);
  // The 256-byte modulus is packed as a DER RSAPublicKey with exponent 65537, after the id 0x12
  // written as "12".
  ASSERT_EQ(X_PackPubKey("AllPubKey", 0x12, modulus.data(), 256, 0, out.data(), out.size(), 0), 0);
  const std::string rsaEntry = out.data();
  EXPECT_EQ(rsaEntry.substr(0, 2), "12");
  EXPECT_EQ(rsaEntry.substr(rsaEntry.size() - 2), "||");
  const Bytes der = EntryKey(rsaEntry);
  const unsigned char* p = der.data();
  RSA* rsa = d2i_RSAPublicKey(nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(rsa, nullptr);
  EXPECT_EQ(BN_get_word(RSA_get0_e(rsa)), 65537u);
  Bytes n(static_cast<std::size_t>(BN_num_bytes(RSA_get0_n(rsa))));
  BN_bn2bin(RSA_get0_n(rsa), n.data());
  EXPECT_EQ(n, modulus);
  RSA_free(rsa);
  // An SM2 entry right behind it, halves of 10 and more as one upper-case digit each.
  const std::size_t at = rsaEntry.size();
  // The entry is written at the end of the RSA entry, so the two read as one text. The 64-byte
  // point gets a 0x04 byte in front.
  ASSERT_EQ(X_PackPubKey("NoCertPubKey", 0xAF, point.data(), 64, 0, out.data(), out.size(), at), 0);
  const std::string sm2Entry = out.data() + at;
  EXPECT_EQ(sm2Entry.substr(0, 2), "AF");
  Bytes expected(1, 0x04);
  expected.insert(expected.end(), point.begin(), point.end());
  EXPECT_EQ(EntryKey(sm2Entry), expected);
  EXPECT_EQ(std::string(out.data()), rsaEntry + sm2Entry);
  // Room: one byte short writes nothing; another key length is refused.
  const std::size_t need = sm2Entry.size() + 1;  // digits, Base64, "||" and the NUL
  std::vector<char> tight(need - 1, 0);
  // One byte short returns kTooSmall and leaves the buffer all zero, while the exact size
  // succeeds.
  EXPECT_EQ(X_PackPubKey("AllPubKey", 1, point.data(), 64, 0, tight.data(), tight.size(), 0),
            kTooSmall);
  EXPECT_EQ(std::string(tight.data(), tight.size()), std::string(tight.size(), '\0'));
  std::vector<char> exact(need, 0);
  EXPECT_EQ(X_PackPubKey("AllPubKey", 1, point.data(), 64, 0, exact.data(), exact.size(), 0), 0);
  // 65 bytes is neither the RSA nor the point length, so the call returns -1.
  EXPECT_EQ(X_PackPubKey("AllPubKey", 1, point.data(), 65, 0, out.data(), out.size(), 0), -1);
}

// The pointer form of ReadFileData allocates length + 1 bytes with new[] and ends them with a NUL,
// so an empty file gives length 0 and a one-byte buffer. A missing file returns -1 and leaves the
// pointer alone. The CBufferT form returns kFileFailed instead, and GetFileSize returns -1. None
// of them creates the file.
TEST(WholeFiles, ReadersAndSize) {
  char dir[] = "/tmp/enrol-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string empty = std::string(dir) + "/empty", data = std::string(dir) + "/data",
                    missing = std::string(dir) + "/missing";
  // Opening for writing and then closing leaves an empty file.
  std::fclose(std::fopen(empty.c_str(), "wb"));
  const Bytes content = TestPki::RandomBytes(3000);
  FILE* f = std::fopen(data.c_str(), "wb");
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);

  unsigned char* buffer = nullptr;
  std::uint32_t length = 77;
  ASSERT_EQ(ReadFileData(empty.c_str(), &buffer, &length), 0);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(buffer[0], 0);
  delete[] buffer;
  ASSERT_EQ(ReadFileData(data.c_str(), &buffer, &length), 0);
  EXPECT_EQ(Bytes(buffer, buffer + length), content);
  EXPECT_EQ(buffer[length], 0);
  delete[] buffer;
  buffer = nullptr;
  EXPECT_EQ(ReadFileData(missing.c_str(), &buffer, &length), -1);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_NE(::access(missing.c_str(), F_OK), 0) << "a reader never creates the file";

  KRW::CBufferT<unsigned char> whole;
  EXPECT_EQ(ReadFileData(data.c_str(), whole), 0);
  EXPECT_EQ(Bytes(whole.GetCBuffer(), whole.GetCBuffer() + whole.GetLength()), content);
  EXPECT_EQ(ReadFileData(missing.c_str(), whole), kFileFailed);

  std::uint64_t size = 0;
  EXPECT_EQ(GetFileSize(data.c_str(), &size), 0);
  EXPECT_EQ(size, 3000u);
  EXPECT_EQ(GetFileSize(missing.c_str(), &size), -1);
  EXPECT_NE(::access(missing.c_str(), F_OK), 0);
  // A file the caller may only read is read all the same.
  ASSERT_EQ(::chmod(data.c_str(), 0400), 0);
  EXPECT_EQ(GetFileSize(data.c_str(), &size), 0);
}

// A listing as the key fills it: the total after its own word, items of a length word and bytes.
Bytes Listing(std::initializer_list<Bytes> items) {
  Bytes listing(KAVRO_PARAM_LIST_ROOM, 0);
  std::uint32_t total = 0;
  for (const Bytes& item : items) {
    const auto length = static_cast<std::uint32_t>(item.size());
    std::memcpy(listing.data() + 4 + total, &length, 4);
    std::memcpy(listing.data() + 8 + total, item.data(), item.size());
    total += 4 + length;
  }
  std::memcpy(listing.data(), &total, 4);
  return listing;
}

void SetWord(Bytes& listing, std::size_t at, std::uint32_t value) {
  std::memcpy(listing.data() + at, &value, 4);
}

// AppendIdItems appends the listing's items to out, joined by "||": spec 0 as text with zero bytes
// left out ("AB\0C" gives "ABC"), spec 1 as Base64 of each item. Spec 2 and an empty listing add
// nothing and return 0.
TEST(IdItemListing, ItemsAsTextOrBase64AndListingsThatLie) {
  const Bytes listing = Listing({{'A', 'B', 0, 'C'}, {0xFF, 0x00, 0x10}, {'z'}});
  KRW::CString out("kept:");
  ASSERT_EQ(AppendIdItems(listing.data(), 0, out), 0);
  EXPECT_STREQ(out.GetString(), "kept:ABC||\xFF\x10||z");
  out = "";
  ASSERT_EQ(AppendIdItems(listing.data(), 1, out), 0);
  EXPECT_STREQ(out.GetString(), "QUIAQw==||/wAQ||eg==");
  out = "x";
  EXPECT_EQ(AppendIdItems(listing.data(), 2, out), 0);
  EXPECT_EQ(AppendIdItems(Listing({}).data(), 1, out), 0);
  EXPECT_STREQ(out.GetString(), "x");

  // Listings that lie: an item past the total, past the listing's room, a total past the room,
  // a total that ends inside a length word. Nothing is appended.
  Bytes past = listing;
  // The total here is 8 + 7 + 5 = 20. A first length of 9 makes the walk read the next length word
  // from item bytes, so that item no longer fits.
  SetWord(past, 4, 9);
  Bytes huge = listing;
  // Offset 15 lies inside the second item's length word, which starts at 12, so that word now
  // claims more than the room.
  SetWord(huge, 4 + 8 + 3, 0xFFFFFFF0u);
  Bytes bigTotal = Listing({Bytes(100, 'q')});
  // A total equal to the room cannot fit, since the total's own word takes 4 bytes of it.
  SetWord(bigTotal, 0, KAVRO_PARAM_LIST_ROOM);
  // One item of room − 8 bytes fills the room exactly: 4 bytes for the total, 4 for the length,
  // then the item's bytes.
  Bytes roomTotal = Listing({Bytes(KAVRO_PARAM_LIST_ROOM - 8, 'r')});
  Bytes cutWord = listing;
  // A total of 10 covers the first item's 8 bytes and only 2 bytes of the next length word.
  SetWord(cutWord, 0, 4 + 4 + 2);
  for (const Bytes* lie : {&past, &huge, &bigTotal, &cutWord}) {
    for (std::uint32_t spec : {0u, 1u}) {
      out = "x";
      EXPECT_EQ(AppendIdItems(lie->data(), spec, out), kListingFailed);
      EXPECT_STREQ(out.GetString(), "x");
    }
  }
  // A listing that fills the room exactly is whole.
  out = "";
  EXPECT_EQ(AppendIdItems(roomTotal.data(), 0, out), 0);
  EXPECT_EQ(out.GetLength(), static_cast<int>(KAVRO_PARAM_LIST_ROOM - 8));
}

}  // namespace

