// The object node without a key: the stored form both ways, class defaults, certificate fields
// (certificates made by OpenSSL), the PKCS#11 copy-out, the value buffer and the trace.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "NodeFixture.h"
#include "P11ObjectList.h"
#include "P11ObjectNode.h"
#include "TestPki.h"

namespace {

using rnbtest::TraceFile;

using rnbtest::Bytes;
using rnbtest::Concat;
using rnbtest::FromStored;
using rnbtest::FromTemplate;
using rnbtest::Record;
using rnbtest::Str;
using rnbtest::Template;
using rnbtest::ThrownCode;
using rnbtest::ToBytes;
using rnbtest::UlongRecord;
using rnbtest::ValueOf;

// Returns the native 8-byte form of a CK_ULONG in host byte order, which is the form the
// expectations below use for every numeric attribute the node hands back. For example, 3 becomes
// 03 00 00 00 00 00 00 00 on a little-endian host.
Bytes UlongBytes(CK_ULONG v) {
  Bytes b(8);
  std::memcpy(b.data(), &v, 8);
  return b;
}

// Builds a DER certificate with the given common name and serial through the TestPki helpers,
// using a freshly made 1024-bit RSA key. Tests that need certificate fields derived from real DER
// use it.
Bytes TestCertificate(const std::string& cn, const Bytes& serial) {
  TestPki::CertSpec spec;
  spec.cn = cn;
  spec.serial = serial;
  TestPki::X509Ptr cert = TestPki::MakeCert(TestPki::RsaKey(1024), spec);
  return TestPki::ToDer(cert.get());
}

// Stored bytes -> node: what each case reads back, or the code it throws.
TEST(ObjectNode, ParsesStoredRecords) {
  // The class value is 3 in its low four bytes with 0xA5 filler above. The first row expects it to
  // read back as 3, so only the low four bytes count. Later rows put it first so that each has a
  // valid class before the record under test. The last row shows that class 5 counts as no class
  // at all.
  const Bytes privateClass8 = Record(CKA_CLASS, {3, 0, 0, 0, 0xA5, 0xA5, 0xA5, 0xA5});
  const struct {
    const char* what;
    Bytes stored;
    std::uint32_t code;
    CK_ULONG type;  // checked when code is 0
    Bytes value;
  } rows[] = {
      {"class in 8 bytes, garbage behind the number", privateClass8, 0, CKA_CLASS, UlongBytes(3)},
      {"class in 4 bytes", Record(CKA_CLASS, {3, 0, 0, 0}), 0, CKA_CLASS, UlongBytes(3)},
      {"CK_ULONG in 2 bytes is 0", Concat({privateClass8, Record(CKA_KEY_TYPE, {3, 0})}), 0,
       CKA_KEY_TYPE, UlongBytes(0)},
      {"later record replaces an earlier one",
       Concat({Record(CKA_LABEL, Str("first")), privateClass8, Record(CKA_LABEL, Str("2nd"))}), 0,
       CKA_LABEL, Str("2nd")},
      {"empty value", Concat({privateClass8, Record(CKA_ID, {})}), 0, CKA_ID, {}},
      {"defaults fill in", privateClass8, 0, CKA_SENSITIVE, {1}},
      {"last record runs past the end", Concat({privateClass8, Record(CKA_LABEL, Str("ab"), 3)}),
       P11T_E_OBJECT_MALFORMED, 0, {}},
      {"a head cut short", Concat({privateClass8, Bytes{0x03, 0, 0, 0, 1}}),
       P11T_E_OBJECT_MALFORMED, 0, {}},
      {"no bytes: no class", {}, P11T_E_ATTRIBUTE_ABSENT, 0, {}},
      {"class 5", UlongRecord(CKA_CLASS, 5), P11T_E_ATTRIBUTE_ABSENT, 0, {}},
  };
  // Each row parses into a fresh node with slot 2 and index 7. The end of the loop checks that
  // both come back unchanged from GetSlotID and GetIndex.
  for (const auto& row : rows) {
    Kavro::CP11ObjectNodePtr node = Kavro::NewObjectNode();
    const std::uint32_t code =
        ThrownCode([&] { node->CreateFromTLV(2, 7, row.stored.data(), row.stored.size()); });
    EXPECT_EQ(code, row.code) << row.what;
    // Values are only read when success was both expected and got. A failed parse has already been
    // reported by the EXPECT above.
    if (row.code != 0 || code != 0) continue;
    Bytes value;
    ASSERT_TRUE(ValueOf(*node, row.type, &value)) << row.what;
    EXPECT_EQ(value, row.value) << row.what;
    EXPECT_EQ(node->GetSlotID(), 2u);
    EXPECT_EQ(node->GetIndex(), 7u);
  }
}

// Node -> stored bytes, exactly: defaults left out, the bytes behind a number zero, derived
// certificate fields and a key pair's modulus not stored. (Records follow the attribute map's
// order: bins by type mod 17, the later insertion first within a bin.)
TEST(ObjectNode, StoresOnlyWhatDefaultsCannotRestore) {
  const Bytes cert = TestCertificate("Stored Form", {0x42});
  Template data, publicKey, privateKey, certificate;
  // CKA_PRIVATE false equals the data class default, so the expected stored form has no
  // CKA_PRIVATE record.
  data.Ulong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, true).Text(CKA_LABEL, "ab").Text(CKA_VALUE, "xyz")
      .Bool(CKA_PRIVATE, false);
  // The 4-byte modulus is left out of the stored form because it comes from the key pair. The
  // expected stored form still carries an empty CKA_SUBJECT record that the template never set.
  publicKey.Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Bool(CKA_TOKEN, true).Ulong(CKA_KEY_TYPE, CKK_RSA)
      .Byte(CKA_KAVRO_KEYPAIR_ID, 1).Raw(CKA_MODULUS, Bytes(4, 0xAA))
      .Raw(CKA_PUBLIC_EXPONENT, {1, 0, 1}).Text(CKA_LABEL, "k");
  privateKey.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, true)
      .Byte(CKA_KAVRO_KEYPAIR_ID, 2).Text(CKA_LABEL, "p").Raw(CKA_MODULUS, Bytes(4, 0xAA));
  // The subject given here is dropped in favour of the certificate's own. No subject record
  // appears in the stored form, since it is derived from CKA_VALUE.
  certificate.Ulong(CKA_CLASS, CKO_CERTIFICATE).Bool(CKA_TOKEN, true).Raw(CKA_VALUE, cert)
      .Text(CKA_LABEL, "c").Text(CKA_SUBJECT, "wrong subject");
  const Bytes emptySubject = Record(CKA_SUBJECT, {});
  // Records are ordered by bin (type mod 17), with the later insertion first in a bin. For the
  // data object, CKA_VALUE (0x11) and CKA_CLASS (0) share bin 0, and VALUE, inserted later, comes
  // first. TOKEN (1) and LABEL (3) follow. For the public key, CKA_PUBLIC_EXPONENT (0x122, 290 mod
  // 17 = 1) precedes TOKEN in bin 1.
  const struct {
    const char* what;
    Template& tmpl;
    Bytes stored;
  } rows[] = {
      {"data object", data,
       Concat({Record(CKA_VALUE, Str("xyz")), UlongRecord(CKA_CLASS, 0), Record(CKA_TOKEN, {1}),
               Record(CKA_LABEL, Str("ab"))})},
      {"public key with a key-pair id", publicKey,
       Concat({UlongRecord(CKA_CLASS, 2), Record(CKA_PUBLIC_EXPONENT, {1, 0, 1}),
               Record(CKA_TOKEN, {1}), emptySubject, Record(CKA_LABEL, Str("k")),
               Record(CKA_KAVRO_KEYPAIR_ID, {1})})},
      {"private key", privateKey,
       Concat({UlongRecord(CKA_CLASS, 3), Record(CKA_TOKEN, {1}), emptySubject,
               Record(CKA_LABEL, Str("p")), Record(CKA_KAVRO_KEYPAIR_ID, {2})})},
      {"certificate", certificate,
       Concat({Record(CKA_VALUE, cert), UlongRecord(CKA_CLASS, 1), Record(CKA_TOKEN, {1}),
               Record(CKA_LABEL, Str("c"))})},
  };
  for (const auto& row : rows) {
    Kavro::CP11ObjectNodePtr node = FromTemplate(row.tmpl);
    // GetBytesFilter gives the stored form, which ToBytes turns into a byte vector so it can be
    // compared exactly.
    const Bytes stored = ToBytes(node->GetBytesFilter());
    EXPECT_EQ(stored, row.stored) << row.what;

    // Stored form -> node -> stored form: the same records, the same attributes (but a key
    // pair's modulus, which the key gives).
    Kavro::CP11ObjectNodePtr back = FromStored(stored);
    // Only the sorted record sets are compared. The re-read node inserts records in stored order,
    // so records sharing a bin can come out in a different order.
    EXPECT_EQ(rnbtest::SortedRecords(ToBytes(back->GetBytesFilter())),
              rnbtest::SortedRecords(stored))
        << row.what;
    for (std::uint64_t i = 0; i < row.tmpl.size(); ++i) {
      const CK_ULONG type = row.tmpl[i].type;
      Bytes before, after;
      ASSERT_TRUE(ValueOf(*node, type, &before));
      const bool found = ValueOf(*back, type, &after);
      // A node read from stored bytes with no key behind it has nothing to take a modulus from, so
      // CKA_MODULUS must be absent.
      if (type == CKA_MODULUS) {
        EXPECT_FALSE(found) << row.what;
      } else {
        EXPECT_TRUE(found && before == after) << row.what << " type " << std::hex << type;
      }
    }
    // Only the two key rows carry a key-pair id, since the others default to 0. Each lost a 4-byte
    // modulus plus the 16 bytes GetSize counts per attribute, which is where 4 + 16 comes from.
    const bool keyPair = back->GetValue_Byte(CKA_KAVRO_KEYPAIR_ID, 0) != 0;
    EXPECT_EQ(back->GetSize() + (keyPair ? 4 + 16 : 0), node->GetSize()) << row.what;
  }

  // An object whose attributes all equal the defaults is its class record alone.
  Template plain;
  plain.Ulong(CKA_CLASS, CKO_DATA);
  // Every default is left out, so only the class record remains, holding CKO_DATA (0).
  EXPECT_EQ(ToBytes(FromTemplate(plain)->GetBytesFilter()), UlongRecord(CKA_CLASS, 0));
}

