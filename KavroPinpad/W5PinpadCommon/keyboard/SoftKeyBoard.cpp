/*
 * Builds the keyboard from its form, gives every key an expanding fixed-height size and one shared
 * click slot, then fills the 26 letters and 10 digits, shuffles each list once and writes them
 * onto the keys by number. The places are drawn only here in the constructor; caps later changes
 * only the case shown. Each press is matched by the key's object name to a signal, and any key not
 * named there sends its current text.
 */
#include "SoftKeyBoard.h"

#include <QRegularExpression>

#include "KeyShuffle.h"
#include "ui_SoftKeyBoard.h"

// setupUi must run first, because every later step finds the keys by object name among the
// children it creates.
SoftKeyBoard::SoftKeyBoard(QWidget* parent) : QWidget(parent), ui(new Ui_SoftKeyBoard), m_bCaps(false) {
  ui->setupUi(this);
  setToolButtonSizePolicy();
  setToolButtonClickedSLot();
  setCaps(false);
  initLetterVector();
  randomLetterVector();
  setLetterToolButtonText();
  initNumVector();
  randomNumVector();
  setNumToolButtonText();
}

// Only the pointer holder is deleted; the buttons are children of this widget and go with it.
SoftKeyBoard::~SoftKeyBoard() { delete ui; }

QToolButton* SoftKeyBoard::getOkToolButton() { return ui->toolButton_ok; }

// The caps key names the case a press switches to: "小写" (lower) while caps is on, "大写" (upper)
// while off. The letter keys are not redrawn here.
void SoftKeyBoard::setCaps(bool caps) {
  m_bCaps = caps;
  ui->toolButton_caps->setText(caps ? tr("小写") : tr("大写"));
}

void SoftKeyBoard::initLetterVector() {
  for (char c = 'a'; c <= 'z'; ++c) m_letterVector.append(QChar(c));
}

void SoftKeyBoard::randomLetterVector() { KeyShuffle::Shuffle(m_letterVector); }

void SoftKeyBoard::initNumVector() {
  for (int digit = 0; digit <= 9; ++digit) m_numVector.append(digit);
}

void SoftKeyBoard::randomNumVector() { KeyShuffle::Shuffle(m_numVector); }

void SoftKeyBoard::setLetterToolButtonText() {
  for (int k = 0; k < m_letterVector.size(); ++k) {
    QToolButton* key = findChild<QToolButton*>(QString("toolButton_letter_%1").arg(k + 1));
    if (key == nullptr) continue;
    const QChar letter = m_letterVector[k];
    key->setText(QString(m_bCaps ? letter.toUpper() : letter));
  }
}

void SoftKeyBoard::setNumToolButtonText() {
  for (int k = 0; k < m_numVector.size(); ++k) {
    QToolButton* key = findChild<QToolButton*>(QString("toolButton_num_%1").arg(k));
    if (key != nullptr) key->setText(QString("%1").arg(m_numVector[k]));
  }
}

void SoftKeyBoard::setToolButtonSizePolicy() {
  // Every key's object name starts with "toolButton", so all 74 keys match.
  for (QToolButton* key : findChildren<QToolButton*>(QRegularExpression("toolButton*"))) {
    key->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }
}

void SoftKeyBoard::setToolButtonClickedSLot() {
  for (QToolButton* key : findChildren<QToolButton*>(QRegularExpression("toolButton*"))) {
    connect(key, SIGNAL(clicked()), this, SLOT(onToolButtonClicked()));
  }
}

void SoftKeyBoard::onToolButtonClicked() {
  QToolButton* key = qobject_cast<QToolButton*>(sender());
  if (key == nullptr) return;
  const QString name = key->objectName();
  if (name == "toolButton_caps") {
    setCaps(!m_bCaps);
    setLetterToolButtonText();
  } else if (name == "toolButton_symbol_1") {
    emit passwordCharInput(">");
  } else if (name == "toolButton_symbol_2") {
    emit passwordCharInput("<");
  } else if (name == "toolButton_symbol_3") {
    emit passwordCharInput("\"");
  } else if (name == "toolButton_symbol_4") {
    emit passwordCharInput("&");
  } else if (name == "toolButton_space") {
    emit passwordCharInput(" ");
  } else if (name == "toolButton_clear") {
    emit passwordCharClear();
  } else if (name == "toolButton_backspace") {
    emit passwordCharBackSpace();
  } else if (name == "toolButton_exit") {
    emit passwordCharExit();
  } else if (name == "toolButton_ok") {
    emit passwordCharOk();
  } else {
    // Letter keys send their letter in the case shown, digit keys their shuffled digit.
    emit passwordCharInput(key->text());
  }
}
