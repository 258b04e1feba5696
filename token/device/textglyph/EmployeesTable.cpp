// The fallback table of the text conversion: 468 rows {GB code, UCS-2 code, UTF-8 bytes}.
//
// 119 rows stand for the two-byte codes with trail byte 7F (lead 81-FE except A1-A7): UCS-2 "?"
// and UTF-8 "?" followed by 7F. 349 rows cover GB codes that the GB18030-2000 mapping ties to
// private-use code points, in runs where GB code and UCS-2 code rise together; their UTF-8
// bytes encode the character GB18030-2000 assigns to the code, which for 81 rows is a standard
// character instead of the private-use point.
#include "EmployeesAccess.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace {

struct Run {
  std::uint16_t firstGB;
  std::uint16_t lastGB;
  std::uint16_t firstUcs2;
};

// Private-use runs: GB code and UCS-2 code rise together.
constexpr Run kPrivateUseRuns[] = {
    {0xA2AB, 0xA2B0, 0xE766}, {0xA2E3, 0xA2E4, 0xE76C}, {0xA2EF, 0xA2F0, 0xE76E},
    {0xA2FD, 0xA2FE, 0xE770}, {0xA4F4, 0xA4FE, 0xE772}, {0xA5F7, 0xA5FE, 0xE77D},
    {0xA6B9, 0xA6C0, 0xE785}, {0xA6D9, 0xA6DF, 0xE78D}, {0xA6EC, 0xA6ED, 0xE794},
    {0xA6F3, 0xA6F3, 0xE796}, {0xA6F6, 0xA6FE, 0xE797}, {0xA7C2, 0xA7D0, 0xE7A0},
    {0xA7F2, 0xA7FE, 0xE7AF}, {0xA896, 0xA8A0, 0xE7BC}, {0xA8BC, 0xA8BC, 0xE7C7},
    {0xA8BF, 0xA8BF, 0xE7C8}, {0xA8C1, 0xA8C4, 0xE7C9}, {0xA8EA, 0xA8FE, 0xE7CD},
    {0xA958, 0xA958, 0xE7E2}, {0xA95B, 0xA95B, 0xE7E3}, {0xA95D, 0xA95F, 0xE7E4},
    {0xA989, 0xA995, 0xE7E7}, {0xA997, 0xA9A3, 0xE7F4}, {0xA9F0, 0xA9FE, 0xE801},
    {0xAAA1, 0xAAFE, 0xE000}, {0xD7FA, 0xD7FE, 0xE810}, {0xFE50, 0xFE7E, 0xE815},
    {0xFE80, 0xFEA0, 0xE844},
};

// Codes of the runs above whose GB18030-2000 character is a standard one.
struct Standard {
  std::uint16_t gb;
  std::uint16_t codePoint;
};
constexpr Standard kStandardCharacters[] = {
    {0xA2E3, 0x20AC}, {0xA8BF, 0x01F9}, {0xA989, 0x303E}, {0xA98A, 0x2FF0}, {0xA98B, 0x2FF1},
    {0xA98C, 0x2FF2}, {0xA98D, 0x2FF3}, {0xA98E, 0x2FF4}, {0xA98F, 0x2FF5}, {0xA990, 0x2FF6},
    {0xA991, 0x2FF7}, {0xA992, 0x2FF8}, {0xA993, 0x2FF9}, {0xA994, 0x2FFA}, {0xA995, 0x2FFB},
    {0xFE50, 0x2E81}, {0xFE54, 0x2E84}, {0xFE55, 0x3473}, {0xFE56, 0x3447}, {0xFE57, 0x2E88},
    {0xFE58, 0x2E8B}, {0xFE5A, 0x359E}, {0xFE5B, 0x361A}, {0xFE5C, 0x360E}, {0xFE5D, 0x2E8C},
    {0xFE5E, 0x2E97}, {0xFE5F, 0x396E}, {0xFE60, 0x3918}, {0xFE62, 0x39CF}, {0xFE63, 0x39DF},
    {0xFE64, 0x3A73}, {0xFE65, 0x39D0}, {0xFE68, 0x3B4E}, {0xFE69, 0x3C6E}, {0xFE6A, 0x3CE0},
    {0xFE6B, 0x2EA7}, {0xFE6E, 0x2EAA}, {0xFE6F, 0x4056}, {0xFE70, 0x415F}, {0xFE71, 0x2EAE},
    {0xFE72, 0x4337}, {0xFE73, 0x2EB3}, {0xFE74, 0x2EB6}, {0xFE75, 0x2EB7}, {0xFE77, 0x43B1},
    {0xFE78, 0x43AC}, {0xFE79, 0x2EBB}, {0xFE7A, 0x43DD}, {0xFE7B, 0x44D6}, {0xFE7C, 0x4661},
    {0xFE7D, 0x464C}, {0xFE80, 0x4723}, {0xFE81, 0x4729}, {0xFE82, 0x477C}, {0xFE83, 0x478D},
    {0xFE84, 0x2ECA}, {0xFE85, 0x4947}, {0xFE86, 0x497A}, {0xFE87, 0x497D}, {0xFE88, 0x4982},
    {0xFE89, 0x4983}, {0xFE8A, 0x4985}, {0xFE8B, 0x4986}, {0xFE8C, 0x499F}, {0xFE8D, 0x499B},
    {0xFE8E, 0x49B7}, {0xFE8F, 0x49B6}, {0xFE92, 0x4CA3}, {0xFE93, 0x4C9F}, {0xFE94, 0x4CA0},
    {0xFE95, 0x4CA1}, {0xFE96, 0x4C77}, {0xFE97, 0x4CA2}, {0xFE98, 0x4D13}, {0xFE99, 0x4D14},
    {0xFE9A, 0x4D15}, {0xFE9B, 0x4D16}, {0xFE9C, 0x4D17}, {0xFE9D, 0x4D18}, {0xFE9E, 0x4D19},
    {0xFE9F, 0x4DAE},
};
static_assert(sizeof(kStandardCharacters) / sizeof(kStandardCharacters[0]) == 81);