// Subject, issuer and serial are read from the DER in CKA_VALUE and override the caller's
// CKA_SUBJECT and CKA_ISSUER. The serial is kept as a DER INTEGER: tag 02, length 02, then 01 7F.
TEST(ObjectNode, CertificateFieldsFollowTheCertificate) {
  const Bytes der = TestCertificate("Field Owner", {0x01, 0x7F});
  TestPki::X509Ptr x509 = TestPki::FromDer(der);
  Template t;
  t.Ulong(CKA_CLASS, CKO_CERTIFICATE).Raw(CKA_VALUE, der).Text(CKA_SUBJECT, "not the subject")
      .Text(CKA_ISSUER, "not the issuer");
  Kavro::CP11ObjectNodePtr node = FromTemplate(t);
  Bytes subject, issuer, serial;
  ASSERT_TRUE(ValueOf(*node, CKA_SUBJECT, &subject));
  ASSERT_TRUE(ValueOf(*node, CKA_ISSUER, &issuer));
  ASSERT_TRUE(ValueOf(*node, CKA_SERIAL_NUMBER, &serial));
  EXPECT_EQ(subject, TestPki::ToDer(X509_get_subject_name(x509.get())));
  EXPECT_EQ(issuer, TestPki::ToDer(X509_get_issuer_name(x509.get())));
  EXPECT_EQ(serial, (Bytes{0x02, 0x02, 0x01, 0x7F}));

  // A value that is no certificate derives nothing and is no error.
  Template junk;
  // When the value does not parse as a certificate, the given subject stands and CKA_SERIAL_NUMBER
  // is still present but empty.
  junk.Ulong(CKA_CLASS, CKO_CERTIFICATE).Text(CKA_VALUE, "no certificate").Text(CKA_SUBJECT, "s");
  Kavro::CP11ObjectNodePtr other = FromTemplate(junk);
  ASSERT_TRUE(ValueOf(*other, CKA_SUBJECT, &subject));
  EXPECT_EQ(subject, Str("s"));
  ASSERT_TRUE(ValueOf(*other, CKA_SERIAL_NUMBER, &serial));
  EXPECT_TRUE(serial.empty());
}

