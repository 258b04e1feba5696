/*
 * A confirmation dialog for a pin pad. It shows a picture strip, a warning text and a two-column
 * name/value table. inidParam is the entry point: it sets the emphasised names first, then builds
 * the table from an XML record (emboldening matching rows), then loads the warning, preferring the
 * tips file over the record's text. A coarse timer then polls the device callback until it returns
 * something other than the pending code. That answer becomes the result and the dialog is
 * accepted.
 */
#include "CheckSignaInfoDialog.h"

#include <QCoreApplication>
#include <QFile>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLabel>
#include <QMetaObject>
#include <QPainter>
#include <QResizeEvent>
#include <QTableWidget>
#include <QTextEdit>
#include <QTextStream>
#include <QTimerEvent>
#include <QVBoxLayout>

#include <algorithm>
#include <cstring>
#include <memory>

#include "KavroPaths.h"
#include "PinpadProtocol.h"
#include "PinpadSignInfo.h"
#include "PinpadXml.h"
#include "XMLDoc.h"
#include "PollCall.h"

namespace {

// The warning text is cut to this many characters.
const int kWarningMax = 520;

// The item's own font when one was set, else a default QFont.
QFont ItemFont(const QTableWidgetItem* item) {
  const QVariant font = item->data(Qt::FontRole);
  return font.isValid() ? font.value<QFont>() : QFont();
}

// The length of the section line, line break, key and '=' that head the warning file.
int WarningHeadLength() { return QString("[%1]\n%2=").arg("TIPS", "WarningMsg").size(); }

}  // namespace

// The picture widget keeps a fixed 80-pixel band at the top; paintEvent draws the pictures over
// the dialog at y 10.
void Ui_CheckSignaInfoDialog::setupUi(QDialog* CheckSignaInfoDialog) {
  if (CheckSignaInfoDialog->objectName().isEmpty()) {
    CheckSignaInfoDialog->setObjectName(QString::fromUtf8("CheckSignaInfoDialog"));
  }
  CheckSignaInfoDialog->resize(530, 422);
  verticalLayout = new QVBoxLayout(CheckSignaInfoDialog);
  verticalLayout->setObjectName(QString::fromUtf8("verticalLayout"));
  pictureWidget = new QWidget(CheckSignaInfoDialog);
  pictureWidget->setObjectName(QString::fromUtf8("pictureWidget"));
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  policy.setHeightForWidth(pictureWidget->sizePolicy().hasHeightForWidth());
  pictureWidget->setSizePolicy(policy);
  pictureWidget->setMinimumSize(QSize(0, 80));
  pictureWidget->setMaximumSize(QSize(16777215, 80));
  verticalLayout->addWidget(pictureWidget);
  warnInfoLabel = new QLabel(CheckSignaInfoDialog);
  warnInfoLabel->setObjectName(QString::fromUtf8("warnInfoLabel"));
  verticalLayout->addWidget(warnInfoLabel);
  warnInfoTextEdit = new QTextEdit(CheckSignaInfoDialog);
  warnInfoTextEdit->setObjectName(QString::fromUtf8("warnInfoTextEdit"));
  warnInfoTextEdit->setStyleSheet(
      QString::fromUtf8("background-color: rgba(255, 255, 255, 0);\nborder:solid 1 translate;"));
  verticalLayout->addWidget(warnInfoTextEdit);
  signaTableWidget = new QTableWidget(CheckSignaInfoDialog);
  signaTableWidget->setObjectName(QString::fromUtf8("signaTableWidget"));
  signaTableWidget->setAutoScroll(true);
  verticalLayout->addWidget(signaTableWidget);
  retranslateUi(CheckSignaInfoDialog);
  QMetaObject::connectSlotsByName(CheckSignaInfoDialog);
}

void Ui_CheckSignaInfoDialog::retranslateUi(QDialog* CheckSignaInfoDialog) {
  CheckSignaInfoDialog->setWindowTitle(QCoreApplication::translate("CheckSignaInfoDialog", "Dialog", nullptr));
  warnInfoLabel->setText(QString());
}

