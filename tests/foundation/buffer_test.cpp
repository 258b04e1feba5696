// Copy-on-write buffers and strings, the block manager, KRW::API and KRW::Helper, exceptions.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "krw.h"
#include "test_support.h"

using KRW::CBufferT;
using KRW::CKrwException;
using KRW::CSimpleBufferT;
using KRW::CString;

namespace {

using rnbtest::CodeOf;

std::string Text(const CBufferT<char>& b) { return std::string(b.GetCBuffer(), b.GetLength()); }

// Records each distinct capacity while the length grows one element at a time. The 5119 appends
// end exactly on the last capacity in the expected list.
TEST(Buffer, AllocatedCountsWhileAppendingOneByOne) {
  CBufferT<unsigned char> b;
  std::vector<int> seen;
  for (int i = 0; i < 5119; ++i) {
    unsigned char c = static_cast<unsigned char>(i);
    b.Append(&c, 1);
    if (seen.empty() || seen.back() != b.GetAllocLength()) seen.push_back(b.GetAllocLength());
    // After 7 appends the length and capacity are both 7, so this reads index 7. The block must
    // therefore hold one element beyond GetAllocLength() for the zero terminator.
    ASSERT_EQ(b.GetCBuffer()[b.GetLength()], 0) << "terminator behind element " << i;
  }
  // The capacity starts at 7 and then becomes 2n+1 (15, 31, …, 2047). After that it grows in steps
  // of 1024 (3071, 4095, 5119).
  EXPECT_EQ(seen, (std::vector<int>{7, 15, 31, 63, 127, 255, 511, 1023, 2047, 3071, 4095, 5119}));
  for (int i = 0; i < b.GetLength(); ++i) ASSERT_EQ(b.GetCBuffer()[i], static_cast<unsigned char>(i));
}

TEST(Buffer, EmptyBufferAndItsFirstPrivateBlock) {
  CBufferT<char> a;
  CBufferT<char> b;
  EXPECT_EQ(a.GetLength(), 0);
  EXPECT_EQ(a.GetAllocLength(), 0);
  EXPECT_STREQ(a.GetCBuffer(), "");
  EXPECT_EQ(a.GetData(), b.GetData()) << "empty buffers share the manager's empty block";
  // Asking for room for zero elements still gives a a private block of the smallest capacity, 7. b
  // stays on the shared empty block with capacity 0.
  a.GetBuffer(0, 0);
  EXPECT_EQ(a.GetAllocLength(), 7);
  EXPECT_NE(a.GetData(), b.GetData());
  EXPECT_EQ(b.GetAllocLength(), 0);
  // Every element type reads a zero terminator from the empty block.
  CBufferT<unsigned int> words;
  EXPECT_EQ(words.GetCBuffer()[0], 0u);
}

TEST(Buffer, WritingThroughACopyLeavesTheOriginalAlone) {
  // Each entry takes a different writing path. Every one must detach the copy from the shared
  // block before changing anything.
  const std::vector<std::pair<const char*, std::function<void(CBufferT<char>&)>>> writes = {
      {"GetBuffer()", [](CBufferT<char>& b) { b.GetBuffer()[0] = 'X'; }},
      {"GetBuffer(n)", [](CBufferT<char>& b) { b.GetBuffer(100, 0)[0] = 'X'; }},
      {"GetBufferSetLength zero-fill",
       [](CBufferT<char>& b) { b.GetBufferSetLength(40, KRW::KRW_BUFFER_ZERO_FILL); }},
      {"SetLength", [](CBufferT<char>& b) { b.SetLength(2); }},
      {"ReleaseBufferSetLength", [](CBufferT<char>& b) { b.ReleaseBufferSetLength(1, 0); }},
      {"SetCBuffer", [](CBufferT<char>& b) { b.SetCBuffer("zz", 2); }},
      {"Append", [](CBufferT<char>& b) { b.Append("!!", 2); }},
      {"Empty", [](CBufferT<char>& b) { b.Empty(); }},
  };
  for (const auto& w : writes) {
    SCOPED_TRACE(w.first);
    // A fresh pair is built per case, so a fork left by one write cannot hide a missing fork in
    // another.
    CBufferT<char> original("hello", 5);
    CBufferT<char> copy(original);
    ASSERT_EQ(copy.GetData(), original.GetData()) << "a copy shares the block";
    w.second(copy);
    EXPECT_EQ(Text(original), "hello");
    EXPECT_EQ(original.GetLength(), 5);
    EXPECT_STREQ(original.GetCBuffer(), "hello");
    EXPECT_NE(copy.GetData(), original.GetData());
  }
}

TEST(Buffer, SourcesInsideTheBufferItself) {
  CBufferT<char> b("0123456789", 10);
  // The source is the second half of the buffer's own content. The result must be those five
  // characters, not bytes already overwritten by the copy.
  b.SetCBuffer(b.GetCBuffer() + 5, 5);
  EXPECT_EQ(Text(b), "56789");

  CBufferT<char> twice("abcdefg", 7);  // exactly full: appending itself reallocates the block
  ASSERT_EQ(twice.GetAllocLength(), 7);
  twice.Append(twice.GetCBuffer(), twice.GetLength());
  EXPECT_EQ(Text(twice), "abcdefgabcdefg");
  // Appending the buffer to itself doubles its 14 characters to 28.
  twice.Append(twice);
  EXPECT_EQ(Text(twice), "abcdefgabcdefgabcdefgabcdefg");

  // The source lies in a block shared with another buffer: the write forks, the source survives.
  CBufferT<char> shared("shared-content", 14);
  CBufferT<char> other(shared);
  shared.Append(other.GetCBuffer() + 7, 7);
  EXPECT_EQ(Text(shared), "shared-contentcontent");
  EXPECT_EQ(Text(other), "shared-content");

  // A source that starts inside but runs past the content would read what the buffer never held.
  CBufferT<char> small("abc", 3);
  // Offset 1 plus 5 elements reaches index 6 of a 3-character content, and offset 2 plus 3 reaches
  // index 5. Both calls are refused, and the content stays "abc".
  EXPECT_EQ(CodeOf([&] { small.Append(small.GetCBuffer() + 1, 5); }), KRW::KRW_E_INVALIDARG);
  EXPECT_EQ(CodeOf([&] { small.SetCBuffer(small.GetCBuffer() + 2, 3); }), KRW::KRW_E_INVALIDARG);
  EXPECT_EQ(Text(small), "abc");
}

TEST(Buffer, BadArgumentsThrowInvalidArg) {
  CBufferT<char> b("abc", 3);
  // The capacity is captured before the cases run, so the bounds cases measure against the
  // unchanged buffer.
  const int allocated = b.GetAllocLength();
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"SetLength(-1)", [&] { b.SetLength(-1); }},
      {"SetLength(allocated + 1)", [&] { b.SetLength(allocated + 1); }},
      {"constructor with null source", [] { CBufferT<char> x(nullptr, 3); }},
      {"constructor with negative count", [] { CBufferT<char> x("a", -1); }},
      {"SetCBuffer(null, 3)", [&] { b.SetCBuffer(nullptr, 3); }},
      {"Append(null, 2)", [&] { b.Append(nullptr, 2); }},
      {"Format(null)", [] { const char* none = nullptr; CString s; s.Format(none); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    EXPECT_EQ(CodeOf(c.second), KRW::KRW_E_INVALIDARG);
    // Every refused call, including those that build other objects, must leave b untouched.
    EXPECT_EQ(Text(b), "abc");
  }
  // The capacity itself is the largest accepted length, and nothing is thrown. The terminator
  // still fits at index allocated afterwards.
  EXPECT_EQ(CodeOf([&] { b.SetLength(allocated); }), 0u);
  EXPECT_EQ(b.GetLength(), allocated);
  EXPECT_EQ(b.GetCBuffer()[allocated], 0);
}

TEST(Buffer, OutOfMemoryKeepsTheOldBlock) {
  // mgr takes its blocks from the counting heap, so setting failAll makes every later block
  // allocation fail.
  rnbtest::CountingHeap heap;
  KRW::CKrwBufferMgr mgr(&heap);
  CSimpleBufferT<char> b("1234567", 7, &mgr);
  // copy shares b's block, so its GetBuffer call below has to fork.
  CSimpleBufferT<char> copy(b);
  heap.failAll = true;
  EXPECT_EQ(CodeOf([&] { b.Append("8", 1); }), KRW::KRW_E_OUTOFMEMORY);  // growth
  EXPECT_EQ(CodeOf([&] { copy.GetBuffer(); }), KRW::KRW_E_OUTOFMEMORY);  // fork
  heap.failAll = false;
  // Neither failed call detached or replaced a block: b keeps its text and copy still shares it. A
  // later append then succeeds normally.
  EXPECT_EQ(std::string(b.GetCBuffer()), "1234567");
  EXPECT_EQ(copy.GetData(), b.GetData());
  b.Append("8", 1);
  EXPECT_EQ(std::string(b.GetCBuffer()), "12345678");
}

TEST(Buffer, ZeroFillExposesOnlyZeros) {
  CBufferT<unsigned char> empty;
  // Zero fill on an empty buffer means all 12 new elements read 0.
  const unsigned char* p = empty.GetBufferSetLength(12, KRW::KRW_BUFFER_ZERO_FILL);
  ASSERT_EQ(empty.GetLength(), 12);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(p[i], 0);

  CBufferT<unsigned char> b;
  unsigned char* w = b.GetBuffer(20, 0);
  // Writes 0xAA over the whole capacity, including the slack beyond any later length.
  std::memset(w, 0xAA, static_cast<size_t>(b.GetAllocLength()));  // stale bytes in the slack
  b.ReleaseBufferSetLength(3, 0);
  const int allocated = b.GetAllocLength();
  // Growing to the full capacity with zero fill keeps the 3 held bytes. It zeros only from the old
  // length onward, so none of the stale 0xAA slack shows.
  w = b.GetBufferSetLength(allocated, KRW::KRW_BUFFER_ZERO_FILL);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(w[i], 0xAA);
  for (int i = 3; i < allocated; ++i) ASSERT_EQ(w[i], 0) << i;

  b.ReleaseBufferSetLength(2, 0);
  // GetBuffer lets 0x55 be written into the slack behind a length of 2 without changing that
  // length.
  std::memset(b.GetBuffer(allocated, 0) + 2, 0x55, static_cast<size_t>(allocated - 2));
  // Zero fill on release covers the range from the old length 2 to the new length 6. The 0x55
  // bytes written there read as zeros afterwards.
  b.ReleaseBufferSetLength(6, KRW::KRW_BUFFER_ZERO_FILL);
  for (int i = 2; i < 6; ++i) EXPECT_EQ(b.GetCBuffer()[i], 0) << i;
}

// Mixes element types, copies, forks, assignment and emptying on one manager. Once the scope ends,
// every block taken from heap must have been returned.
TEST(Buffer, BlocksGoBackToTheirOwnManager) {
  rnbtest::CountingHeap heap;
  {
    KRW::CKrwBufferMgr mgr(&heap);
    CSimpleBufferT<char> a("first", 5, &mgr);
    CSimpleBufferT<char> b(a);
    b.Append(" and more", 9);
    CSimpleBufferT<unsigned int> words(&mgr);
    unsigned int w[3] = {1, 2, 3};
    words.Append(w, 3);
    CSimpleBufferT<unsigned int> words2(words);
    words2.Empty();
    // a first takes b's block, then SetCBuffer forks it, so both the shared block and the forked
    // one must be freed.
    a = b;
    a.SetCBuffer("x", 1);
  }
  EXPECT_GT(heap.allocations, 0);
  EXPECT_TRUE(heap.live.empty()) << heap.live.size() << " blocks leaked";
  EXPECT_EQ(heap.foreignFrees, 0);
}

TEST(Buffer, AssignmentAcrossManagersCopiesTheContent) {
  rnbtest::CountingHeap heap;
  KRW::CKrwBufferMgr mgr(&heap);
  CSimpleBufferT<char> mine("mine", 4, &mgr);
  CBufferT<char> theirs("theirs", 6);
  // The cast selects the CSimpleBufferT assignment. Because theirs uses another manager, the text
  // is copied into a block from mgr instead of being shared.
  static_cast<CSimpleBufferT<char>&>(mine) = theirs;
  EXPECT_STREQ(mine.GetCBuffer(), "theirs");
  EXPECT_EQ(mine.GetManager(), &mgr);
  EXPECT_NE(mine.GetData(), theirs.GetData());
  CBufferT<char> same;
  // With the same manager on both sides, assignment shares the block.
  same = theirs;
  EXPECT_EQ(same.GetData(), theirs.GetData());
}

TEST(Buffer, WordsAppendCopiesOfOneValue) {
  CBufferT<unsigned int> words;
  // This overload repeats one value count times; counts of 0 and -2 add nothing.
  words.Append(7u, 3);
  words.Append(9u, 0);
  words.Append(9u, -2);
  ASSERT_EQ(words.GetLength(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(words.GetCBuffer()[i], 7u);
}

TEST(String, FormatOfAnyLengthAndFromItself) {
  CString s;
  std::string big(3000, 'x');
  // "%%" prints a single '%', so the length is 1 + 3000 + 1 + 2 + 1 = 3005.
  s.Format("<%s>%d%%", big.c_str(), 42);
  EXPECT_EQ(std::string(s.GetString()), "<" + big + ">42%");
  EXPECT_EQ(s.GetLength(), 3000 + 5);

  // The arguments point into the string that is being replaced (short and long results).
  CString t("abc");
  // Both %s arguments point into t's own content, which Format replaces. The result must still be
  // built from the old text, both for this short string and for the 3000-character one below.
  t.Format("%s-%s", t.GetString(), t.GetString());
  EXPECT_STREQ(t.GetString(), "abc-abc");
  CString u(big.c_str());
  u.Format("%s%s", u.GetString(), u.GetString());
  EXPECT_EQ(std::string(u.GetString()), big + big);
}

TEST(String, CopiesShareAndCompare) {
  CString a("alpha");
  CString b(a);
  EXPECT_EQ(a.GetData(), b.GetData());
  // += forks b, so a keeps "alpha".
  b += "bet";
  EXPECT_STREQ(a.GetString(), "alpha");
  EXPECT_STREQ(b.GetString(), "alphabet");
  EXPECT_EQ(a.Compare("alpha"), 0);
  EXPECT_LT(a.Compare("beta"), 0);
  // A null pointer builds an empty string, and assigning nullptr later empties one.
  CString none(nullptr);
  EXPECT_STREQ(none.GetString(), "");
  EXPECT_TRUE(none.IsEmpty());
  b = nullptr;
  EXPECT_TRUE(b.IsEmpty());
}

TEST(Api, ResultCodesBlanksAndByteOrder) {
  const std::vector<std::pair<int, int>> codes = {
      {0, 0}, {-5, -5}, {2, static_cast<int>(0x80000002u)}, {11, static_cast<int>(0x8000000Bu)}};
  for (const auto& c : codes) EXPECT_EQ(KRW::API::HResultFromError(c.first), c.second) << c.first;

  struct Field {
    const char* in;
    int length;
    const char* out;
  };
  // rspacetozero turns trailing spaces into zeros and returns the length without them. An inner
  // space, as in "a b ", stays and counts. An all-blank field gives 0, and a field with no
  // trailing blank is left untouched.
  for (const Field& f : {Field{"ab  ", 2, "ab\0\0"}, Field{"    ", 0, "\0\0\0\0"},
                         Field{"a b ", 3, "a b\0"}, Field{"abcd", 4, "abcd"}}) {
    unsigned char field[4];
    std::memcpy(field, f.in, 4);
    EXPECT_EQ(KRW::API::rspacetozero(field, 4), f.length) << f.in;
    EXPECT_EQ(std::memcmp(field, f.out, 4), 0) << f.in;
  }

  unsigned char out[8];
  // Big-endian writes the most significant byte first and little-endian the least significant.
  // Each FromBytes must read back the original value.
  KRW::Helper::BigEndian::UInt32ToBytes(0x01020304u, out);
  EXPECT_EQ(std::memcmp(out, "\x01\x02\x03\x04", 4), 0);
  EXPECT_EQ(KRW::Helper::BigEndian::UInt32FromBytes(out), 0x01020304u);
  KRW::Helper::LittleEndian::UInt32ToBytes(0x01020304u, out);
  EXPECT_EQ(std::memcmp(out, "\x04\x03\x02\x01", 4), 0);
  EXPECT_EQ(KRW::Helper::LittleEndian::UInt32FromBytes(out), 0x01020304u);
  KRW::Helper::BigEndian::UInt16ToBytes(0xA1B2, out);
  EXPECT_EQ(std::memcmp(out, "\xA1\xB2", 2), 0);
  EXPECT_EQ(KRW::Helper::BigEndian::UInt16FromBytes(out), 0xA1B2);
  KRW::Helper::BigEndian::UInt64ToBytes(0x0102030405060708ull, out);
  EXPECT_EQ(std::memcmp(out, "\x01\x02\x03\x04\x05\x06\x07\x08", 8), 0);
  EXPECT_EQ(KRW::Helper::BigEndian::UInt64FromBytes(out), 0x0102030405060708ull);
  // The expectations here assume a little-endian host.
  EXPECT_TRUE(KRW::Helper::IsLittleEndian());
  // Rounds up to a multiple of 8: 9 goes to 16, and 8 stays 8.
  EXPECT_EQ(KRW::KrwAlignUp<int>(9, 8), 16);
  EXPECT_EQ(KRW::KrwAlignUp<int>(8, 8), 8);

  _SYSTEMTIME st;
  KRW::API::GetLocalTime(&st);
  EXPECT_GE(st.wYear, 2020);
  EXPECT_EQ(st.wMilliseconds, 0);
}

TEST(Api, SafeCountersAcrossThreads) {
  std::uint32_t counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Each iteration adds 2 and takes 1 away, so 8 threads × 20000 iterations must leave exactly
    // 160000. A single lost update would change the total.
    threads.emplace_back([&counter] {
      for (int i = 0; i < 20000; ++i) {
        KRW::API::SafeIncrement(&counter);
        KRW::API::SafeIncrement(&counter);
        KRW::API::SafeDecrement(&counter);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 8u * 20000u);
}

TEST(Exception, ObjectLayerExceptionKeepsItsTexts) {
  try {
    try {
      throw Kavro::CQVTException(0xE0110058ul, "Host Memory!", "CAlgCipher.cpp", "SoftKey_Init",
                                 214);
    } catch (Kavro::CQVTException e) {  // by value, as the exported functions catch it
      EXPECT_EQ(static_cast<std::uint32_t>(static_cast<int>(e)), 0xE0110058u);
      EXPECT_STREQ(e.GetMessage().GetString(), "Host Memory!");
      // GetPositon joins the file, function and line into newline-separated text.
      EXPECT_STREQ(e.GetPositon().GetString(),
                   "\nFile:CAlgCipher.cpp\nFunction:SoftKey_Init\nLine:214\n");
      // throw; rethrows the original object, not the by-value copy e. The outer catch can only
      // take it if CQVTException is, or publicly derives from, KRW::CKrwException.
      throw;
    }
  } catch (KRW::CKrwException e) {
    EXPECT_EQ(e.GetUCode(), 0xE0110058u);
  }
  // KrwThrow raises the given code, and CodeOf returns it as an unsigned value.
  EXPECT_EQ(CodeOf([] { KRW::KrwThrow(KRW::KRW_E_INVALIDDATA); }), 0x8007000Du);
}

}  // namespace