// Each class gets its own defaults. The label given beside the class must survive, showing that
// defaults do not overwrite given attributes. A secret key's default key type is CKK_DES as an
// 8-byte number.
TEST(ObjectNode, ClassDefaultsOnlyFillMissingAttributes) {
  const struct {
    CK_ULONG objectClass;
    CK_ULONG type;
    Bytes defaultValue;
  } rows[] = {
      {CKO_DATA, CKA_MODIFIABLE, {1}},
      {CKO_CERTIFICATE, CKA_TRUSTED, {1}},
      {CKO_PUBLIC_KEY, CKA_VERIFY_RECOVER, {1}},
      {CKO_PRIVATE_KEY, CKA_NEVER_EXTRACTABLE, {1}},
      {CKO_SECRET_KEY, CKA_KEY_TYPE, UlongBytes(CKK_DES)},
  };
  for (const auto& row : rows) {
    Template t;
    t.Ulong(CKA_CLASS, row.objectClass).Text(CKA_LABEL, "mine");
    Kavro::CP11ObjectNodePtr node = FromTemplate(t);
    Bytes v;
    ASSERT_TRUE(ValueOf(*node, row.type, &v)) << row.objectClass;
    EXPECT_EQ(v, row.defaultValue) << row.objectClass;
    ASSERT_TRUE(ValueOf(*node, CKA_LABEL, &v));
    EXPECT_EQ(v, Str("mine"));
  }
  // A class outside the five accepted ones, including CKO_MECHANISM, is refused with the same code
  // as a missing class.
  for (CK_ULONG bad : {CKO_MECHANISM, CK_ULONG{5}, CK_ULONG{0xFF}}) {
    Template t;
    t.Ulong(CKA_CLASS, bad);
    Kavro::CP11ObjectNodePtr node = Kavro::NewObjectNode();
    EXPECT_EQ(ThrownCode([&] { node->CreateFromAttr(1, 0, t.data(), t.size()); }),
              P11T_E_ATTRIBUTE_ABSENT);
  }
  Template none;
  none.Text(CKA_LABEL, "no class");
  Kavro::CP11ObjectNodePtr node = Kavro::NewObjectNode();
  EXPECT_EQ(ThrownCode([&] { node->CreateFromAttr(1, 0, none.data(), none.size()); }),
            P11T_E_ATTRIBUTE_ABSENT);
}

