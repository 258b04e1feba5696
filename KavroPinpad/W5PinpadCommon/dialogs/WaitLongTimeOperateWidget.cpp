/*
 * Shows a frameless wait dialog that closes itself once a caller-given end test reports that it is
 * done. InidParam stores the test and starts a timer, timerEvent calls the test on each tick, and
 * closeEvent refuses every close until timerEvent has set m_ended. Until InidParam runs, m_timerId
 * is 0, so ticks are ignored and the dialog stays open.
 */
#include "WaitLongTimeOperateWidget.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>
#include <QTimerEvent>

#include "PinpadProtocol.h"

void Ui_WaitLongTimeOperateWidget::setupUi(QDialog* WaitLongTimeOperateWidget) {
  if (WaitLongTimeOperateWidget->objectName().isEmpty()) {
    WaitLongTimeOperateWidget->setObjectName(QString::fromUtf8("WaitLongTimeOperateWidget"));
  }
  // A fixed 369 by 121 pixel size, which the fixed size policy keeps.
  WaitLongTimeOperateWidget->resize(369, 121);
  QSizePolicy policy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  policy.setHeightForWidth(WaitLongTimeOperateWidget->sizePolicy().hasHeightForWidth());
  WaitLongTimeOperateWidget->setSizePolicy(policy);
  horizontalLayout = new QHBoxLayout(WaitLongTimeOperateWidget);
  horizontalLayout->setObjectName(QString::fromUtf8("horizontalLayout"));
  toolTipLabel = new QLabel(WaitLongTimeOperateWidget);
  toolTipLabel->setObjectName(QString::fromUtf8("toolTipLabel"));
  toolTipLabel->setLayoutDirection(Qt::LeftToRight);
  toolTipLabel->setAlignment(Qt::AlignCenter);
  horizontalLayout->addWidget(toolTipLabel);
  retranslateUi(WaitLongTimeOperateWidget);
  QMetaObject::connectSlotsByName(WaitLongTimeOperateWidget);
}

void Ui_WaitLongTimeOperateWidget::retranslateUi(QDialog* WaitLongTimeOperateWidget) {
  WaitLongTimeOperateWidget->setWindowTitle(
      QCoreApplication::translate("WaitLongTimeOperateWidget", "Form", nullptr));
  // The label stays empty unless InidParam sets a text, which it does only for PAD_USE_TYPE_WAIT.
  toolTipLabel->setText(QString());
}

WaitLongTimeOperateWidget::WaitLongTimeOperateWidget(QWidget* parent)
    : CustomBaseDialog(parent), ui(new Ui_WaitLongTimeOperateWidget), m_timerId(0), m_endTest(nullptr), m_ended(false) {
  setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
  ui->setupUi(this);
}

WaitLongTimeOperateWidget::~WaitLongTimeOperateWidget() { delete ui; }

void WaitLongTimeOperateWidget::InidParam(void* endTest, std::uint32_t type) {
  // The id is kept so timerEvent can tell this timer's ticks apart from others.
  m_timerId = startTimer(PINPAD_POLL_INTERVAL_MS, Qt::CoarseTimer);
  m_endTest = endTest;
  if (type == PAD_USE_TYPE_WAIT) ui->toolTipLabel->setText(tr("正在产生密钥对..."));
}

void WaitLongTimeOperateWidget::doShowImpl() { showNormal(); }

void WaitLongTimeOperateWidget::timerEvent(QTimerEvent* event) {
  if (event->timerId() != m_timerId || m_timerId == 0 || m_endTest == nullptr) return;
  bool ended = false;
  try {
    // endTest must really be a PinpadWaitEndCallback; the void pointer is cast back to that type
    // unchecked.
    ended = reinterpret_cast<PinpadWaitEndCallback>(m_endTest)();
  } catch (...) {
    ended = true;  // a failing end test cannot keep the dialog up for ever
  }
  if (!ended) return;
  killTimer(m_timerId);
  m_timerId = 0;
  // Set before close(), because closeEvent accepts the close only when m_ended is true.
  m_ended = true;
  close();
}

void WaitLongTimeOperateWidget::keyPressEvent(QKeyEvent*) {}

void WaitLongTimeOperateWidget::closeEvent(QCloseEvent* event) {
  if (m_ended) {
    CustomBaseDialog::closeEvent(event);
  } else {
    event->ignore();
  }
}