// Clears the focus state from a copy of the option, so a focused cell draws like any other.
void NoFocusDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  QStyleOptionViewItem copy(option);
  copy.state &= ~QStyle::State_HasFocus;
  QStyledItemDelegate::paint(painter, copy, index);
}

// m_result stays PINPAD_RESULT_FAILED until a callback answer replaces it.
CheckSignaInfoDialog::CheckSignaInfoDialog(QWidget* parent)
    : CustomBaseDialog(parent),
      ui(new Ui_CheckSignaInfoDialog),
      m_result(PINPAD_RESULT_FAILED),
      m_timerId(0),
      m_callback(nullptr),
      m_device(0),
      m_pendingCode(PINPAD_POLL_AGAIN) {
  ui->setupUi(this);
  setWindowTitle(tr("确认信息"));
  QTableWidget* table = ui->signaTableWidget;
  table->horizontalHeader()->setVisible(false);
  table->verticalHeader()->setVisible(false);
  table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table->setShowGrid(false);
  table->setItemDelegate(new NoFocusDelegate(table));
  table->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
  ui->warnInfoTextEdit->installEventFilter(this);
  table->installEventFilter(this);
  ui->warnInfoTextEdit->setReadOnly(true);
  m_nameSuffix = ":";
  // Emphasis lines may separate name and value with an ASCII colon or a full-width colon.
  m_separators << ":" << QString::fromUtf8("：");
}

CheckSignaInfoDialog::~CheckSignaInfoDialog() { delete ui; }

void CheckSignaInfoDialog::inidParam(std::uint32_t device, void* callback, bool, std::uint32_t,
                                     std::uint32_t pendingCode, _S_VKMQ_PINPADDATA* record) {
  // The timer starts before the table is filled; its events are handled once the event loop runs.
  m_timerId = startTimer(PINPAD_POLL_INTERVAL_MS, Qt::CoarseTimer);
  m_device = device;
  m_callback = callback;
  m_pendingCode = pendingCode;
  setWindowFlags(windowFlags() & ~Qt::WindowCloseButtonHint);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setFixedSize(550, 430);
  // Emphasis must be set before parseXml, because each row is checked against m_emphasisNames as
  // it is added.
  if (record != nullptr && record->pszEmphasis != nullptr)
    setEmphasis(record->pszEmphasis, record->nEmphasisLength);
  if (record != nullptr) parseXml(record->pbXml, record->dwXmlLength);
  m_warnInfo = record != nullptr && record->pszWarning != nullptr ? QString::fromUtf8(record->pszWarning) : QString();
  readWarnInfoFromIni();
}

// Only child nodes whose DisplayOnScreen property equals "true" (in any letter case) and that have
// both name and value properties become rows, in document order. Each row is a one-entry map. The
// document handle is closed on every path after it opens.
void CheckSignaInfoDialog::parseXml(const unsigned char* data, std::uint32_t length) {
  // No document: no bytes, or a claimed length beyond what the XML model builds a tree from
  // (which would also wrap the copy's size).
  if ((data == nullptr && length != 0) || length > static_cast<std::uint32_t>(PinpadXml::kMaxTextSize)) return;
  std::unique_ptr<unsigned char[]> copy(new unsigned char[length + 1]);
  if (length != 0) std::memcpy(copy.get(), data, length);
  void* doc = Doc_SetXMLData(copy.get(), length);
  if (doc == nullptr) return;
  void* root = Doc_FindRootNode(doc);
  if (root == nullptr) {
    Doc_CloseHandle(&doc);
    return;
  }
  QList<QMap<QString, QString> > rows;
  for (void* child = Node_GetFirstChild(root); child != nullptr; child = Node_GetNextNode(child)) {
    void* shown = Node_FindProperty(child, const_cast<char*>("DisplayOnScreen"));
    const char* shownValue = shown != nullptr ? Prop_GetValue(shown) : nullptr;
    if (shownValue == nullptr || qstricmp(shownValue, "true") != 0) continue;
    void* name = Node_FindProperty(child, const_cast<char*>("name"));
    void* value = Node_FindProperty(child, const_cast<char*>("value"));
    if (name == nullptr || value == nullptr) continue;
    const char* nameText = Prop_GetValue(name);
    const char* valueText = Prop_GetValue(value);
    QMap<QString, QString> row;
    row.insert(translateString(QString::fromUtf8(nameText != nullptr ? nameText : "")),
               translateString(QString::fromUtf8(valueText != nullptr ? valueText : "")));
    rows.append(row);
  }
  Doc_CloseHandle(&doc);
  setTableWidgetContent(rows);
}

