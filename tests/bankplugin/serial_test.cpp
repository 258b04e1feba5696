// The key serial rule over 577-byte device records, for both builds' generation characters.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "KeySerial.h"

namespace {

_S_DEV_CONFIG RecordWithSerialField(const std::string& field) {
  _S_DEV_CONFIG record;
  std::memset(&record, 0x5A, sizeof(record));  // everything around the field is noise
  record.dwSize = KAVRO_DEV_CONFIG_SIZE;
  std::memset(record.token.tokenInfo.serialNumber, 0, 16);
  std::memcpy(record.token.tokenInfo.serialNumber, field.data(), field.size());
  return record;
}

TEST(KeySerial, TextAndGenerationOfEachBuild) {
  struct Case {
    std::string field;  // up to 16 bytes, the rest NUL
    std::string serial;
    bool of2, of3;
  } cases[] = {
      {"12A001", "12A001", true, false},
      {"12A001          ", "12A001", true, false},
      {"12A001 \t\n\v\f\r", "12A001", true, false},
      {"23B002", "23B002", false, true},
      {"1234567890ABCDEF", "1234567890ABCDEF", true, false},  // no NUL: all 16 bytes
      {std::string("12 A\0" "BCD", 8), "12 A", true, false},  // up to the first NUL only
      {std::string(16, ' '), "", false, false},
      {"1" + std::string(15, ' '), "1", false, false},
      {" 2", " 2", true, false},
      {"", "", false, false},
  };
  for (const Case& c : cases) {
    const _S_DEV_CONFIG record = RecordWithSerialField(c.field);
    const std::string serial = BankApi::KeySerialText(record);
    EXPECT_EQ(serial, c.serial) << "[" << c.field << "]";
    EXPECT_EQ(BankApi::IsOfGeneration(serial, '2'), c.of2) << "[" << c.field << "]";
    EXPECT_EQ(BankApi::IsOfGeneration(serial, '3'), c.of3) << "[" << c.field << "]";
  }
}

}  // namespace