// Values given by callers: CK_ULONGs in 4 bytes are widened, other widths and values without
// bytes are refused, and a refused template changes nothing.
TEST(ObjectNode, CallerValuesAreCheckedBeforeAnyIsSet) {
  Template t;
  t.Ulong(CKA_CLASS, CKO_DATA).Text(CKA_LABEL, "kept");
  Kavro::CP11ObjectNodePtr node = FromTemplate(t);
  // This is the baseline for the size check after the refused templates. Only the widened key type
  // may add to it.
  const std::uint64_t size = node->GetSize();

  // A CK_ULONG given in 4 bytes is accepted and stored widened to 8, so it reads back equal to
  // UlongBytes(CKK_EC).
  const std::uint32_t narrow = CKK_EC;
  Template widened;
  widened.Raw(CKA_KEY_TYPE, Bytes(reinterpret_cast<const unsigned char*>(&narrow),
                                  reinterpret_cast<const unsigned char*>(&narrow) + 4));
  node->SetAttribute(widened.data(), widened.size(), true);
  Bytes v;
  ASSERT_TRUE(ValueOf(*node, CKA_KEY_TYPE, &v));
  EXPECT_EQ(v, UlongBytes(CKK_EC));

  // Each refused entry follows a valid label change in the same template. The label staying "kept"
  // shows that the whole template is checked before any value is set.
  const struct {
    const char* what;
    CK_ATTRIBUTE bad;
  } rows[] = {
      {"CK_ULONG in 2 bytes", {CKA_CLASS, const_cast<std::uint32_t*>(&narrow), 2}},
      {"CK_ULONG in 16 bytes", {CKA_MODULUS_BITS, const_cast<std::uint32_t*>(&narrow), 16}},
      {"no value but a length", {CKA_ID, nullptr, 3}},
      {"CK_ULONG without a value", {CKA_CERTIFICATE_TYPE, nullptr, 0}},
  };
  for (const auto& row : rows) {
    Template mixed;
    mixed.Text(CKA_LABEL, "changed").Entry(row.bad);
    EXPECT_EQ(ThrownCode([&] { node->SetAttribute(mixed.data(), mixed.size(), true); }),
              P11T_E_INVALID_ARGUMENT)
        << row.what;
    ASSERT_TRUE(ValueOf(*node, CKA_LABEL, &v));
    EXPECT_EQ(v, Str("kept")) << row.what;
  }
  // Growth is exactly the 8-byte key type plus 16 bytes of per-attribute overhead, so none of the
  // refused templates left anything behind.
  EXPECT_EQ(node->GetSize(), size + 8 + 16);

  // Overwrite off keeps what is there; RemoveAttribute drops types whatever their values.
  Template other;
  other.Text(CKA_LABEL, "other");
  node->SetAttribute(other.data(), other.size(), false);
  ASSERT_TRUE(ValueOf(*node, CKA_LABEL, &v));
  EXPECT_EQ(v, Str("kept"));
  // The stored label is "kept" while the template says "other". RemoveAttribute goes by type
  // alone.
  node->RemoveAttribute(other.data(), other.size());
  EXPECT_FALSE(node->HasAttribute(CKA_LABEL));
}

