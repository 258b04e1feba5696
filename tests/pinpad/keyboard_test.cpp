// The soft keyboard: its keys and their signals, caps, and the random order of the letter and
// digit keys (Fisher-Yates from the CSPRNG, unbiased, the C generator left alone).
#include <gtest/gtest.h>

#include <QGridLayout>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <set>
#include <vector>

#include "KeyShuffle.h"
#include "SoftKeyBoard.h"

namespace {

// A missing key yields a placeholder that names it, so a failed comparison shows which key was
// absent.
QString Text(SoftKeyBoard& kb, const QString& name) {
  QToolButton* key = kb.findChild<QToolButton*>(name);
  return key != nullptr ? key->text() : QString("(missing %1)").arg(name);
}

// The texts of the 26 letter keys in key-number order, so a whole layout compares as one string.
QString Letters(SoftKeyBoard& kb) {
  QString s;
  for (int k = 1; k <= 26; ++k) s += Text(kb, QString("toolButton_letter_%1").arg(k));
  return s;
}

QString Digits(SoftKeyBoard& kb) {
  QString s;
  for (int k = 0; k <= 9; ++k) s += Text(kb, QString("toolButton_num_%1").arg(k));
  return s;
}

// Both orders are drawn first, then both are written to the key texts.
void Shuffle(SoftKeyBoard& kb) {
  kb.randomNumVector();
  kb.randomLetterVector();
  kb.setNumToolButtonText();
  kb.setLetterToolButtonText();
}

// Replaces the shuffle's random source for its lifetime, returning its values in a cycle and
// counting draws; the destructor passes nullptr back to SetSource. The installed lambda holds
// this, so the object must outlive every shuffle made under it.
class ScriptedSource {
 public:
  explicit ScriptedSource(std::vector<std::uint32_t> values) : m_values(std::move(values)) {
    KeyShuffle::SetSource([this] { return Next(); });
  }
  ~ScriptedSource() { KeyShuffle::SetSource(nullptr); }
  std::uint32_t Next() {
    ++m_draws;
    const std::uint32_t v = m_values[m_at % m_values.size()];
    ++m_at;
    return v;
  }
  int draws() const { return m_draws; }

