// The PIN pad records' constructors and the poll code of a key's status word.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <new>

#include "PinpadProtocol.h"

namespace {

TEST(PinpadRecords, ConstructorsSetTheirBytesAndZeroFillSetsAll) {
  // Constructed into storage of 0xAB bytes: the bytes the constructors set are zero. The other
  // bytes of a merely constructed record have no defined value, so they are not read; ZeroFill
  // then defines every byte.
  alignas(8) unsigned char raw[sizeof(tagPinpadDaemonParam)];
  std::memset(raw, 0xAB, sizeof(raw));
  auto* request = new (raw) tagPinpadDaemonParam();
  const auto* bytes = reinterpret_cast<const unsigned char*>(request);
  const struct {
    unsigned at;
    unsigned length;
  } set[] = {{170, 1}, {176, 12}, {242, 1}};
  for (const auto& range : set) {
    for (unsigned i = range.at; i < range.at + range.length; ++i) {
      EXPECT_EQ(0, bytes[i]) << "byte " << i;
    }
  }
  request->ZeroFill();
  for (unsigned i = 0; i < sizeof(*request); ++i) ASSERT_EQ(0, bytes[i]) << "byte " << i;
  request->~tagPinpadDaemonParam();
}

TEST(PinpadRecords, FieldsLandAtTheirWireOffsets) {
  tagPinpadDaemonParam request;
  request.ZeroFill();
  request.padParam.nRequestType = PAD_USE_TYPE_VERIFYPIN;
  request.padParam.nSlotID = 0x04030201;
  request.padParam.bTriesLeft = 6;
  request.padParam.nFontGroups = 8;
  request.nPadType = PAD_USE_TYPE_SIGNCONFIRM;
  request.nFunctionType = PINPAD_FUNC_BUTTON;
  request.bHasDescriptor = 1;
  const auto* bytes = reinterpret_cast<const unsigned char*>(&request);
  const unsigned char at24[] = {0x01, 0x00, 0x10, 0x00};
  const unsigned char at33[] = {0x01, 0x02, 0x03, 0x04};
  const unsigned char at230[] = {8, 0, 0, 0, 204, 0, 0, 0, 2, 0, 0, 0, 1};
  EXPECT_EQ(0, std::memcmp(bytes + 24, at24, sizeof(at24)));
  EXPECT_EQ(0, std::memcmp(bytes + 33, at33, sizeof(at33)));
  EXPECT_EQ(6, bytes[171]);
  EXPECT_EQ(0, std::memcmp(bytes + 230, at230, sizeof(at230)));
}

TEST(PinpadPollCode, StatusWordsOfAPoll) {
  const struct {
    std::uint32_t status;
    std::uint32_t code;
  } cases[] = {
      {0xFFFFFFFFu, PINPAD_POLL_CONNECTION_LOST},
      {0x9000, PINPAD_POLL_CONFIRMED},
      {0x900A, PINPAD_POLL_CONFIRMED},
      {0x63C0, PINPAD_POLL_CONFIRMED},
      {0x63C2, PINPAD_POLL_CONFIRMED},
      {0x63CF, PINPAD_POLL_CONFIRMED},
      {0x9001, PINPAD_POLL_AGAIN},
      {0x900C, PINPAD_POLL_CANCELLED},
      {0x900F, PINPAD_POLL_TIMEOUT},
      // Words that merely contain the bits of 63C0 are not wrong-PIN answers.
      {0x6FC2, PINPAD_POLL_FAILED},
      {0x67C0, PINPAD_POLL_FAILED},
      {0xE3C1, PINPAD_POLL_FAILED},
      {0x000163C2, PINPAD_POLL_FAILED},
      {0x6A80, PINPAD_POLL_FAILED},
      {0x6985, PINPAD_POLL_FAILED},
      {0x8010002Eu, PINPAD_POLL_CONNECTION_LOST},  // the monitor daemon's lost key
      {0xE011FFFFu, PINPAD_POLL_FAILED},  // the monitor daemon's other failures
      {0, PINPAD_POLL_FAILED},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.code, PinpadPollCodeFromStatus(c.status)) << std::hex << c.status;
  }
}

}  // namespace
