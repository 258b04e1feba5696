// The signature-information dialog: the transaction's fields (from the XML of the signing data)
// as a two-column table with chosen rows in bold, a warning text, pictures of the key's buttons,
// and a poll of the key every 500 ms until the key answers. Keys are ignored.
#ifndef PINPAD_CHECK_SIGNA_INFO_DIALOG_H
#define PINPAD_CHECK_SIGNA_INFO_DIALOG_H

#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QStyledItemDelegate>

#include <cstdint>

#include "CustomBaseDialog.h"

class QLabel;
class QTableWidget;
class QTextEdit;
class QVBoxLayout;
struct _S_VKMQ_PINPADDATA;

class Ui_CheckSignaInfoDialog {
 public:
  QVBoxLayout* verticalLayout;
  QWidget* pictureWidget;
  QLabel* warnInfoLabel;
  QTextEdit* warnInfoTextEdit;
  QTableWidget* signaTableWidget;

  void setupUi(QDialog* CheckSignaInfoDialog);
  void retranslateUi(QDialog* CheckSignaInfoDialog);
};

// Paints table cells without the focus frame.
class NoFocusDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

class CheckSignaInfoDialog : public CustomBaseDialog {
  Q_OBJECT

 public:
  explicit CheckSignaInfoDialog(QWidget* parent = nullptr);
  ~CheckSignaInfoDialog() override;

  // Starts the poll (PinpadSignInfoPollCallback) and fills the dialog from the record.
  void inidParam(std::uint32_t device, void* callback, bool flag, std::uint32_t count, std::uint32_t pendingCode,
                 _S_VKMQ_PINPADDATA* record);
  void parseXml(const unsigned char* data, std::uint32_t length);
  // Decodes "&lt;", "&gt;", "&amp;", "&apos;" and "&quot;" in one pass from the left.
  static QString translateString(QString text);
  void setTableWidgetContent(QList<QMap<QString, QString> > rows);
  // Bold for both cells of a row whose name the emphasis text names.
  void overStrikItem(int row);
  int getMaxWidth(int column);
  void resizeTableItemWidth();
  void readWarnInfoFromIni();
  void dealWarnInfo();
  void dealCallBack();
  void GetReturnValue(std::uint32_t* out);

  QString warningText() const { return m_warnInfo; }

 protected:
  void timerEvent(QTimerEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  Ui_CheckSignaInfoDialog* ui;
  std::uint32_t m_result;
  int m_timerId;
  QString m_warnInfo;
  // Of each line of the emphasis text, the part before a separator, for each separator it holds:
  // the names of the rows shown in bold, split once when the dialog is filled.
  void setEmphasis(const char* text, std::int32_t length);
  QSet<QString> m_emphasisNames;
  QString m_nameSuffix;
  QStringList m_separators;
  void* m_callback;
  std::uint32_t m_device;
  std::uint32_t m_pendingCode;
};

#endif