// Decodes five XML entities in one pass, leaving any other '&' as it is. For example, "a&amp;lt;b"
// becomes "a&lt;b", since decoded output is not scanned again.
QString CheckSignaInfoDialog::translateString(QString text) {
  static const struct {
    const char* entity;
    QChar character;
  } kEntities[] = {{"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&apos;", '\''}, {"&quot;", '"'}};
  QString out;
  out.reserve(text.size());
  for (int i = 0; i < text.size();) {
    bool decoded = false;
    if (text[i] == '&') {
      for (const auto& e : kEntities) {
        const QLatin1String entity(e.entity);
        if (text.midRef(i, entity.size()) == entity) {
          out += e.character;
          i += entity.size();
          decoded = true;
          break;
        }
      }
    }
    if (!decoded) out += text[i++];
  }
  return out;
}

// Replaces the whole table. Empty maps are skipped and only a map's first key is used.
// overStrikItem runs after both items are set, because it reads them back from the table.
void CheckSignaInfoDialog::setTableWidgetContent(QList<QMap<QString, QString> > rows) {
  QTableWidget* table = ui->signaTableWidget;
  table->clearContents();
  table->setRowCount(0);
  table->setColumnCount(2);
  for (const QMap<QString, QString>& map : rows) {
    if (map.isEmpty()) continue;
    const int row = table->rowCount();
    table->setRowCount(row + 1);
    const QString key = map.firstKey();
    QTableWidgetItem* name = new QTableWidgetItem(key + m_nameSuffix);
    name->setTextAlignment(0x82);
    name->setFlags(Qt::ItemIsEnabled);
    QTableWidgetItem* value = new QTableWidgetItem(map.value(key));
    value->setFlags(Qt::ItemIsEnabled);
    table->setItem(row, 0, name);
    table->setItem(row, 1, value);
    overStrikItem(row);
  }
}

void CheckSignaInfoDialog::setEmphasis(const char* text, std::int32_t length) {
  // Bounded as the XML text is: a longer text (up to its length, or to its zero byte when the
  // length is negative) names no row, and no more than one byte past the bound is looked at.
  const std::size_t bound = static_cast<std::size_t>(PinpadXml::kMaxTextSize);
  // For example, length 10 allows 10 bytes, and a zero byte ends the text earlier. A negative
  // length relies on the zero byte alone.
  const std::size_t room = length < 0 ? bound + 1 : std::min(static_cast<std::size_t>(length), bound + 1);
  const std::size_t available = strnlen(text, room);
  if (available > bound) return;
  const QStringList lines =
      QString::fromUtf8(text, static_cast<int>(available)).split('\n', Qt::KeepEmptyParts, Qt::CaseSensitive);
  for (const QString& line : lines) {
    for (const QString& separator : m_separators) {
      const int at = line.indexOf(separator, 0, Qt::CaseSensitive);
      // Every separator found adds a name, so a line holding both kinds of colon can add two
      // names.
      if (at >= 0) m_emphasisNames.insert(line.left(at));
    }
  }
}

void CheckSignaInfoDialog::overStrikItem(int row) {
  QTableWidgetItem* name = ui->signaTableWidget->item(row, 0);
  QTableWidgetItem* value = ui->signaTableWidget->item(row, 1);
  if (name == nullptr || value == nullptr) return;
  // Drops the last character, the one-character m_nameSuffix, to recover the name as it came from
  // the XML.
  const QString rowName = name->text().left(name->text().size() - 1);
  if (!m_emphasisNames.contains(rowName)) return;
  QFont font = ItemFont(name);
  // Both cells get weight 75 on the name item's font.
  font.setWeight(75);
  name->setFont(font);
  value->setFont(font);
}

