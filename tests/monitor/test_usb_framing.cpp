// The USB framings as bytes: bulk-only wrappers, HID reports and their reassembly, CCID headers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "usb/UsbFraming.h"

using namespace ZizeUsb;
using Bytes = std::vector<unsigned char>;

namespace {

// Copies a record's bytes in memory order, so the comparisons below only hold if the record's
// fields sit in wire order with no padding (31 bytes for a command wrapper, 10 for a CCID header).
template <typename T>
Bytes AsBytes(const T& record) {
  const auto* p = reinterpret_cast<const unsigned char*>(&record);
  return Bytes(p, p + sizeof(record));
}

// Builds a raw report of kHidReportSize bytes. Byte 0 holds the last-report flag (bit 7) and the
// high length bits, byte 1 the low length byte, byte 2 the sequence and byte 3 the payload count.
// Payload padding is 0xEE rather than zero. Passing count separately lets a case claim a count
// that disagrees with its data.
Bytes Report(unsigned char b0, unsigned char b1, unsigned char seq, const Bytes& data,
             int count = -1) {
  Bytes r(kHidReportSize, 0xEE);
  r[0] = b0;
  r[1] = b1;
  r[2] = seq;
  r[3] = static_cast<unsigned char>(count < 0 ? data.size() : count);
  // memcpy must not get the null pointer an empty vector may return, even with size 0.
  if (!data.empty()) std::memcpy(r.data() + 4, data.data(), data.size());
  return r;
}

}  // namespace

TEST(BotFraming, WrappersCarryTagLengthDirectionAndOperation) {
  // Tag 0x01020304 appears as 04 03 02 01 at bytes 4-7, and length 0x0107 as 07 01 00 00 at bytes
  // 8-11. Byte 12 is the direction flags, byte 14 is 6, and byte 15 is the operation.
  const Bytes send = AsBytes(MakeBotCommandWrapper(0x01020304, 0x0107, kBotFlagsOut, 0xF1));
  const Bytes expected = {'U',  'S',  'B',  'C',  0x04, 0x03, 0x02, 0x01, 0x07, 0x01, 0x00,
                          0x00, 0x00, 0x00, 0x06, 0xF1, 0,    0,    0,    0,    0,    0,
                          0,    0,    0,    0,    0,    0,    0,    0,    0};
  EXPECT_EQ(send, expected);
  const Bytes fetch = AsBytes(MakeBotCommandWrapper(7, 2048, kBotFlagsIn, 0xF2));
  // 2048 is 0x800, so bytes 8-9 are 00 08 and the in-direction flags put 0x80 in byte 12.
  EXPECT_EQ(fetch[8], 0x00);
  EXPECT_EQ(fetch[9], 0x08);
  EXPECT_EQ(fetch[12], 0x80);
  EXPECT_EQ(fetch[15], 0xF2);
}

TEST(BotFraming, StatusWrapperMustBeExactlyThirteenPassedBytes) {
  // The tag bytes 9 9 9 9 read as kOwn, bytes 8-11 are the residue (5, ignored) and byte 12 is the
  // status.
  const Bytes good = {'U', 'S', 'B', 'S', 9, 9, 9, 9, 5, 0, 0, 0, 0};
  // The exchange whose tag the wrapper carries, and another one's.
  constexpr std::uint32_t kOwn = 0x09090909;
  // Differs from kOwn by one, so only the tag comparison tells the two apart.
  constexpr std::uint32_t kOther = 0x0909090A;
  struct Case {
    const char* what;
    Bytes data;
    bool ok;
    BotStatus own;    // what it is to the exchange of its tag
    BotStatus other;  // and to another exchange
  } cases[] = {
      {"passed, residue ignored", good, true, BotStatus::kPassed, BotStatus::kOtherExchange},
      {"12 bytes", Bytes(good.begin(), good.end() - 1), false, BotStatus::kBroken,
       BotStatus::kBroken},
      {"14 bytes",
       [&] {
         Bytes b(good.size() + 1, 0);
         std::copy(good.begin(), good.end(), b.begin());
         return b;
       }(),
       false, BotStatus::kBroken,
       BotStatus::kBroken},
      {"bad signature", [&] { Bytes b = good; b[3] = 'C'; return b; }(), false,
       BotStatus::kBroken, BotStatus::kBroken},
      // Another exchange's wrapper is passed over whatever its status.
      {"status 1", [&] { Bytes b = good; b[12] = 1; return b; }(), false, BotStatus::kBroken,
       BotStatus::kOtherExchange},
  };
  for (const Case& c : cases) {
    const int length = static_cast<int>(c.data.size());
    EXPECT_EQ(IsGoodBotStatus(c.data.data(), length), c.ok) << c.what;
    EXPECT_EQ(CheckBotStatus(c.data.data(), length, kOwn), c.own) << c.what;
    // A wrapper with a bad length or signature is broken for either tag.
    EXPECT_EQ(CheckBotStatus(c.data.data(), length, kOther), c.other) << c.what;
  }
}

