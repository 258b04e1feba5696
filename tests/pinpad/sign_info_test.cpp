// The signature-information dialog through the library's export VerifySignInfoEnc: rows from the
// XML, entities, bold rows, the warning from the record and from .VKMQCfg_QVT.ini, column
// sizing, and the poll.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QHeaderView>
#include <QTableWidget>
#include <QTest>
#include <QTextEdit>

#include <ctime>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "KavroPaths.h"
#include "PinpadSignInfo.h"
#include "support/ModalDriver.h"
#include "test_time.h"

namespace {

std::uint32_t g_answer = PINPAD_POLL_AGAIN;
int g_polls = 0;
std::vector<unsigned char> g_keyInfo;
std::uint32_t g_device = 0;
std::uint32_t Poll(std::uint32_t device, unsigned char* keyInfo, std::uint32_t length) {
  ++g_polls;
  g_device = device;
  g_keyInfo.assign(keyInfo, keyInfo + length);
  return g_answer;
}

struct Shown {
  std::vector<std::pair<QString, QString>> rows;  // name (with its ':'), value
  std::vector<bool> bold;                          // both columns bold
  int columns = -1;
  QString warning;
  QHeaderView::ResizeMode mode = QHeaderView::Interactive;
  int warningHeight = 0;
};

// Runs the dialog over a record; inspects what it shows, then ends it by the key's answer 0.
struct SignRun {
  std::string xml;
  const char* xmlPointerOverride = "";  // nullptr: a null XML pointer with the XML's length
  std::uint32_t xmlLengthClaimed = 0;     // not 0: the record claims this length for the XML
  std::string emphasis;
  int emphasisLength = -1;
  const char* warning = nullptr;
  Shown shown;
  std::uint32_t result = 1;

  void Go() {
    _S_VKMQ_PINPADDATA record{};
    record.pszWarning = const_cast<char*>(warning);
    record.dwXmlLength = xmlLengthClaimed != 0 ? xmlLengthClaimed : static_cast<std::uint32_t>(xml.size());
    record.pbXml = xmlPointerOverride == nullptr ? nullptr : reinterpret_cast<unsigned char*>(&xml[0]);
    record.nEmphasisLength = emphasisLength;
    record.pszEmphasis = emphasis.empty() ? nullptr : &emphasis[0];
    tagPADPARAM block;
    block.ZeroFill();
    block.pSignInfo = &record;
    g_answer = PINPAD_POLL_AGAIN;
    g_polls = 0;
    ModalDriver driver;
    driver.Then("signature information", IsNamed("CheckSignaInfoDialog"), [this](QWidget* w) {
      QTest::qWait(100);
      EXPECT_EQ(w->windowTitle(), QString::fromUtf8("确认信息"));
      EXPECT_EQ(w->size(), QSize(550, 430));
      auto* table = w->findChild<QTableWidget*>("signaTableWidget");
      shown.columns = table->columnCount();
      for (int r = 0; r < table->rowCount(); ++r) {
        shown.rows.emplace_back(table->item(r, 0)->text(), table->item(r, 1)->text());
        shown.bold.push_back(table->item(r, 0)->font().bold() && table->item(r, 1)->font().bold());
        EXPECT_EQ(table->item(r, 0)->flags(), Qt::ItemIsEnabled);
        EXPECT_EQ(int(table->item(r, 0)->textAlignment()), 0x82);
      }
      shown.mode = table->horizontalHeader()->sectionResizeMode(0);
      auto* edit = w->findChild<QTextEdit*>("warnInfoTextEdit");
      shown.warning = edit->toPlainText();
      shown.warningHeight = edit->height();
      EXPECT_TRUE(edit->isReadOnly());
      g_answer = 0;
    });
    result = VerifySignInfoEnc(7, reinterpret_cast<void*>(&Poll), nullptr, &block);
    driver.ExpectAllDone();
  }
};

const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

class SignInfo : public ::testing::Test {
 protected:
  void SetUp() override { QFile::remove(KavroPaths::kPinpadTipsFile); }
  void Tips(const QString& text) {
    QFile file(KavroPaths::kPinpadTipsFile);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text.toUtf8());
  }
};

