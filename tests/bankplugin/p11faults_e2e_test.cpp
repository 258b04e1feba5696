// The access object and the token wrapper when one step of the PKCS#11 library fails: the test
// library support/FailingP11.cpp, loaded through the access object's loader by its path, hands on
// the installed libW5P11_RNB (over the real libW5Token_RNB, the installed ZizeWatch and a
// simulated key) and makes the chosen step answer a chosen code.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "FailingP11.h"
#include "KeyQueries.h"
#include "P11Inter.h"
#include "ProvisionedKey.h"
#include "SigningTools.h"
#include "TokenApiDaemon.h"
#include "TokenWrapper.h"

namespace {

using rnbtest::Bytes;
using rnbtest::FailStep;

class P11Faults : public rnbtest::TokenApiDaemonTest {
 protected:
  void SetUp() override {
    rnbtest::TokenApiDaemonTest::SetUp();
    slot = Plug("k");
    ASSERT_NE(slot, 0u);
    ASSERT_EQ(p11.Init(rnbtest::FailingP11Path()), CKR_OK);
    ASSERT_EQ(s_p11Load.GetFuncList(), p11.FunctionList());
  }
  void TearDown() override {
    FailStep(nullptr, 0);
    rnbtest::OverstateLengths(false);
    (void)p11.CloseSession();
    rnbtest::DropLibraryObjects();
    rnbtest::TokenApiDaemonTest::TearDown();
  }