 private:
  std::vector<std::uint32_t> m_values;
  std::size_t m_at = 0;
  int m_draws = 0;
};

TEST(SoftKeyBoard, FormHas74KeysInTheirPlaces) {
  SoftKeyBoard kb;
  EXPECT_EQ(kb.objectName(), "SoftKeyBoard");
  const QList<QToolButton*> keys = kb.findChildren<QToolButton*>();
  EXPECT_EQ(keys.size(), 74);
  for (QToolButton* key : keys) {
    EXPECT_EQ(key->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding) << key->objectName().toStdString();
    EXPECT_EQ(key->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
  }
  // Fixed keys: every printable character but letters and digits exactly once, with space.
  std::multiset<QString> symbols;
  for (QToolButton* key : keys) {
    const QString name = key->objectName();
    if (name.startsWith("toolButton_letter_") || name.startsWith("toolButton_num_")) continue;
    if (name == "toolButton_caps" || name == "toolButton_clear" || name == "toolButton_backspace" ||
        name == "toolButton_exit" || name == "toolButton_ok" || name == "toolButton_space") {
      continue;
    }
    // A button shows "&&" for a literal &, because Qt treats a single & in button text as a
    // mnemonic marker.
    symbols.insert(key->text() == "&&" ? QString("&") : key->text());
  }
  // '!' to '~' is 94 characters, 62 of them letters or digits, leaving the 32 symbols that are
  // each checked below to appear once.
  EXPECT_EQ(symbols.size(), 32u);
  for (char c = '!'; c <= '~'; ++c) {
    if (std::isalnum(static_cast<unsigned char>(c))) continue;
    EXPECT_EQ(symbols.count(QString(QChar(c))), 1u) << c;
  }
  QGridLayout* grid = kb.findChild<QGridLayout*>("gridLayout");
  ASSERT_NE(grid, nullptr);
  struct Place {
    const char* name;
    int row, column, span;
  } places[] = {{"toolButton_1", 0, 0, 1},          {"toolButton_backspace", 0, 15, 1},
                {"toolButton_num_0", 1, 11, 1},     {"toolButton_letter_26", 2, 6, 1},
                {"toolButton_caps", 2, 15, 1},      {"toolButton_ok", 4, 14, 2},
                {"toolButton_symbol_3", 4, 13, 1},  {"toolButton_space", 5, 14, 1},
                {"toolButton_exit", 5, 15, 1},      {"toolButton_letter_19", 5, 0, 1}};
  // Checks row, column and column span of sample keys; toolButton_ok spans two columns.
  for (const Place& p : places) {
    int row, column, rowSpan, columnSpan;
    grid->getItemPosition(grid->indexOf(kb.findChild<QToolButton*>(p.name)), &row, &column, &rowSpan,
                          &columnSpan);
    EXPECT_EQ(row, p.row) << p.name;
    EXPECT_EQ(column, p.column) << p.name;
    EXPECT_EQ(columnSpan, p.span) << p.name;
  }
}

TEST(SoftKeyBoard, EveryLetterAndDigitOnExactlyOneKeyAfterShuffles) {
  SoftKeyBoard kb;
  std::set<QString> layouts;
  // Each round must keep all 26 letters and 10 digits on one key each; at least 191 distinct
  // letter layouts out of 200 show that consecutive shuffles do not repeat.
  for (int round = 0; round < 200; ++round) {
    Shuffle(kb);
    QString letters = Letters(kb);
    QString sortedLetters = letters;
    std::sort(sortedLetters.begin(), sortedLetters.end());
    ASSERT_EQ(sortedLetters, "abcdefghijklmnopqrstuvwxyz");
    QString digits = Digits(kb);
    std::sort(digits.begin(), digits.end());
    ASSERT_EQ(digits, "0123456789");
    layouts.insert(letters);
  }
  EXPECT_GT(layouts.size(), 190u);  // shuffles within one second differ
}

TEST(SoftKeyBoard, ShuffleDrawsFromTheInjectedSourceWithoutBias) {
  {
    // A draw at or above the largest multiple of n is drawn again: 2^32 % 26 = 22.
    ScriptedSource source({0xFFFFFFFFu, 0xFFFFFFFFu - 21u, 27});
    // 0xFFFFFFFF and 0xFFFFFFFF - 21 = 4294967274 are both at or above 4294967274, the largest
    // multiple of 26 below 2^32, so both are redrawn and the third draw, 27, gives 1.
    EXPECT_EQ(KeyShuffle::Uniform(26), 1u);  // 27 % 26, after two redraws
    EXPECT_EQ(source.draws(), 3);
  }
  {
    ScriptedSource source({0xFFFFFFFFu - 22u});  // the last value of the last full period
    // 4294967273 is just below the limit, so it is kept after one draw: 4294967273 % 26 = 25.
    EXPECT_EQ(KeyShuffle::Uniform(26), 25u);
    EXPECT_EQ(source.draws(), 1);
  }
  {
    // Source 0 every time: Fisher-Yates swaps element i with element 0, i from the top down.
    ScriptedSource source({0});
    SoftKeyBoard kb;
    // The constructor already shuffles; swapping each element with index 0 from the top down moves
    // the first element to the end, so ordered digits 0 to 9 read 1234567890 and the letters read
    // b to z then a.
    EXPECT_EQ(Digits(kb), "1234567890");
    EXPECT_EQ(Letters(kb), "bcdefghijklmnopqrstuvwxyza");
  }
  {
    ScriptedSource source({9});  // j = 9 % (i + 1)
    QVector<int> v{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    // Trace: i = 9 gives j = 9, no swap; i = 8 gives j = 0, swapping 8 and 0; i = 7 gives j = 1;
    // later i = 2 gives j = 0 again; after i = 1 the vector is 6,5,8,7,4,3,2,1,0,9.
    KeyShuffle::Shuffle(v);
    EXPECT_EQ(v, (QVector<int>{6, 5, 8, 7, 4, 3, 2, 1, 0, 9}));
  }
}

TEST(SoftKeyBoard, TheCGeneratorKeepsItsSequence) {
  // The two values after seeding with 1234 are taken, the seed is set again, and the same two must
  // follow a keyboard build and shuffle, so the keyboard draws nothing from rand.
  std::srand(1234);
  const int first = std::rand();
  const int second = std::rand();
  std::srand(1234);
  SoftKeyBoard kb;
  Shuffle(kb);
  EXPECT_EQ(std::rand(), first);
  EXPECT_EQ(std::rand(), second);
}

TEST(SoftKeyBoard, KeysEmitTheirSignals) {
  SoftKeyBoard kb;
  QSignalSpy input(&kb, &SoftKeyBoard::passwordCharInput);
  QSignalSpy backspace(&kb, &SoftKeyBoard::passwordCharBackSpace);
  QSignalSpy clear(&kb, &SoftKeyBoard::passwordCharClear);
  QSignalSpy ok(&kb, &SoftKeyBoard::passwordCharOk);
  QSignalSpy exit(&kb, &SoftKeyBoard::passwordCharExit);
  struct {
    const char* key;
    QString sent;
  } cases[] = {{"toolButton_symbol_4", "&"}, {"toolButton_symbol_3", "\""}, {"toolButton_symbol_1", ">"},
               {"toolButton_symbol_2", "<"}, {"toolButton_space", " "},     {"toolButton_1", "~"},
               {"toolButton_29", "\\"},      {"toolButton_56", "'"},         {"toolButton_15", "|"}};
  // Key names do not show the character, so each symbol key is clicked and must emit
  // passwordCharInput once with its own character.
  for (const auto& c : cases) {
    input.clear();
    QTest::mouseClick(kb.findChild<QToolButton*>(c.key), Qt::LeftButton);
    ASSERT_EQ(input.size(), 1) << c.key;
    EXPECT_EQ(input[0][0].toString(), c.sent) << c.key;
  }
  // A digit key sends the digit it shows now, not its name.
  Shuffle(kb);
  QToolButton* seven = nullptr;
  for (int k = 0; k <= 9; ++k) {
    QToolButton* key = kb.findChild<QToolButton*>(QString("toolButton_num_%1").arg(k));
    if (key->text() == "7") seven = key;
  }
  ASSERT_NE(seven, nullptr);
  input.clear();
  QTest::mouseClick(seven, Qt::LeftButton);
  ASSERT_EQ(input.size(), 1);
  EXPECT_EQ(input[0][0].toString(), "7");

  input.clear();
  // The control keys emit only their own signals, once each, and never passwordCharInput.
  for (const char* key : {"toolButton_backspace", "toolButton_clear", "toolButton_ok", "toolButton_exit"}) {
    QTest::mouseClick(kb.findChild<QToolButton*>(key), Qt::LeftButton);
  }
  EXPECT_EQ(input.size(), 0);
  EXPECT_EQ(backspace.size(), 1);
  EXPECT_EQ(clear.size(), 1);
  EXPECT_EQ(ok.size(), 1);
  EXPECT_EQ(exit.size(), 1);

  // A click on a disabled OK key emits nothing, so the count stays at 1.
  kb.getOkToolButton()->setEnabled(false);
  QTest::mouseClick(kb.getOkToolButton(), Qt::LeftButton);
  EXPECT_EQ(ok.size(), 1);
}

TEST(SoftKeyBoard, CapsChangesCaseNotPlaces) {
  SoftKeyBoard kb;
  // Letters start in lower case; the caps key changes their case in place, emits no input and
  // switches its own label between two texts. A letter key then sends the case it shows, and the
  // caps state survives a shuffle.
  const QString lower = Letters(kb);
  EXPECT_EQ(lower, lower.toLower());
  EXPECT_EQ(Text(kb, "toolButton_caps"), QString::fromUtf8("大写"));
  QSignalSpy input(&kb, &SoftKeyBoard::passwordCharInput);
  QTest::mouseClick(kb.findChild<QToolButton*>("toolButton_caps"), Qt::LeftButton);
  EXPECT_EQ(input.size(), 0);
  EXPECT_EQ(Letters(kb), lower.toUpper());
  EXPECT_EQ(Text(kb, "toolButton_caps"), QString::fromUtf8("小写"));
  QTest::mouseClick(kb.findChild<QToolButton*>("toolButton_letter_1"), Qt::LeftButton);
  ASSERT_EQ(input.size(), 1);
  EXPECT_EQ(input[0][0].toString(), lower.left(1).toUpper());
  Shuffle(kb);  // caps survives a shuffle
  EXPECT_EQ(Letters(kb), Letters(kb).toUpper());
  QTest::mouseClick(kb.findChild<QToolButton*>("toolButton_caps"), Qt::LeftButton);
  EXPECT_EQ(Letters(kb), Letters(kb).toLower());
  EXPECT_EQ(Text(kb, "toolButton_caps"), QString::fromUtf8("大写"));
}

}  // namespace