TEST_F(SignInfo, RowsEntitiesAndBold) {
  SignRun run;
  run.xml = kDecl +
            "<T>"
            "<I DisplayOnScreen=\"TRUE\" name=\"Payee\" value=\"A &amp; B\"/>"
            "<I DisplayOnScreen=\"True\" name=\"Amount\" value=\"1.00\"/>"
            "<I DisplayOnScreen=\"yes\" name=\"No1\" value=\"x\"/>"
            "<I DisplayOnScreen=\"1\" name=\"No2\" value=\"x\"/>"
            "<I DisplayOnScreen=\"\" name=\"No3\" value=\"x\"/>"
            "<I name=\"No4\" value=\"x\"/>"
            "<I DisplayOnScreen=\"true\" value=\"no name\"/>"
            "<I DisplayOnScreen=\"true\" name=\"no value\"/>"
            "<G DisplayOnScreen=\"true\" name=\"Group\" value=\"g\"><I DisplayOnScreen=\"true\" name=\"Deep\" value=\"d\"/></G>"
            "<I DisplayOnScreen=\"true\" name=\"Payee\" value=\"dup\"/>"
            "<I DisplayOnScreen=\"true\" name=\"&lt;b&gt;\" "
            "value=\"&amp;lt;x&amp;gt; &quot;q&quot; &apos;a&apos; &amp;quot; &amp;amp; &nbsp;\"/>"
            "</T>";
  run.emphasis = std::string("Amount\xEF\xBC\x9A") + "any\nPayee :x\nGroup\n<b>:y";
  run.Go();
  EXPECT_EQ(run.result, 0u);
  EXPECT_EQ(run.shown.columns, 2);
  const std::vector<std::pair<QString, QString>> expected = {
      {"Payee:", "A & B"},
      {"Amount:", "1.00"},
      {"Group:", "g"},
      {"Payee:", "dup"},
      {"<b>:", "&lt;x&gt; \"q\" 'a' &quot; &amp; &nbsp;"},
  };
  EXPECT_EQ(run.shown.rows, expected);
  EXPECT_EQ(run.shown.bold, (std::vector<bool>{false, true, false, false, true}));
  EXPECT_EQ(g_device, 7u);
  std::vector<unsigned char> keyInfo(128, 0);
  keyInfo[0] = 1;
  EXPECT_EQ(g_keyInfo, keyInfo);
}

TEST_F(SignInfo, EmphasisLengthAndNoDocument) {
  struct {
    const char* what;
    std::string xml;
    bool nullXml;
    int rows;
    int columns;
    std::uint32_t claimed;  // 0: the XML's own length
  } cases[] = {
      {"no declaration", "<T><I DisplayOnScreen=\"true\" name=\"a\" value=\"b\"/></T>", false, 0, 0, 0},
      {"null XML pointer with a length", kDecl + "<T/>", true, 0, 0, 0},
      {"root without children", kDecl + "<T/>", false, 0, 2, 0},
      // Claims beyond what the XML model takes are refused before anything is copied.
      {"claimed length 0xFFFFFFFF", kDecl + "<T/>", false, 0, 0, 0xFFFFFFFFu},
      {"claimed length 0x80000000", kDecl + "<T/>", false, 0, 0, 0x80000000u},
  };
  for (const auto& c : cases) {
    SignRun run;
    run.xml = c.xml;
    run.xmlLengthClaimed = c.claimed;
    if (c.nullXml) run.xmlPointerOverride = nullptr;
    run.Go();
    EXPECT_EQ(run.result, 0u) << c.what;
    EXPECT_EQ(static_cast<int>(run.shown.rows.size()), c.rows) << c.what;
    EXPECT_EQ(run.shown.columns, c.columns) << c.what;
  }
  // The emphasis is read up to its length: "Amount:" lies beyond it.
  SignRun cut;
  cut.xml = kDecl + "<T><I DisplayOnScreen=\"true\" name=\"Amount\" value=\"1\"/></T>";
  cut.emphasis = "Other:1\nAmount:2";
  cut.emphasisLength = 8;
  cut.Go();
  EXPECT_EQ(cut.shown.bold, std::vector<bool>{false});
}

// Processor time of this process (every thread) spent in fn, in seconds: the measure of work done,
// whatever else the machine is busy with.
double CpuSeconds(const std::function<void()>& fn) {
  timespec before{}, after{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &before);
  fn();
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &after);
  return double(after.tv_sec - before.tv_sec) + double(after.tv_nsec - before.tv_nsec) / 1e9;
}

// Many rows with an emphasis text of the XML's bound (1 MiB) and one byte past it, given by its
// length or up to its zero byte: at the bound the rows it names are bold; past it the text is
// refused and no row is. Either way the dialog fills in a few seconds of processor time (it took
// the GUI thread 53.5 s when every row split every emphasis line again).
TEST_F(SignInfo, EmphasisAtItsBoundAndPastItOnManyRows) {
  constexpr int kRows = 1023;
  std::string xml = kDecl + "<T>";
  for (int i = 0; i < kRows; ++i)
    xml += "<I DisplayOnScreen=\"true\" name=\"Row" + std::to_string(i) + "\" value=\"v\"/>";
  xml += "</T>";
  // The named rows first, then lines with a separator that name no row, up to the bound.
  const std::size_t bound = 1024 * 1024;
  std::string atBound = "Row7:x\nRow1000\xEF\xBC\x9Ay\n";
  const std::string filler = "NoSuchRow" + std::string(80, 'f') + ":z\n";
  while (atBound.size() + filler.size() <= bound) atBound += filler;
  atBound += std::string(bound - atBound.size(), 'w');
  ASSERT_EQ(bound, atBound.size());
  std::vector<bool> named(kRows, false);
  named[7] = named[1000] = true;
  struct {
    const char* what;
    std::string emphasis;
    bool byLength;
    std::vector<bool> bold;
  } cases[] = {
      {"at the bound, by its length", atBound, true, named},
      {"at the bound, up to its zero byte", atBound, false, named},
      {"past the bound, by its length", atBound + "w", true, std::vector<bool>(kRows, false)},
      {"past the bound, up to its zero byte", atBound + "w", false, std::vector<bool>(kRows, false)},
  };
  for (const auto& c : cases) {
    SignRun run;
    run.xml = xml;
    run.emphasis = c.emphasis;
    run.emphasisLength = c.byLength ? static_cast<int>(c.emphasis.size()) : -1;
    const double seconds = CpuSeconds([&] { run.Go(); });
    EXPECT_EQ(run.result, 0u) << c.what;
    ASSERT_EQ(run.shown.rows.size(), static_cast<std::size_t>(kRows)) << c.what;
    EXPECT_EQ(run.shown.bold, c.bold) << c.what;
    EXPECT_LT(seconds, 10.0) << c.what;
    std::printf("[ figures  ] %s: %.2f s of processor time\n", c.what, seconds);
  }
}

