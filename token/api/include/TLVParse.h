// The bank's confirmation text: three items tagged "02", "01" and "00", back to back, nothing
// after the third. Each item is an 18-character head (tag, seven characters not read, the data
// length as nine decimal digits) and its data. The "02" data begins with the data code (one
// digit) and the language id (three digits); the "00" item, head included, is what the key
// displays.
//
// libW5Token_RNB exports the class (its version script names it, extern "C++"); the bank plug-in
// parses with the library's own code.
#ifndef KAVRO_TOKEN_TLV_PARSE_H
#define KAVRO_TOKEN_TLV_PARSE_H

#include <cstddef>
#include <cstdint>

#include "krwexport.h"

#if defined(RNB_EXPORTS_KAVROT) && RNB_EXPORTS_KAVROT
#define TLVPARSE_EXPORT RNB_EXPORT
#else
#define TLVPARSE_EXPORT
#endif

class TLVPARSE_EXPORT TLVParse {
 public:
#pragma pack(push, 1)
  // One item's head; its data follows.
  struct stTLV {
    char tag[2];
    char unread[7];
    char length[9];
  };
#pragma pack(pop)
  struct stTLVData {
    stTLV* item02;
    stTLV* item01;
    stTLV* item00;
  };

  // True when data is bank text; fills the item pointers as far as it gets. Every head lies
  // inside the data and every length is checked against it.
  static bool Parse(unsigned char* data, std::uint32_t len, stTLVData* items);
  static std::uint32_t GetTLLen() { return sizeof(stTLV); }
  // The item's data length (0 for a null item or one whose length is not nine digits).
  static std::uint32_t GetDataLen(const stTLV* item);
  // For a "02" item: its data code and language id; 0 for other items.
  static std::uint32_t GetDataCode(const stTLV* item);
  static std::uint32_t GetLangID(const stTLV* item);
};

static_assert(sizeof(TLVParse::stTLV) == 18, "item head");
static_assert(offsetof(TLVParse::stTLV, length) == 9, "data length at 9");

#endif