TEST(ObjectNode, GetAttributeCopiesOutLikePkcs11) {
  Template t;
  t.Ulong(CKA_CLASS, CKO_DATA).Text(CKA_LABEL, "hello").Text(CKA_VALUE, "secret-free");
  Kavro::CP11ObjectNodePtr node = FromTemplate(t);
  // Both small bytes are pre-filled with 0xEE so that a write into a too-short buffer would show
  // in the check after the loop.
  unsigned char small[2] = {0xEE, 0xEE}, big[16] = {};
  // This is the length an absent attribute reports. In both mixed rows the absent code wins over
  // buffer-too-small, whichever entry comes first, while the present label still reports its
  // length 5.
  const CK_ULONG none = CK_UNAVAILABLE_INFORMATION;
  const struct {
    const char* what;
    std::vector<CK_ATTRIBUTE> query;
    std::uint32_t code;
    std::vector<CK_ULONG> lengths;
  } rows[] = {
      {"null value: the length", {{CKA_LABEL, nullptr, 0}}, 0, {5}},
      {"room enough", {{CKA_LABEL, big, sizeof(big)}}, 0, {5}},
      {"too small", {{CKA_LABEL, small, sizeof(small)}}, P11T_E_BUFFER_TOO_SMALL, {5}},
      {"absent beside too small", {{CKA_LABEL, small, 2}, {CKA_ID + 99, big, 16}},
       P11T_E_ATTRIBUTE_ABSENT, {5, none}},
      {"absent before too small", {{CKA_APPLICATION + 77, nullptr, 0}, {CKA_LABEL, small, 2}},
       P11T_E_ATTRIBUTE_ABSENT, {none, 5}},
      {"empty default", {{CKA_APPLICATION, big, 16}}, 0, {0}},
  };
  // The query is copied for each row because GetAttribute rewrites each ulValueLen. Without the
  // copy, lengths written by one row would feed into the next.
  for (const auto& row : rows) {
    std::vector<CK_ATTRIBUTE> q = row.query;
    EXPECT_EQ(node->GetAttribute(q.data(), q.size()), row.code) << row.what;
    for (std::size_t i = 0; i < q.size(); ++i) EXPECT_EQ(q[i].ulValueLen, row.lengths[i]) << row.what;
  }
  EXPECT_EQ(small[0], 0xEE);  // a short buffer is not written
  EXPECT_EQ(std::string(reinterpret_cast<char*>(big), 5), "hello");
}