// Leads whose trail byte 7F has a row: 81-FE without A1-A7.
constexpr std::size_t kTrail7FRows = (0xFE - 0x81 + 1) - (0xA7 - 0xA1 + 1);
static_assert(kTrail7FRows == 119);

constexpr std::size_t PrivateUseRowCount() {
  std::size_t n = 0;
  for (const Run& r : kPrivateUseRuns) n += r.lastGB - r.firstGB + 1;
  return n;
}
static_assert(PrivateUseRowCount() == 349);
static_assert(kTrail7FRows + PrivateUseRowCount() == kEmployeeRowCount);

struct RowData {
  unsigned char gb[2];
  unsigned char ucs2[2];
  unsigned char utf8[3];
  unsigned char utf8Length;
};

constexpr std::uint16_t CodePointOf(std::uint16_t gb, std::uint16_t privateUse) {
  for (const Standard& s : kStandardCharacters)
    if (s.gb == gb) return s.codePoint;
  return privateUse;
}

constexpr RowData MakeRow(std::uint16_t gb, std::uint16_t ucs2, std::uint16_t codePoint) {
  RowData row{};
  row.gb[0] = static_cast<unsigned char>(gb >> 8);
  row.gb[1] = static_cast<unsigned char>(gb & 0xFF);
  row.ucs2[0] = static_cast<unsigned char>(ucs2 >> 8);
  row.ucs2[1] = static_cast<unsigned char>(ucs2 & 0xFF);
  if (codePoint < 0x800) {  // every code point of the table is at least 0x80
    row.utf8[0] = static_cast<unsigned char>(0xC0 | (codePoint >> 6));
    row.utf8[1] = static_cast<unsigned char>(0x80 | (codePoint & 0x3F));
    row.utf8Length = 2;
  } else {
    row.utf8[0] = static_cast<unsigned char>(0xE0 | (codePoint >> 12));
    row.utf8[1] = static_cast<unsigned char>(0x80 | ((codePoint >> 6) & 0x3F));
    row.utf8[2] = static_cast<unsigned char>(0x80 | (codePoint & 0x3F));
    row.utf8Length = 3;
  }
  return row;
}

constexpr std::array<RowData, kEmployeeRowCount> BuildRows() {
  std::array<RowData, kEmployeeRowCount> rows{};
  std::size_t n = 0;
  for (unsigned lead = 0x81; lead <= 0xFE; ++lead) {
    if (lead >= 0xA1 && lead <= 0xA7) continue;
    RowData row{};
    row.gb[0] = static_cast<unsigned char>(lead);
    row.gb[1] = 0x7F;
    row.ucs2[0] = 0x00;
    row.ucs2[1] = 0x3F;
    row.utf8[0] = 0x3F;
    row.utf8[1] = 0x7F;
    row.utf8Length = 2;
    rows[n++] = row;
  }
  for (const Run& r : kPrivateUseRuns) {
    for (unsigned gb = r.firstGB; gb <= r.lastGB; ++gb) {
      const auto ucs2 = static_cast<std::uint16_t>(r.firstUcs2 + (gb - r.firstGB));
      rows[n++] = MakeRow(static_cast<std::uint16_t>(gb), ucs2,
                          CodePointOf(static_cast<std::uint16_t>(gb), ucs2));
    }
  }
  return rows;
}

// The rows' constant data; the table's inner keys point at their UCS-2 codes.
constexpr std::array<RowData, kEmployeeRowCount> kRows = BuildRows();

EmployeeTable BuildTable() {
  EmployeeTable table;
  for (const RowData& row : kRows) {
    EmployeeRow value;
    value.emplace(row.ucs2, std::string(reinterpret_cast<const char*>(row.utf8), row.utf8Length));
    table.emplace(std::string(reinterpret_cast<const char*>(row.gb), 2), std::move(value));
  }
  return table;
}

const EmployeeTable& EmployeesOnce() {
  static const EmployeeTable table = BuildTable();
  return table;
}

}  // namespace

bool GBCodeLess::operator()(const std::string& a, const std::string& b) const {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  const int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
  return c < 0 || (c == 0 && a.size() < b.size());
}

// Built at load; a caller that runs during another unit's static initialisation still finds it
// built, through the function-local instance.
const EmployeeTable& Employees = EmployeesOnce();

namespace textglyph_detail {
const EmployeeTable& Table() { return EmployeesOnce(); }
}  // namespace textglyph_detail