  std::uint32_t slot = 0;
  CP11Inter p11{0};
};

// The plain container-name listing: a failed gathering step (C_FindObjects) sets the length to 0,
// a failed start of the search (C_FindObjectsInit) leaves it; the record form and the wrapper
// leave their lengths either way. The search is ended after a failed gathering step, so the next
// listing works.
TEST_F(P11Faults, ContainerNamesWhenTheSearchFails) {
  ASSERT_EQ(p11.OpenSession(slot), CKR_OK);
  const std::string c = rnbtest::NewContainerName();
  ASSERT_EQ(rnbtest::WriteRecord(slot, rnbtest::kKindPublic, rnbtest::ContainerRecord(c)), 0u);
  (void)P11_TOKEN_CleanCache(slot, 11);
  // The listing's entry: the name's length in two bytes, then the name.
  Bytes want(2 + c.size(), 0);
  want[1] = static_cast<unsigned char>(c.size());
  std::copy(c.begin(), c.end(), want.begin() + 2);

  unsigned int length = 0;
  ASSERT_EQ(p11.EnumNames(nullptr, length), CKR_OK) << "through the library";
  ASSERT_EQ(length, want.size());

  const struct {
    const char* step;
    CK_RV code;
    unsigned int plainLength;  // the plain form's length afterwards (room 64 before)
  } cases[] = {{"C_FindObjects", CKR_DEVICE_ERROR, 0},
               {"C_FindObjects", CKR_DEVICE_REMOVED, 0},
               {"C_FindObjectsInit", CKR_DEVICE_ERROR, 64},
               {"C_FindObjectsInit", CKR_SESSION_HANDLE_INVALID, 64}};
  for (const auto& row : cases) {
    SCOPED_TRACE(std::string(row.step) + " " + std::to_string(row.code));
    FailStep(row.step, row.code);
    Bytes out(64, 0xEE);
    unsigned int room = 64;
    EXPECT_EQ(p11.EnumNames(out.data(), room), row.code);
    EXPECT_EQ(room, row.plainLength);
    EXPECT_EQ(out, Bytes(64, 0xEE)) << "nothing written";
    unsigned int size = 77;
    EXPECT_EQ(p11.EnumNames(nullptr, size), row.code);
    EXPECT_EQ(size, row.plainLength == 0 ? 0u : 77u) << "size query";

    tag_H_DATA record = {out.data(), 64};
    EXPECT_EQ(p11.EnumNames(&record), row.code);
    EXPECT_EQ(record.dwLen, 64u);
    Kavro::CKavroP11 wrapper;
    ASSERT_EQ(wrapper.Init(rnbtest::FailingP11Path()), CKR_OK);
    ASSERT_EQ(wrapper.OpenSession(slot), CKR_OK);
    unsigned long listed = 55;
    EXPECT_EQ(wrapper.EnumConFromToken(out.data(), 64, listed),
              Kavro::CKavroP11::X_ErrorConvert(row.code));
    EXPECT_EQ(listed, 55u);
    EXPECT_EQ(out, Bytes(64, 0xEE));

    FailStep(nullptr, 0);
    room = 64;
    ASSERT_EQ(p11.EnumNames(out.data(), room), CKR_OK) << "the search was ended";
    EXPECT_EQ(Bytes(out.begin(), out.begin() + room), want);
  }
}

// A container's state when the key's searches fail after its public key was found: the
// certificate search's failure is the state's, never a pair without certificate; a walk over the
// key's pairs ends with the lost key's code (-102) rather than passing the pair over, while a key
// spec the container lacks (CKR_DATA_INVALID) is passed over.
TEST_F(P11Faults, ContainerStateWhenTheSearchFails) {
  const rnbtest::ProvisionedPair pair =
      rnbtest::Provision(slot, Dir("k"), rnbtest::Pair(rnbtest::kAlgRsa, 3, 2, "Alice"));
  ASSERT_FALSE(HasFailure());
  (void)P11_TOKEN_CleanCache(slot, 11);
  ASSERT_EQ(p11.OpenSession(slot), CKR_OK);
  std::string container = pair.container;
  tag_H_DATA name = {reinterpret_cast<unsigned char*>(&container[0]),
                     static_cast<std::uint32_t>(container.size())};
  Bytes publicKey(512), cert(4096);
  const auto state = [&] {
    unsigned int id = 0, algorithm = 0, type = 0;
    tag_H_DATA publicRec = {publicKey.data(), 512}, certRec = {cert.data(), 4096};
    const CK_RV rv = p11.GetContainerState(&name, 2, &id, &algorithm, &type, &publicRec, &certRec);
    return std::make_pair(rv, certRec.dwLen);
  };
  ASSERT_EQ(state(), std::make_pair(CK_RV{CKR_OK}, static_cast<std::uint32_t>(pair.certDer.size())));
  for (const CK_RV code : {CKR_DEVICE_REMOVED, CKR_DEVICE_ERROR}) {
    SCOPED_TRACE(code);
    FailStep("C_FindObjectsInit", code, 1);  // the public key found, the certificate's search fails
    EXPECT_EQ(state().first, code);
    FailStep(nullptr, 0);
  }

  // The walk: the listing goes through, the pairs' states do not.
  Kavro::CKavroP11 wrapper;
  ASSERT_EQ(wrapper.Init(rnbtest::FailingP11Path()), CKR_OK);
  unsigned char names[512];
  unsigned int publicKeyLen = 0, certLen = 0;
  const Enrolment::ContainerBuffers buffers = {names,       sizeof(names), publicKey.data(),
                                               &publicKeyLen, 512,         cert.data(),
                                               &certLen,      4096};
  std::vector<unsigned> specs;
  const auto visit = [&](const Enrolment::ContainerPair& p) {
    specs.push_back(p.keySpec);
    return false;
  };
  EXPECT_EQ(Enrolment::WalkKeyPairs(wrapper, buffers, slot, visit), 0);
  EXPECT_EQ(specs, std::vector<unsigned>{2}) << "key spec 1 passed over";
  specs.clear();
  FailStep("C_FindObjectsInit", CKR_DEVICE_REMOVED, 1);
  EXPECT_EQ(Enrolment::WalkKeyPairs(wrapper, buffers, slot, visit), -102);
  EXPECT_EQ(specs, std::vector<unsigned>{});
}

// Device selection on the first key: a failed open still selects the key's slot (no session) and
// answers the converted code; a failed token information is passed over; a failed slot list
// selects nothing.
TEST_F(P11Faults, DeviceSelectionWhenAStepFails) {
  const char* path = rnbtest::FailingP11Path();
  const struct {
    const char* step;
    CK_RV code;
    int result;
    bool selected;
    bool session;
  } cases[] = {{"C_OpenSession", CKR_DEVICE_REMOVED, 15, true, false},
               {"C_OpenSession", CKR_SESSION_COUNT, 1, true, false},
               {"C_GetTokenInfo", CKR_DEVICE_ERROR, 0, true, true},
               {"C_GetSlotList", CKR_DEVICE_ERROR, 16, false, false},
               {nullptr, CKR_OK, 0, true, true}};
  for (const auto& row : cases) {
    SCOPED_TRACE(row.step != nullptr ? row.step : "nothing fails");
    FailStep(row.step, row.code);
    Kavro::CKavroP11 wrapper;
    EXPECT_EQ(wrapper.P11_ChooseDevice(path), row.result);
    EXPECT_EQ(wrapper.SelectedSlot(), row.selected ? slot : 0u);
    EXPECT_EQ(wrapper.Access().Session() != 0, row.session);
    FailStep(nullptr, 0);
    if (!row.session) continue;
    // The session is the key's: its token objects are listed on it.
    unsigned int length = 0;
    EXPECT_EQ(wrapper.Access().EnumNames(nullptr, length), CKR_OK);
    (void)wrapper.CloseSession();
  }

  // A selection whose open failed fails its next operation on the missing session.
  FailStep("C_OpenSession", CKR_DEVICE_REMOVED);
  Kavro::CKavroP11 wrapper;
  ASSERT_EQ(wrapper.P11_ChooseDevice(path), 15);
  FailStep(nullptr, 0);
  unsigned char buffer[64];
  unsigned long listed = 55;
  EXPECT_NE(wrapper.EnumConFromToken(buffer, sizeof(buffer), listed), 0);
  EXPECT_EQ(listed, 55u);
}

// A library that claims more bytes than the room it was given for a value: the access object takes
// none of them. A container's public key, a certificate's subject, the data-object listing, the
// certificate listing and the reads into the caller's records fail without a length past the
// room written; so does a slot list whose count is past its room. The container-name listing
// passes such a name over.
TEST_F(P11Faults, LengthsPastTheRoomAreRefused) {
  ASSERT_EQ(p11.OpenSession(slot), CKR_OK);
  const rnbtest::ProvisionedPair pair =
      rnbtest::Provision(slot, Dir("k"), rnbtest::Pair(rnbtest::kAlgRsa, 3, 2, "Alice"));
  std::string c = pair.container;
  tag_H_DATA name = {reinterpret_cast<unsigned char*>(&c[0]), static_cast<std::uint32_t>(c.size())};
  Bytes value = {'v'}, subject = {'s'};
  tag_H_DATA valueRec = {value.data(), 1}, subjectRec = {subject.data(), 1};
  ASSERT_EQ(p11.CreateObject(&name, 7, &valueRec, &subjectRec, 0), CKR_OK);
  (void)P11_TOKEN_CleanCache(slot, 11);

  for (bool overstated : {false, true}) {
    SCOPED_TRACE(overstated ? "lengths past the room" : "through the library");
    rnbtest::OverstateLengths(overstated);
    const CK_RV want = overstated ? CKR_GENERAL_ERROR : CKR_OK;
    Bytes key(512), cert(4096), certSubject(512);
    tag_H_DATA keyRec = {key.data(), 512};
    EXPECT_EQ(p11.GetContainerState(&name, 2, nullptr, nullptr, nullptr, &keyRec, nullptr), want);
    EXPECT_EQ(keyRec.dwLen, overstated ? 0u : pair.publicKey.size());
    tag_H_DATA certRec = {cert.data(), 4096}, certSubjectRec = {certSubject.data(), 512};
    EXPECT_EQ(p11.ExportCert(&name, 2, &certRec, &certSubjectRec), want);
    EXPECT_EQ(certRec.dwLen, overstated ? 4096u : pair.certDer.size());
    if (overstated) {
      EXPECT_EQ(certSubjectRec.dwLen, 512u) << "no length written";
    }
    tag_H_DATA names = {nullptr, 77}, subjects = {nullptr, 77};
    EXPECT_EQ(p11.EnumObjects(7, &names, &subjects), want);
    EXPECT_EQ(names.dwLen, overstated ? 77u : c.size() + 2);
    tag_H_DATA certNames = {nullptr, 77}, certs = {nullptr, 77};
    EXPECT_EQ(p11.GetKavroCerts(&certNames, &certs), want);
    EXPECT_EQ(certs.dwLen, overstated ? 77u : pair.certDer.size() + 2);
    unsigned int length = 0;
    EXPECT_EQ(p11.EnumNames(nullptr, length), CKR_OK);
    EXPECT_EQ(length, overstated ? 0u : c.size() + 2);

    // Values read straight into the caller's records: no length past the record's room.
    Bytes read(64), readSubject(64), modulus(512), exponent(16);
    tag_H_DATA readRec = {read.data(), 64}, readSubjectRec = {readSubject.data(), 64};
    EXPECT_EQ(p11.ReadObject(&name, 7, &readRec, &readSubjectRec), want);
    EXPECT_EQ(readRec.dwLen, overstated ? 64u : 1u);
    EXPECT_EQ(readSubjectRec.dwLen, overstated ? 64u : 1u);
    tag_H_DATA modulusRec = {modulus.data(), 512}, exponentRec = {exponent.data(), 16};
    EXPECT_EQ(p11.GetPubKeyInfo(&name, 2, &modulusRec, &exponentRec), want);
    EXPECT_EQ(modulusRec.dwLen, overstated ? 512u : pair.publicKey.size());
    tag_H_DATA stateCertRec = {cert.data(), 4096};
    EXPECT_EQ(p11.GetContainerState(&name, 2, nullptr, nullptr, nullptr, nullptr, &stateCertRec),
              want);
    EXPECT_EQ(stateCertRec.dwLen, overstated ? 0u : pair.certDer.size());

    // A slot count past the list's room.
    unsigned int slots[80] = {};
    unsigned int count = 80;
    EXPECT_EQ(p11.GetSlotList(slots, &count), want);
    EXPECT_EQ(count, overstated ? 80u : 1u);

    // Packing and Base64 through the vendor entries: no length past the plug-in's own rooms.
    Bytes signature(256, 0x5A), packed(8192, 0xEE);
    for (signed char raw : {1, 0}) {
      unsigned int packedLength = 8192;
      EXPECT_EQ(p11.PackageP7(raw, const_cast<unsigned char*>(pair.certDer.data()),
                              static_cast<unsigned>(pair.certDer.size()), signature.data(), 256,
                              value.data(), 1, packed.data(), &packedLength),
                want)
          << "raw " << int(raw);
      if (overstated) {
        EXPECT_EQ(packedLength, 8192u) << "raw " << int(raw);
      }
    }
    unsigned int textLength = 8192;
    EXPECT_EQ(p11.Base64Code(signature.data(), 256, packed.data(), &textLength), want);
    EXPECT_EQ(textLength, overstated ? 0u : 4 * 86u + 6u);

    // RSA with the container's public key into the caller's record.
    Bytes encrypted(512, 0);
    tag_H_DATA plainRec = {value.data(), 1}, encryptedRec = {encrypted.data(), 512};
    EXPECT_EQ(p11.Encrypt(&name, 2, &plainRec, &encryptedRec), want);
    EXPECT_EQ(encryptedRec.dwLen, overstated ? 512u : pair.publicKey.size());

    // The block cipher with a session key into the caller's record.
    void* sessionKey = nullptr;
    ASSERT_EQ(p11.GenerateKey(CKK_KAVRO_KEY16, &sessionKey), CKR_OK);
    Bytes block(16, 0x11), ciphered(64, 0);
    tag_H_DATA blockRec = {block.data(), 16}, cipheredRec = {ciphered.data(), 64};
    EXPECT_EQ(p11.DevCipherEncrypt(CKK_KAVRO_KEY16, sessionKey, 1, 1, &blockRec, &cipheredRec),
              want);
    EXPECT_EQ(cipheredRec.dwLen, overstated ? 64u : 16u);
  }
}

}  // namespace