// Secret values of a sensitive object are never handed out (the node itself still holds them).
TEST(ObjectNode, SensitiveValuesAreNeverReturned) {
  const Bytes d(64, 0x5D);
  const struct {
    const char* what;
    CK_ULONG objectClass;
    int sensitive;    // -1: not given
    int extractable;  // -1: not given
    bool hidden;
  } rows[] = {
      {"private key by default", CKO_PRIVATE_KEY, -1, -1, true},
      {"private key, not sensitive but not extractable", CKO_PRIVATE_KEY, 0, -1, true},
      {"private key, not sensitive, extractable", CKO_PRIVATE_KEY, 0, 1, false},
      {"secret key by default", CKO_SECRET_KEY, -1, -1, false},
      {"secret key, sensitive", CKO_SECRET_KEY, 1, -1, true},
      {"secret key, not extractable", CKO_SECRET_KEY, -1, 0, true},
      {"data object", CKO_DATA, -1, -1, false},
  };
  // All five components hold the same 64 bytes. The first four are secret components and the last,
  // the modulus, is public.
  for (const auto& row : rows) {
    Template t;
    t.Ulong(CKA_CLASS, row.objectClass).Raw(CKA_VALUE, d).Raw(CKA_PRIVATE_EXPONENT, d)
        .Raw(CKA_PRIME_1, d).Raw(CKA_COEFFICIENT, d).Raw(CKA_MODULUS, d);
    // A value of -1 leaves the attribute to the class default. The rows show that a private key is
    // hidden by default and a secret key is not, and that not being extractable hides values as
    // sensitive does.
    if (row.sensitive >= 0) t.Bool(CKA_SENSITIVE, row.sensitive);
    if (row.extractable >= 0) t.Bool(CKA_EXTRACTABLE, row.extractable);
    Kavro::CP11ObjectNodePtr node = FromTemplate(t);
    // The output buffers are zeroed, so a first byte of 0 means nothing was copied out.
    unsigned char out[5][64] = {};
    CK_ATTRIBUTE q[5] = {{CKA_VALUE, out[0], 64},
                         {CKA_PRIVATE_EXPONENT, out[1], 64},
                         {CKA_PRIME_1, out[2], 64},
                         {CKA_COEFFICIENT, out[3], 64},
                         {CKA_MODULUS, out[4], 64}};
    EXPECT_EQ(node->GetAttribute(q, 5), row.hidden ? P11T_E_ATTRIBUTE_ABSENT : 0u) << row.what;
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(q[i].ulValueLen, row.hidden ? CK_UNAVAILABLE_INFORMATION : 64u) << row.what;
      EXPECT_EQ(out[i][0], row.hidden ? 0 : 0x5D) << row.what;
    }
    EXPECT_EQ(q[4].ulValueLen, 64u) << "the modulus is public: " << row.what;
    // A direct GetValue with true as its last argument reads the stored value, so the 64 bytes are
    // there even when GetAttribute hides them.
    EXPECT_EQ(node->GetValue(CKA_PRIVATE_EXPONENT, nullptr, 0, true), 64u);
  }
}

// A value longer than the spare room moves every value to a new buffer; all still read back
// (under AddressSanitizer a stale pointer would show).
TEST(ObjectNode, ValueBufferRepacksAndKeepsEveryValue) {
  Template t;
  t.Ulong(CKA_CLASS, CKO_DATA).Text(CKA_LABEL, "label").Text(CKA_APPLICATION, "app");
  Kavro::CP11ObjectNodePtr node = FromTemplate(t);
  const Bytes big(2000, 0x3C);
  // 2000 bytes exceed the spare room, which forces the move to a new buffer. Every earlier value,
  // including the numeric class and the default MODIFIABLE byte, must read back from the new
  // place.
  node->SetValue(CKA_VALUE, big.data(), big.size(), true);
  Bytes v;
  ASSERT_TRUE(ValueOf(*node, CKA_VALUE, &v));
  EXPECT_EQ(v, big);
  ASSERT_TRUE(ValueOf(*node, CKA_LABEL, &v));
  EXPECT_EQ(v, Str("label"));
  ASSERT_TRUE(ValueOf(*node, CKA_APPLICATION, &v));
  EXPECT_EQ(v, Str("app"));
  EXPECT_EQ(node->GetValue_ULong(CKA_CLASS, 0xFF), CKO_DATA);
  EXPECT_EQ(node->GetValue_Byte(CKA_MODIFIABLE, 0), 1);

  // A shorter value takes the old one's place; more growth moves the buffer again.
  node->SetValue(CKA_VALUE, "abc", 3, true);
  ASSERT_TRUE(ValueOf(*node, CKA_VALUE, &v));
  EXPECT_EQ(v, Str("abc"));
  // Each round replaces CKA_ID with one that is one byte longer, filled with the round number. The
  // label and the short CKA_VALUE must survive every move.
  for (int round = 0; round < 3; ++round) {
    Template grow;
    grow.Raw(CKA_ID, Bytes(1500 + round, static_cast<unsigned char>(round)));
    node->SetAttribute(grow.data(), grow.size(), true);
    ASSERT_TRUE(ValueOf(*node, CKA_ID, &v));
    EXPECT_EQ(v, Bytes(1500 + round, static_cast<unsigned char>(round)));
    ASSERT_TRUE(ValueOf(*node, CKA_LABEL, &v));
    EXPECT_EQ(v, Str("label"));
  }
  ASSERT_TRUE(ValueOf(*node, CKA_VALUE, &v));
  EXPECT_EQ(v, Str("abc"));
}

