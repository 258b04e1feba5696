// The on-screen keyboard of the PIN dialogs: 26 letter and 10 digit keys in random places, 32
// fixed symbol keys, caps, space, clear, backspace, exit and OK. It edits no field itself: every
// key press becomes one of its five signals.
#ifndef PINPAD_SOFT_KEYBOARD_H
#define PINPAD_SOFT_KEYBOARD_H

#include <QChar>
#include <QToolButton>
#include <QVector>
#include <QWidget>

class Ui_SoftKeyBoard;

class SoftKeyBoard : public QWidget {
  Q_OBJECT

 public:
  explicit SoftKeyBoard(QWidget* parent = nullptr);
  ~SoftKeyBoard() override;

  QToolButton* getOkToolButton();
  void setCaps(bool caps);
  void initLetterVector();
  void randomLetterVector();
  void initNumVector();
  void randomNumVector();
  void setLetterToolButtonText();
  void setNumToolButtonText();
  void setToolButtonSizePolicy();
  void setToolButtonClickedSLot();

 signals:
  void passwordCharInput(QString strChar);
  void passwordCharBackSpace();
  void passwordCharClear();
  void passwordCharOk();
  void passwordCharExit();

 private slots:
  void onToolButtonClicked();

 private:
  Ui_SoftKeyBoard* ui;
  bool m_bCaps;
  QVector<QChar> m_letterVector;  // element k is shown on "toolButton_letter_<k+1>"
  QVector<int> m_numVector;       // element k is shown on "toolButton_num_<k>"
};

#endif