TEST(HidFraming, CommandsAreCutIntoSixtyByteReports) {
  Bytes command(61);
  for (size_t i = 0; i < command.size(); ++i) command[i] = static_cast<unsigned char>(i);
  ASSERT_EQ(HidReportCount(61), 2u);
  const HidReport first = MakeHidReport(command.data(), 61, 0);
  const HidReport second = MakeHidReport(command.data(), 61, 1);
  // 61 bytes need two reports. The first carries 60 bytes (0x3C) and the full length 0x3D, with
  // bit 7 clear because more follows.
  EXPECT_EQ((Bytes{first.lengthHigh, first.lengthLow, first.sequence, first.count}),
            (Bytes{0x00, 0x3D, 0x00, 0x3C}));
  EXPECT_EQ((Bytes{second.lengthHigh, second.lengthLow, second.sequence, second.count}),
            (Bytes{0x80, 0x3D, 0x01, 0x01}));
  // The last report has bit 7 set, sequence 1 and carries only command[60], whose value is 60.
  EXPECT_EQ(second.data[0], 60);
  EXPECT_EQ(second.data[1], 0);  // unused payload is zero

  EXPECT_EQ(HidReportCount(60), 1u);
  EXPECT_EQ(MakeHidReport(command.data(), 60, 0).lengthHigh, 0x80);
  EXPECT_EQ(HidReportCount(0), 0u);
  // Length bits 8-12 go into byte 0.
  Bytes big(0x1FFF, 0xAB);
  // 8191 bytes make 137 reports (136 × 60 + 31). The 13-bit length puts 0x1F in byte 0 beside the
  // flag.
  const HidReport last = MakeHidReport(big.data(), 0x1FFF, HidReportCount(0x1FFF) - 1);
  EXPECT_EQ(last.lengthHigh, 0x80 | 0x1F);
  EXPECT_EQ(last.lengthLow, 0xFF);
}

TEST(HidFraming, ReplyAssembly) {
  const Bytes sixty(60, 0x11);
  struct Case {
    const char* what;
    unsigned int capacity;
    std::vector<Bytes> reports;
    int result;              // of the last report taken
    unsigned int length;     // received when complete
    bool moreTime;
  } cases[] = {
      {"one report", 2048, {Report(0x80, 3, 0, {1, 2, 3})}, HidReplyAssembler::kComplete, 3, false},
      {"two reports", 2048,
       {Report(0x00, 62, 0, sixty), Report(0x80, 62, 1, {0x90, 0x00})},
       HidReplyAssembler::kComplete, 62, false},
      {"stops at the announced length without bit 7", 2048, {Report(0x00, 2, 0, {0x90, 0x00})},
       HidReplyAssembler::kComplete, 2, false},
      {"announces 2049 into 2048", 2048, {Report(0x08, 0x01, 0, sixty)}, kTransportTooLong, 0,
       false},
      {"runs past its announced length", 2048, {Report(0x00, 3, 0, {1, 2, 3, 4})},
       kTransportTooLong, 0, false},
      {"ends short of its length", 2048, {Report(0x80, 5, 0, {1, 2})}, kTransportFraming, 0,
       false},
      {"byte count 61", 2048, {Report(0x80, 61, 0, sixty, 61)}, kTransportFraming, 0, false},
      {"byte count 0", 2048, {Report(0x80, 1, 0, {}, 0)}, kTransportFraming, 0, false},
      {"more time", 2048, {Report(0x80, 1, 0, {0x60})}, HidReplyAssembler::kComplete, 1, true},
  };
  for (const Case& c : cases) {
    Bytes out(c.capacity);
    HidReplyAssembler assembler(out.data(), c.capacity);
    int result = HidReplyAssembler::kNeedMore;
    for (size_t i = 0; i < c.reports.size(); ++i) {
      result = assembler.Take(c.reports[i].data(), kHidReportSize);
      // Every report before the last must leave the assembler waiting.
      if (i + 1 < c.reports.size()) {
        ASSERT_EQ(result, HidReplyAssembler::kNeedMore) << c.what;
      }
    }
    EXPECT_EQ(result, c.result) << c.what;
    // Received and the more-time flag are only defined once a reply is complete.
    if (result == HidReplyAssembler::kComplete) {
      EXPECT_EQ(assembler.Received(), c.length) << c.what;
      EXPECT_EQ(assembler.IsMoreTimeRequest(), c.moreTime) << c.what;
    }
  }
  // A short transfer cannot hold its byte count.
  Bytes out(16);
  HidReplyAssembler assembler(out.data(), 16);
  const Bytes partial = Report(0x80, 4, 0, {1, 2, 3, 4});
  // Six bytes hold the header and two payload bytes while the count claims four.
  EXPECT_EQ(assembler.Take(partial.data(), 6), kTransportFraming);
}

TEST(CcidFraming, XfrBlockHeader) {
  const Bytes header = AsBytes(MakeCcidXfrBlock(0x0102, 0x01));
  // 0x0102 is stored as 02 01 00 00 at bytes 1-4 and the second argument lands at byte 6.
  EXPECT_EQ(header, (Bytes{0x6F, 0x02, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}));
  const Bytes block = {0x80, 0x34, 0x12, 0x00, 0x00, 0, 5, 0, 0, 0};
  // The length is read from bytes 1-4 (34 12 00 00), and later bytes such as the 5 at byte 6 do
  // not affect it.
  EXPECT_EQ(CcidMessageLength(block.data()), 0x1234u);
}