// Measures each item with its own font, so emboldened rows count at their wider width.
int CheckSignaInfoDialog::getMaxWidth(int column) {
  int widest = 0;
  QTableWidget* table = ui->signaTableWidget;
  for (int row = 0; row < table->rowCount(); ++row) {
    const QTableWidgetItem* item = table->item(row, column);
    if (item == nullptr) continue;
    widest = std::max(widest, QFontMetrics(ItemFont(item)).horizontalAdvance(item->text()));
  }
  return widest;
}

void CheckSignaInfoDialog::resizeTableItemWidth() {
  const int w0 = getMaxWidth(0);
  const int w1 = getMaxWidth(1);
  const int width = ui->signaTableWidget->width();
  // For example, on a table 500 wide: columns of 120 and 200 stretch (320 < 500 and 200 < 250). A
  // second column of 300 sizes both to their contents instead.
  const bool stretch = w0 + w1 < width && std::max(w0, w1) < width / 2;
  ui->signaTableWidget->horizontalHeader()->setSectionResizeMode(stretch ? QHeaderView::Stretch
                                                                         : QHeaderView::ResizeToContents);
}

// When the tips file opens, its text replaces the record's warning, skipping the 18-character
// "[TIPS]\nWarningMsg=" head without checking it. The limit applies to either source.
void CheckSignaInfoDialog::readWarnInfoFromIni() {
  QFile file(QString::fromUtf8(KavroPaths::kPinpadTipsFile));
  if (file.open(QIODevice::ReadOnly | QIODevice::Text)) {
    QTextStream stream(&file);
    m_warnInfo = stream.readAll().mid(WarningHeadLength());
    file.close();
  }
  if (m_warnInfo.size() > kWarningMax) m_warnInfo.truncate(kWarningMax);
  dealWarnInfo();
}

void CheckSignaInfoDialog::dealWarnInfo() { ui->warnInfoTextEdit->setText(m_warnInfo); }

void CheckSignaInfoDialog::dealCallBack() {
  if (m_callback == nullptr) return;
  // Only the first byte is set; it marks this call as a poll.
  unsigned char keyInfo[PINPAD_KEYINFO_SIZE] = {};
  keyInfo[0] = PINPAD_KEYINFO_EVENT_POLL;
  const std::uint32_t result = PinpadPoll::Call(
      [&] { return reinterpret_cast<PinpadSignInfoPollCallback>(m_callback)(m_device, keyInfo, PINPAD_KEYINFO_SIZE); });
  // The pending code means no decision yet; the next timer tick polls again.
  if (result == m_pendingCode) return;
  m_result = result;
  // m_timerId is reset after killTimer, so a tick already queued is ignored by timerEvent.
  killTimer(m_timerId);
  m_timerId = 0;
  accept();
}

void CheckSignaInfoDialog::GetReturnValue(std::uint32_t* out) {
  if (out != nullptr) *out = m_result;
}

void CheckSignaInfoDialog::timerEvent(QTimerEvent* event) {
  if (m_timerId != 0 && event->timerId() == m_timerId) dealCallBack();
}

// Swallowing every key keeps QDialog's default handling, such as Escape rejecting, from closing
// the dialog without a callback result.
void CheckSignaInfoDialog::keyPressEvent(QKeyEvent*) {}

bool CheckSignaInfoDialog::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Resize) {
    if (watched == ui->signaTableWidget) {
      resizeTableItemWidth();
    } else if (watched == ui->warnInfoTextEdit && static_cast<QResizeEvent*>(event)->size().width() > 50) {
      ui->warnInfoTextEdit->setFixedHeight(50);
    }
  }
  return CustomBaseDialog::eventFilter(watched, event);
}

void CheckSignaInfoDialog::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  QImage pictures[3];
  int total = 0;
  for (int i = 0; i < 3; ++i) {
    pictures[i].load(QString(":/resources/KeyPushOKStyle%1").arg(i + 1));
    total += pictures[i].width();
  }
  // Centres three images with two 5-pixel gaps. For example, dialog width 550 and images 100 wide
  // give x = (550 - 310) / 2 = 120, then 225 and 330.
  int x = (width() - total - 10) / 2;
  for (const QImage& picture : pictures) {
    painter.drawImage(x, 10, picture);
    x += picture.width() + 5;
  }
  painter.end();
  CustomBaseDialog::paintEvent(event);
}