TEST(ObjectNode, FindGetValueAndSize) {
  const Bytes der = TestCertificate("Finder", {0x05});
  Template certT, dataT;
  certT.Ulong(CKA_CLASS, CKO_CERTIFICATE).Raw(CKA_VALUE, der);
  dataT.Ulong(CKA_CLASS, CKO_DATA).Text(CKA_VALUE, "v");
  Kavro::CP11ObjectNodePtr cert = FromTemplate(certT), data = FromTemplate(dataT);

  Template empty, isCert, labelled;
  isCert.Ulong(CKA_CLASS, CKO_CERTIFICATE);
  labelled.Ulong(CKA_CLASS, CKO_DATA).Text(CKA_VALUE, "v").Raw(CKA_LABEL, {});
  // An empty template matches any object.
  EXPECT_TRUE(cert->Find(empty.data(), 0));
  EXPECT_TRUE(data->Find(empty.data(), 0));
  EXPECT_TRUE(cert->Find(isCert.data(), isCert.size()));
  EXPECT_FALSE(data->Find(isCert.data(), isCert.size()));
  // The data node's CKA_LABEL is an empty default, which the empty label in the template matches.
  EXPECT_TRUE(data->Find(labelled.data(), labelled.size()));
  // Entry 1 is the CKA_VALUE "v". With length 0 it no longer equals the stored one-byte value.
  labelled[1].ulValueLen = 0;  // same type, other length
  EXPECT_FALSE(data->Find(labelled.data(), labelled.size()));

  // Size: value length + 16 per attribute (eight class defaults: class 8, three booleans).
  EXPECT_EQ(data->GetSize(), (8 + 16) + 3 * (1 + 16) + (1 + 16) + 3 * 16);

  unsigned char out[4];
  // A null buffer asks only for the length, which is 1 for "v".
  EXPECT_EQ(data->GetValue(CKA_VALUE, nullptr, 0, true), 1u);
  EXPECT_EQ(data->GetValue(CKA_VALUE, out, sizeof(out), true), 1u);
  // When the last argument is false, an absent attribute returns all ones instead of throwing.
  EXPECT_EQ(data->GetValue(CKA_ID, out, sizeof(out), false), ~std::uint64_t{0});
  EXPECT_EQ(ThrownCode([&] { data->GetValue(CKA_ID, out, sizeof(out), true); }),
            P11T_E_ATTRIBUTE_ABSENT);
  // The certificate's DER is longer than four bytes, so even the non-throwing form throws
  // buffer-too-small.
  EXPECT_EQ(ThrownCode([&] { cert->GetValue(CKA_VALUE, out, sizeof(out), false); }),
            P11T_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(ThrownCode([&] { data->GetValue(CKA_ID, true); }), P11T_E_ATTRIBUTE_ABSENT);
  // GetValue_Byte falls back to the given default, here 7, for an absent attribute.
  EXPECT_EQ(data->GetValue_Byte(CKA_ID, 7), 7);
  EXPECT_EQ(data->GetClass(), CKO_DATA);
  // A data object made from a template without CKA_TOKEN or CKA_PRIVATE takes 0 for both.
  EXPECT_EQ(data->IsToken(), 0);
  EXPECT_EQ(data->IsPrivate(), 0);
}

// A token object cannot be stored again; nothing reaches the key (there is none here).
TEST(ObjectNode, WriteToTokenRefusesATokenObject) {
  // This is stored as slot 1, index 5, as read from the token. WriteToToken refuses it, and the
  // index stays 5.
  Kavro::CP11ObjectNodePtr node = FromStored(UlongRecord(CKA_CLASS, 0), 1, 5);
  EXPECT_EQ(ThrownCode([&] { node->WriteToToken(); }), P11T_E_HANDLE_INVALID);
  EXPECT_EQ(node->GetIndex(), 5u);
}

// The trace shows every attribute, but a sensitive object's secret values as type and length.
TEST(ObjectNode, DebugTemplateWithholdsSecrets) {
  Template t;
  t.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Raw(CKA_PRIVATE_EXPONENT, Bytes(3, 0x5E))
      .Raw(CKA_MODULUS, {0xC1, 0xC2}).Raw(CKA_ID, {});
  // DebugTemplate writes to the trace file, which TraceFile then reads back whole.
  FromTemplate(t)->DebugTemplate();
  const std::string trace = TraceFile();
  EXPECT_NE(trace.find("<Function P11_Token_LogAttrs Entry>"), std::string::npos) << trace;
  // Type 0x120 is CKA_MODULUS, which is public, so its bytes C1 C2 are traced.
  EXPECT_NE(trace.find("DebugTemplate Template, TYPE:00000120, DATA<2>"), std::string::npos);
  EXPECT_NE(trace.find("C1 C2"), std::string::npos);
  // Type 0x123 is CKA_PRIVATE_EXPONENT. Its length 3 is traced, and its 5E bytes must not be.
  EXPECT_NE(trace.find("DebugTemplate Template, TYPE:00000123, DATA<3>"), std::string::npos);
  EXPECT_EQ(trace.find("5E 5E"), std::string::npos) << "a secret value was traced";
  // The empty CKA_ID (0x102) is traced with a null pointer and a length of 0.
  EXPECT_NE(trace.find("attr type is 102 data is NULL len 0"), std::string::npos);
}

// The key pairs the cached keys of a slot name: private and public keys only, of that slot only,
// at most 16 of a class.
TEST(ObjectCache, KeyPairsInUse) {
  // The process-wide cache is shared with other tests. The closing CleanCache(0, 3) empties it
  // again, as the last check shows for slot 7.
  Kavro::CP11ObjectList& cache = Kavro::g_p11ObjectList;
  const struct {
    CK_ULONG objectClass;
    std::uint8_t keyPair;
    std::uint64_t slot;
  } keys[] = {{CKO_PRIVATE_KEY, 1, 7}, {CKO_PUBLIC_KEY, 3, 7}, {CKO_PUBLIC_KEY, 0, 7},
              {CKO_CERTIFICATE, 5, 7}, {CKO_PRIVATE_KEY, 2, 8}};
  for (const auto& k : keys) {
    Template t;
    t.Ulong(CKA_CLASS, k.objectClass).Byte(CKA_KAVRO_KEYPAIR_ID, k.keyPair);
    cache.Add(FromTemplate(t, k.slot, 1));
  }
  // In slot 7, private pair 1 sets bit 0 and public pair 3 sets bit 2, giving 0x5. Pair id 0 adds
  // nothing, and the certificate's pair 5 is ignored. In slot 8, pair 2 gives 0x2.
  EXPECT_EQ(cache.FindPairKeyUsed(7), 0x5u);
  EXPECT_EQ(cache.FindPairKeyUsed(8), 0x2u);
  // Sixteen more private keys bring slot 8 to seventeen, one past the limit of 16 per class, so
  // the next call throws P11T_E_NO_ROOM.
  for (int i = 0; i < 16; ++i) {
    Template t;
    t.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Byte(CKA_KAVRO_KEYPAIR_ID, 4);
    cache.Add(FromTemplate(t, 8, 1));
  }
  EXPECT_EQ(ThrownCode([&] { cache.FindPairKeyUsed(8); }), P11T_E_NO_ROOM);
  cache.CleanCache(0, 3);
  EXPECT_EQ(cache.FindPairKeyUsed(7), 0u);
}

}  // namespace
