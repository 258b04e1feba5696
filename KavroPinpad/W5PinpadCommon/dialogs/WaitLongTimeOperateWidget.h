// The frameless wait dialog shown during a long operation: one line of text and an end test
// every 500 ms; there is no button, and only the end test closes it: keys (Escape among them)
// and a close from outside are ignored.
#ifndef PINPAD_WAIT_LONG_TIME_OPERATE_WIDGET_H
#define PINPAD_WAIT_LONG_TIME_OPERATE_WIDGET_H

#include <cstdint>

#include "CustomBaseDialog.h"

class QHBoxLayout;
class QLabel;

class Ui_WaitLongTimeOperateWidget {
 public:
  QHBoxLayout* horizontalLayout;
  QLabel* toolTipLabel;

  void setupUi(QDialog* WaitLongTimeOperateWidget);
  void retranslateUi(QDialog* WaitLongTimeOperateWidget);
};

class WaitLongTimeOperateWidget : public CustomBaseDialog {
  Q_OBJECT

 public:
  explicit WaitLongTimeOperateWidget(QWidget* parent = nullptr);
  ~WaitLongTimeOperateWidget() override;

  // Starts the end test (PinpadWaitEndCallback); type 301 shows "正在产生密钥对...".
  void InidParam(void* endTest, std::uint32_t type);
  virtual void doShowImpl();

 protected:
  void timerEvent(QTimerEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  Ui_WaitLongTimeOperateWidget* ui;
  int m_timerId;
  void* m_endTest;
  bool m_ended;  // the end test said true: the close that follows is ours
};

#endif
