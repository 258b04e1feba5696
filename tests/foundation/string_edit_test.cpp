// Editing members of the strings and buffers: search, parts, deletion, replacement across
// embedded NULs, case, trimming, indexing and appends from the string itself.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "krw.h"
#include "test_support.h"

using KRW::CSimpleBufferT;
using KRW::CString;

namespace {

using rnbtest::CodeOf;

// Passing the length keeps any embedded NULs in the copy; a copy built from GetString alone would
// stop at the first one.
std::string Text(const CString& s) { return std::string(s.GetString(), s.GetLength()); }
// The explicit size lets test texts with embedded NULs reach the CString whole.
CString Make(const std::string& s) { return CString(s.data(), static_cast<int>(s.size())); }

TEST(StringEdit, Find) {
  struct Case {
    const char* text;
    const char* what;
    int start;
    int found;
  } cases[] = {
      {"pqrq", "q", 0, 1}, {"pqrq", "q", 2, 3}, {"pqrq", "q", 4, -1}, {"pqrq", "q", 5, -1},
      {"pqrq", "q", -1, -1}, {"pqrq", nullptr, 0, -1}, {"pqrq", "rq", 0, 2}, {"pqrq", "x", 0, -1},
  };
  // A start at or past the length, a negative start and a null search text all give -1 rather than
  // failing.
  for (const Case& c : cases) {
    EXPECT_EQ(CString(c.text).Find(c.what, c.start), c.found)
        << c.text << " " << (c.what ? c.what : "(null)") << " from " << c.start;
  }
}

TEST(StringEdit, MidRightAndDelete) {
  const CString s("pqrstu");
  struct Case {
    const char* what;
    CString result;
    const char* expected;
  } cases[] = {
      {"Mid(2, 100)", s.Mid(2, 100), "rstu"}, {"Mid(10, 2)", s.Mid(10, 2), ""},
      {"Mid(-3, 2)", s.Mid(-3, 2), "pq"},     {"Mid(1, -1)", s.Mid(1, -1), ""},
      {"Right(2)", s.Right(2), "tu"},         {"Right(-1)", s.Right(-1), ""},
      {"Right(6)", s.Right(6), "pqrstu"},     {"Right(60)", s.Right(60), "pqrstu"},
  };
  // Mid takes a negative first as 0, so Mid(-3, 2) gives "pq". It cuts a count that runs past the
  // end, and a negative count or a start past the end gives an empty string. Right with a count of
  // at least the length returns everything.
  for (const Case& c : cases) EXPECT_EQ(Text(c.result), c.expected) << c.what;

  // The whole string shares the block; a later change of either leaves the other alone.
  CString whole = s.Mid(0, 6);
  // A part covering the whole string, such as Mid(0, 6) or Right(9), hands back the same block as
  // s. Mid(1, 5) gets a block of its own.
  CString right = s.Right(9);
  EXPECT_EQ(whole.GetData(), s.GetData());
  EXPECT_EQ(right.GetData(), s.GetData());
  EXPECT_NE(s.Mid(1, 5).GetData(), s.GetData());
  // Upper-casing the shared copy first gives it its own block, so s keeps its lower-case text.
  whole.MakeUpper();
  EXPECT_EQ(Text(whole), "PQRSTU");
  EXPECT_EQ(Text(s), "pqrstu");

  struct Del {
    int first, count, length;
    const char* left;
  } deletes[] = {{1, 2, 4, "pstu"}, {4, 10, 4, "pqrs"}, {-2, 1, 5, "qrstu"},
                 {3, -1, 6, "pqrstu"}, {9, 1, 6, "pqrstu"}};
  // Delete returns the new length. Its arguments are clamped the same way as Mid's. {-2, 1} starts
  // at 0 and removes 'p'. {4, 10} stops at the end and leaves 4. A negative count, or a start past
  // the end, changes nothing.
  for (const Del& d : deletes) {
    CString t(s);
    EXPECT_EQ(t.Delete(d.first, d.count), d.length) << d.first << "," << d.count;
    EXPECT_EQ(Text(t), d.left) << d.first << "," << d.count;
  }
  EXPECT_EQ(Text(s), "pqrstu") << "deleting in a copy leaves the shared block alone";
}

TEST(StringEdit, ReplaceCountsAndRebuilds) {
  struct Case {
    std::string text;
    const char* from;
    const char* to;
    int count;
    std::string result;
  } cases[] = {
      {"pqrpq", "pq", "x", 2, "xrx"},
      {"ppp", "p", "pp", 3, "pppppp"},
      {"ppp", "pp", "q", 1, "qp"},  // occurrences do not overlap
      {"pqr", "", "x", 0, "pqr"},
      {"pqr", nullptr, "x", 0, "pqr"},
      {"pqr", "z", "x", 0, "pqr"},
      {"pqr", "q", nullptr, 1, "pr"},
      {"pqr", "pqr", "", 1, ""},
      // Every NUL-separated piece of the buffer is searched and stays terminated.
      {std::string("ab\0ab\0b", 7), "b", "xyz", 3, std::string("axyz\0axyz\0xyz", 13)},
      {std::string("ab\0", 3), "a", "", 1, std::string("b\0", 2)},
  };
  for (const Case& c : cases) {
    CString s = Make(c.text);
    // Replace returns the number of occurrences replaced. A null or empty search text replaces
    // nothing, and a null replacement deletes.
    EXPECT_EQ(s.Replace(c.from, c.to), c.count) << c.text;
    EXPECT_EQ(Text(s), c.result) << c.text;
    // Even after pieces shrink or grow, a terminator must follow the reported length.
    EXPECT_EQ(s.GetString()[s.GetLength()], '\0');
  }

  // The replacement may be a text inside the string itself.
  CString self("a-b");
  // The replacement points into self's own buffer, so it must be read before the buffer is
  // rewritten. "a" + "a-b" + "b" gives "aa-bb".
  EXPECT_EQ(self.Replace("-", self.GetString()), 1);
  EXPECT_EQ(Text(self), "aa-bb");

  // A result too long for a string is refused before anything changes.
  std::string big(70000, 'p');
  CString huge = Make(big);
  std::string to(40000, 'q');
  // Replacing 70000 'p's by 40000 'q's each would need 2,800,000,000 characters, more than an int
  // length holds. Replace throws this code, and the string keeps its length.
  EXPECT_EQ(CodeOf([&] { huge.Replace("p", to.c_str()); }), 0x8007000Eu);
  EXPECT_EQ(huge.GetLength(), 70000);
}

TEST(StringEdit, CaseAndTrim) {
  EXPECT_EQ(CString("xyz").CompareNoCase("XYZ"), 0);
  EXPECT_LT(CString("abc").CompareNoCase("ABD"), 0);
  EXPECT_GT(CString("b").CompareNoCase(nullptr), 0);
  CString mixed = Make(std::string("aB\0c\xE9", 5));
  mixed.MakeUpper();
  // MakeUpper walks the whole length, past the embedded NUL. It raises the 'c' after the NUL but
  // leaves the 0xE9 byte as it is.
  EXPECT_EQ(Text(mixed), std::string("AB\0C\xE9", 5)) << "every byte, high bytes left alone";

  struct Trim {
    std::string text;
    std::string trimmed;
  } trims[] = {
      {"pq \t\r\n", "pq"},
      {"   ", ""},
      {"pq", "pq"},
      {std::string("pq") + std::string(14, '\0'), std::string("pq") + std::string(14, '\0')},
      {std::string("pq \0xy", 6), "pq"},
      {"p\xA0", "p\xA0"},  // a byte above 0x7F is no white space
  };
  for (const Trim& t : trims) {
    CString s = Make(t.text);
    // TrimRight scans only up to the first NUL and cuts the length at the last non-blank there,
    // and only when blanks were found. So "pq \0xy" becomes "pq", while "pq" followed by NULs
    // keeps all 16 bytes.
    s.TrimRight();
    EXPECT_EQ(Text(s), t.trimmed) << t.text.size();
  }
}

TEST(StringEdit, IndexingAndAppends) {
  const CString s("xyz");
  EXPECT_EQ(s[0], 'x');
  EXPECT_EQ(s[3], '\0');
  // Index 3, equal to the length, yields the terminator. Index 4 and index -1 both throw the same
  // code.
  EXPECT_EQ(CodeOf([&] { (void)s[4]; }), 0x80070057u);
  EXPECT_EQ(CodeOf([&] { (void)s[-1]; }), 0x80070057u);

  CString a("ab");
  // Appending a string to itself must copy from the old text before the block grows. "ab" becomes
  // "abab", and += then doubles it again.
  a.Append(a);
  EXPECT_EQ(Text(a), "abab");
  a += a;
  EXPECT_EQ(Text(a), "abababab");
  // Three characters from offset 2 of a's own buffer, "aba", are appended, giving "abababababa".
  a.Append(a.GetString() + 2, 3);
  EXPECT_EQ(Text(a), "abababababa");
  a += CString("!");
  EXPECT_EQ(Text(a), "abababababa!");

  CString written;
  char* p = written.GetBuffer(10);
  std::memcpy(p, "abc\0def", 7);
  // Without a length, ReleaseBuffer stops at the first NUL, giving "abc". Given 7, it keeps the
  // embedded NUL and "def".
  written.ReleaseBuffer();
  EXPECT_EQ(Text(written), "abc");
  p = written.GetBuffer(10);
  std::memcpy(p, "abc\0def", 7);
  written.ReleaseBuffer(7);
  EXPECT_EQ(Text(written), std::string("abc\0def", 7));
}

TEST(StringEdit, BufferMembers) {
  // CountingHeap records live allocations made through the manager. The final check proves that
  // every buffer was freed once the scope closed.
  rnbtest::CountingHeap heap;
  {
    KRW::CKrwBufferMgr mgr(&heap);
    // A null source with a nonzero length throws rather than copying from nothing.
    EXPECT_EQ(CodeOf([&] { CSimpleBufferT<char> b(nullptr, 3, &mgr); }), 0x80070057u);
    CSimpleBufferT<char> b("abcdef", 6, &mgr);
    EXPECT_EQ(b.GetManager(), &mgr);
    // GetAt at the length reads the terminator. One past it throws.
    EXPECT_EQ(b.GetAt(6), '\0');
    EXPECT_EQ(CodeOf([&] { b.GetAt(7); }), 0x80070057u);
    CSimpleBufferT<char> shared(b);
    // b was copied into shared, so truncating b first gives it its own block, and shared keeps
    // "abcdef".
    b.Truncate(2);
    EXPECT_STREQ(b.GetCBuffer(), "ab");
    EXPECT_STREQ(shared.GetCBuffer(), "abcdef");
    // Truncate only shortens: asking for 3 when b is already 2 long throws.
    EXPECT_EQ(CodeOf([&] { b.Truncate(3); }), 0x80070057u);
    b.Append(shared.GetCBuffer() + 4, 2);
    // The source here is b's own buffer, four characters "abef", so the result is "abefabef".
    b.Append(b.GetCBuffer(), 4);
    EXPECT_STREQ(b.GetCBuffer(), "abefabef");

    KRW::CString fromMgr("pq", 2, &mgr);
    EXPECT_EQ(fromMgr.Mid(1, 1).GetManager(), &mgr) << "parts are made by the manager's clone";
  }
  EXPECT_TRUE(heap.live.empty());
}

TEST(StringEdit, TraitsAndTemporaryCopies) {
  using Traits = KRW::ChTraitsCRT<char>;
  EXPECT_EQ(Traits::SafeStringLen(nullptr), 0);
  EXPECT_EQ(Traits::SafeStringLen("abc"), 3);
  EXPECT_STREQ(Traits::StringFindString("abcbc", "cb"), "cbc");
  EXPECT_EQ(Traits::StringFindString("abc", "x"), nullptr);
  // The ß bytes are identical on both sides, so only the ASCII letters need case folding for the
  // compare to give 0.
  EXPECT_EQ(Traits::StringCompareIgnore("Straße", "STRAßE"), 0);
  EXPECT_EQ(Traits::StringCompareIgnore(nullptr, ""), 0);
  char text[] = "ab\xE9z";
  EXPECT_STREQ(Traits::StringUppercase(text), "AB\xE9Z");
  EXPECT_TRUE(Traits::IsSpace('\v'));
  EXPECT_FALSE(Traits::IsSpace('\xA0'));
  const char* p = "ab";
  EXPECT_EQ(Traits::CharNext(p), p + 1);

  {
    // A length of -1 takes the whole text. A null source with a count gives that many zero bytes
    // plus a terminator, which the four-byte check below reads. A null source with -1 gives a null
    // pointer.
    KRW::CTempStrBuff all("abc", -1);
    KRW::CTempStrBuff part("abc", 2);
    KRW::CTempStrBuff zeros(nullptr, 3);
    KRW::CTempStrBuff none(nullptr, -1);
    EXPECT_STREQ(static_cast<const char*>(all), "abc");
    EXPECT_STREQ(static_cast<const char*>(part), "ab");
    EXPECT_EQ(std::string(static_cast<const char*>(zeros), 4), std::string(4, '\0'));
    EXPECT_EQ(static_cast<const char*>(none), nullptr);
  }
}

}  // namespace