TEST_F(SignInfo, WarningText) {
  const QString record600(600, 'R');
  struct {
    const char* what;
    const char* file;  // null: no file
    const char* recordWarning;
    QString shown;
  } cases[] = {
      {"no file: the record's text", nullptr, "record warning", "record warning"},
      {"file with only its head", "[TIPS]\nWarningMsg=", "record warning", ""},
      {"a different first line is cut at 18 all the same", "[OTHER]\nAnyKey=12345678\nsecond line", "x",
       QString("[OTHER]\nAnyKey=12345678\nsecond line").mid(18)},
  };
  for (const auto& c : cases) {
    SetUp();
    if (c.file != nullptr) Tips(QString::fromUtf8(c.file));
    SignRun run;
    run.xml = kDecl + "<T/>";
    run.warning = c.recordWarning;
    run.Go();
    EXPECT_EQ(run.shown.warning, c.shown) << c.what;
    EXPECT_EQ(run.shown.warningHeight, 50) << c.what;
  }
  SetUp();
  Tips("[TIPS]\nWarningMsg=" + QString(600, 'W'));
  SignRun fromFile;
  fromFile.xml = kDecl + "<T/>";
  fromFile.Go();
  EXPECT_EQ(fromFile.shown.warning, QString(520, 'W'));
  SetUp();
  const std::string longRecord(600, 'R');
  SignRun fromRecord;
  fromRecord.xml = kDecl + "<T/>";
  fromRecord.warning = longRecord.c_str();
  fromRecord.Go();
  EXPECT_EQ(fromRecord.shown.warning, QString(520, 'R'));
}

TEST_F(SignInfo, ColumnsStretchUnlessTheTextsAreWide) {
  SignRun narrow;
  narrow.xml = kDecl + "<T><I DisplayOnScreen=\"true\" name=\"Memo\" value=\"short\"/></T>";
  narrow.Go();
  EXPECT_EQ(narrow.shown.mode, QHeaderView::Stretch);
  SignRun run;
  run.xml = kDecl + "<T><I DisplayOnScreen=\"true\" name=\"Memo\" value=\"" + std::string(300, 'm') + "\"/></T>";
  run.Go();
  EXPECT_EQ(run.shown.mode, QHeaderView::ResizeToContents);
}

TEST_F(SignInfo, PollEndsTheDialog) {
  tagPADPARAM block;
  block.ZeroFill();
  _S_VKMQ_PINPADDATA record{};
  block.pSignInfo = &record;
  struct {
    const char* what;
    std::uint32_t answer;
    bool closeFromOutside;
    std::uint32_t result;
  } cases[] = {
      {"answered at the first poll", 0, false, 0},
      {"cancelled on the key", 0xE011F001, false, 0xE011F001},
      {"pending, then closed from outside", PINPAD_POLL_AGAIN, true, 2},
  };
  for (const auto& c : cases) {
    g_answer = c.answer;
    g_polls = 0;
    ModalDriver driver;
    if (c.closeFromOutside) {
      driver.Then("dialog", IsNamed("CheckSignaInfoDialog"), [](QWidget* w) {
        PressKey(w, Qt::Key_Escape);
        PressKey(w, Qt::Key_Return);
        // Two polls after the keys, the dialog still shows.
        const int polled = g_polls;
        EXPECT_TRUE(
            QTest::qWaitFor([&] { return g_polls >= polled + 2; }, rnbtest::ScaledMs(10000)));
        EXPECT_TRUE(w->isVisible());
        RejectWindow(w);
      });
    }
    EXPECT_EQ(VerifySignInfoEnc(3, reinterpret_cast<void*>(&Poll), nullptr, &block), c.result) << c.what;
    driver.ExpectAllDone();
  }
  EXPECT_EQ(VerifySignInfoEnc(3, reinterpret_cast<void*>(&Poll), nullptr, nullptr), PINPAD_RESULT_FAILED);
  EXPECT_EQ(VerifySignInfo(0, nullptr, 0), 0u);
}

}  // namespace
