/*
 * Holds the registration of the PIN dialog now on screen and applies the field rules, the weak-PIN
 * check, the soft keyboard and the message boxes to it. setPasswordRuleAndCheck saves any owned
 * registration to m_below and starts an empty one owned by the OK button. addSoftKeyBoard must
 * follow it, because that reset clears the keyboard members. Any text change in a registered field
 * rechecks every field and sets both OK buttons together. When the OK button is destroyed,
 * unregister brings back the registration below.
 */
#include "CommonTool.h"

#include <QIcon>
#include <QKeyEvent>
#include <QRegExp>
#include <QRegExpValidator>

#include "CBYTEList.h"
#include "PinpadResources.h"
#include "SoftKeyBoard.h"

namespace {

// Codes for the retry and lock boxes. code - kPinLocked is the count shown, from 1 at
// kWrongPinFirst up to 14 at kWrongPinLast.
const std::uint32_t kPinLocked = 0xE0110010;
const std::uint32_t kWrongPinFirst = 0xE0110011;
const std::uint32_t kWrongPinLast = 0xE011001E;
// setLength caps fields at this many characters, and isLengthEnough requires at least this many
// bytes.
const int kPinLength = 8;

// The bytes of a field's text as UTF-8 up to the first zero byte.
QByteArray FieldBytes(const QLineEdit* edit) {
  QByteArray bytes = edit->text().toUtf8();
  // Bytes after an embedded zero are neither counted for length nor checked for weakness.
  const int zero = bytes.indexOf('\0');
  if (zero >= 0) bytes.truncate(zero);
  return bytes;
}

// Zeroes the copy's bytes before clearing it, so the PIN is overwritten and not only released.
void Wipe(QByteArray& bytes) {
  bytes.fill('\0');
  bytes.clear();
}

// ASCII only: any byte of a multi-byte UTF-8 character fails, which makes that PIN weak.
bool IsDigitOrLetter(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

CommonTool* CommonTool::pCommonTool = nullptr;

// The destructor is private and nothing here deletes the instance.
CommonTool* CommonTool::getInstacne() {
  if (pCommonTool == nullptr) pCommonTool = new CommonTool();
  return pCommonTool;
}

CommonTool::CommonTool()
    : QObject(nullptr),
      m_okButton(nullptr),
      m_softKeyBoardOkButton(nullptr),
      m_softKeyBoard(nullptr),
      m_softKeyBoardSwitch(nullptr),
      m_passwdDialog(nullptr),
      m_owner(nullptr) {}

CommonTool::~CommonTool() = default;

CommonTool::Registration CommonTool::current() const {
  Registration r;
  r.owner = m_owner;
  r.passwordEdits = m_passwordEdits;
  r.newPasswordEdits = m_newPasswordEdits;
  r.okButton = m_okButton;
  r.softKeyBoardOkButton = m_softKeyBoardOkButton;
  r.softKeyBoard = m_softKeyBoard;
  r.softKeyBoardSwitch = m_softKeyBoardSwitch;
  r.passwdDialog = m_passwdDialog;
  return r;
}

void CommonTool::makeCurrent(const Registration& r) {
  m_owner = r.owner;
  m_passwordEdits = r.passwordEdits;
  m_newPasswordEdits = r.newPasswordEdits;
  m_okButton = r.okButton;
  m_softKeyBoardOkButton = r.softKeyBoardOkButton;
  m_softKeyBoard = r.softKeyBoard;
  m_softKeyBoardSwitch = r.softKeyBoardSwitch;
  m_passwdDialog = r.passwdDialog;
}

// If the current owner dies, the latest saved registration returns, or every field clears when
// none is saved. An owner deeper in the stack is only dropped from m_below. The loop runs
// backwards so a removal skips no entry.
void CommonTool::unregister(QObject* owner) {
  if (owner == m_owner) {
    makeCurrent(m_below.isEmpty() ? Registration() : m_below.takeLast());
    return;
  }
  for (int i = m_below.size() - 1; i >= 0; --i) {
    if (m_below[i].owner == owner) m_below.remove(i);
  }
}

// Only a registration with an owner is saved. Example: A is registered and B opens inside A's
// modal loop. A moves to m_below and B becomes current; when B's OK button is destroyed, A is
// current again.
void CommonTool::setPasswordRuleAndCheck(QList<QLineEdit*> passwordEdits,
                                         QList<QLineEdit*> newPasswordEdits, QPushButton* okButton) {
  if (m_owner != nullptr) m_below.append(current());
  makeCurrent(Registration());
  m_owner = okButton;
  if (okButton != nullptr) {
    // destroyed passes the dying object, which unregister matches against the current and saved
    // owners.
    connect(okButton, &QObject::destroyed, this, [this](QObject* gone) { unregister(gone); });
  }
  m_passwordEdits = passwordEdits;
  m_newPasswordEdits = newPasswordEdits;
  setButtonOperator(okButton);
  for (QLineEdit* edit : registeredEdits()) setOperator(edit);
}

void CommonTool::setButtonOperator(QPushButton* button) {
  m_okButton = button;
  if (button != nullptr) button->setEnabled(false);
}

void CommonTool::setOperator(QLineEdit* edit) {
  edit->setMinimumWidth(300);
  setLength(edit);
  setRule(edit);
  setSlot(edit);
  setNoCopyAndPaste(edit);
}

void CommonTool::setLength(QLineEdit* edit) { edit->setMaxLength(kPinLength); }

void CommonTool::setRule(QLineEdit* edit) {
  // Printable ASCII only, from space to tilde, so typed input is one byte per character.
  edit->setValidator(new QRegExpValidator(QRegExp("[ -~]*", Qt::CaseSensitive, QRegExp::RegExp), edit));
}

void CommonTool::setSlot(QLineEdit* edit) {
  connect(edit, &QLineEdit::textChanged, this, &CommonTool::OnLineEditTextChange);
}

void CommonTool::setNoCopyAndPaste(QLineEdit* edit) {
  edit->setContextMenuPolicy(Qt::NoContextMenu);
  edit->installEventFilter(this);
}

QList<QLineEdit*> CommonTool::registeredEdits() const { return m_passwordEdits + m_newPasswordEdits; }

// True when no field is registered. Each copy is wiped before the next step, including on the
// early return.
bool CommonTool::isLengthEnough() {
  for (QLineEdit* edit : registeredEdits()) {
    QByteArray bytes = FieldBytes(edit);
    const bool enough = bytes.size() >= kPinLength;
    Wipe(bytes);
    if (!enough) return false;
  }
  return true;
}

// The heap copies in the CBYTEList are zeroed when it is destroyed. An empty PIN is not weak, and
// any byte outside 0-9, A-Z and a-z makes it weak. Otherwise it is weak when all bytes are equal
// or each byte is one below ("87654321") or one above ("abcdefgh") the one before. A one-byte PIN
// keeps all three flags set and is weak.
bool CommonTool::isWeakPassword(const QByteArray& pin) {
  CBYTEList list;
  for (char c : pin) list.AddByte(static_cast<unsigned char>(c));
  KRW::POSITION pos = list.List().GetHeadPosition();
  if (pos == nullptr) return false;
  const unsigned char first = *list.List().GetNext(pos);
  if (!IsDigitOrLetter(first)) return true;
  bool allEqual = true;
  bool descending = true;
  bool ascending = true;
  unsigned char previous = first;
  while (pos != nullptr) {
    const unsigned char c = *list.List().GetNext(pos);
    if (!IsDigitOrLetter(c)) return true;
    // A flag can only go from true to false. For "12346789", allEqual and descending clear at '2'
    // and ascending clears at '6', so the PIN passes.
    allEqual = allEqual && c == first;
    descending = descending && c + 1 == previous;
    ascending = ascending && c == previous + 1;
    previous = c;
  }
  return allEqual || descending || ascending;
}

// Checks only the new-PIN fields. The first weak one shows the Critical box and ends the check.
bool CommonTool::judgePasswordNotMatchRule() {
  for (QLineEdit* edit : m_newPasswordEdits) {
    QByteArray bytes = FieldBytes(edit);
    const bool weak = isWeakPassword(bytes);
    Wipe(bytes);
    if (weak) {
      showMessageBoxDialog(
          QMessageBox::Critical, QObject::tr("提示"),
          QObject::tr("输入的新密码不允许使用，Ruvo密码只能为数字或字母，请重新输入新密码。不可以使用的密码举例："
             "'12345678','88888888','abcdefgh','aaaaaaaa'等。"));
      return true;
    }
  }
  return false;
}

// The dialog gets the filter that handles Enter. The keyboard starts hidden with its OK disabled
// until the length rule holds, and the switch goes into a new column of grid row 0.
void CommonTool::addSoftKeyBoard(QGridLayout* grid, QVBoxLayout* layout, QDialog* dialog) {
  m_passwdDialog = dialog;
  dialog->installEventFilter(this);
  m_softKeyBoard = new SoftKeyBoard(nullptr);
  m_softKeyBoard->hide();
  m_softKeyBoardOkButton = m_softKeyBoard->getOkToolButton();
  m_softKeyBoardOkButton->setEnabled(false);
  m_softKeyBoardSwitch = new QToolButton(nullptr);
  m_softKeyBoardSwitch->setObjectName("softKeyBoardSwitch");
  grid->addWidget(m_softKeyBoardSwitch, 0, grid->columnCount());
  layout->addWidget(m_softKeyBoard);
  connect(m_softKeyBoardSwitch, SIGNAL(clicked()), this, SLOT(OnSoftKeyBoardOnOffClick()));
  connect(m_softKeyBoard, SIGNAL(passwordCharInput(QString)), this, SLOT(OnSoftKeyBoardPasswdInput(QString)));
  connect(m_softKeyBoard, SIGNAL(passwordCharBackSpace()), this, SLOT(OnSoftKeyBoardPasswdBackSpace()));
  connect(m_softKeyBoard, SIGNAL(passwordCharClear()), this, SLOT(OnSoftKeyBoardPasswdClear()));
  connect(m_softKeyBoard, SIGNAL(passwordCharOk()), this, SLOT(OnSoftKeyBoardPasswdOk()));
  connect(m_softKeyBoard, SIGNAL(passwordCharExit()), this, SLOT(OnSoftKeyBoardPasswdExit()));
  initSoftKeyBoardIcon();
  passwdDialogAdjustSize();
}

void CommonTool::removeSoftKeyBoard() {
  if (m_passwdDialog != nullptr) m_passwdDialog->removeEventFilter(this);
  delete m_softKeyBoard;
  delete m_softKeyBoardSwitch;
  // The pointers keep their values until the dialog's registration ends with it.
}

void CommonTool::initSoftKeyBoardIcon() {
  EnsurePinpadResources();
  if (m_softKeyBoardSwitch != nullptr) {
    m_softKeyBoardSwitch->setIcon(QIcon(":/resources/Keyboard_Down.bmp"));
  }
}

void CommonTool::passwdDialogAdjustSize() {
  if (m_passwdDialog != nullptr) m_passwdDialog->adjustSize();
}

void CommonTool::passwdDialogAdjustSizeSlot() {
  if (m_passwdDialog != nullptr) m_passwdDialog->setFixedSize(m_passwdDialog->width(), m_passwdDialog->height());
}

// The argument is unused: every field is rechecked, and both OK buttons take the same result.
void CommonTool::OnLineEditTextChange(const QString&) {
  const bool enough = isLengthEnough();
  if (m_okButton != nullptr) m_okButton->setEnabled(enough);
  if (m_softKeyBoardOkButton != nullptr) m_softKeyBoardOkButton->setEnabled(enough);
}

// Trades the button row's height for the keyboard's. Example: with dialog 300, keyboard 200 and
// row 40, showing sets 460 and hides the row. Hiding sets 460 - 200 + 40 = 300 and shows the row
// again. The keys are reshuffled on every toggle.
void CommonTool::OnSoftKeyBoardOnOffClick() {
  if (m_passwdDialog == nullptr || m_softKeyBoard == nullptr || m_okButton == nullptr) return;
  QWidget* buttonRow = m_okButton->parentWidget();
  const int dialogHeight = m_passwdDialog->height();
  const int keyboardHeight = m_softKeyBoard->height();
  const int rowHeight = buttonRow != nullptr ? buttonRow->height() : 0;
  if (m_softKeyBoard->isHidden()) {
    m_passwdDialog->setFixedHeight(dialogHeight + keyboardHeight - rowHeight);
    m_softKeyBoard->show();
    if (buttonRow != nullptr) buttonRow->hide();
  } else {
    m_passwdDialog->setFixedHeight(dialogHeight - keyboardHeight + rowHeight);
    m_softKeyBoard->hide();
    if (buttonRow != nullptr) buttonRow->show();
  }
  m_softKeyBoard->randomNumVector();
  m_softKeyBoard->randomLetterVector();
  m_softKeyBoard->setNumToolButtonText();
  m_softKeyBoard->setLetterToolButtonText();
}

// insert changes the text, so textChanged reruns the length check and updates the OK buttons.
void CommonTool::OnSoftKeyBoardPasswdInput(QString text) {
  for (QLineEdit* edit : registeredEdits()) {
    if (edit->hasFocus()) edit->insert(text);
  }
}

// Old-PIN fields are searched before new-PIN ones. With no focused field, backspace and clear do
// nothing.
QLineEdit* CommonTool::focusedEdit() const {
  for (QLineEdit* edit : registeredEdits()) {
    if (edit->hasFocus()) return edit;
  }
  return nullptr;
}

void CommonTool::OnSoftKeyBoardPasswdBackSpace() {
  if (QLineEdit* edit = focusedEdit()) edit->backspace();
}

void CommonTool::OnSoftKeyBoardPasswdClear() {
  if (QLineEdit* edit = focusedEdit()) edit->clear();
}

void CommonTool::OnSoftKeyBoardPasswdOk() {
  if (m_passwdDialog != nullptr) m_passwdDialog->accept();
}

void CommonTool::OnSoftKeyBoardPasswdExit() {
  if (m_passwdDialog != nullptr) m_passwdDialog->reject();
}

// Paste and cut shortcuts on a watched line edit are consumed. Enter on the dialog accepts it only
// while the keyboard is shown and its OK is enabled. Enter is still passed on after that.
bool CommonTool::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress) {
    QKeyEvent* key = static_cast<QKeyEvent*>(event);
    if (qobject_cast<QLineEdit*>(watched) != nullptr &&
        (key->matches(QKeySequence::Paste) || key->matches(QKeySequence::Cut))) {
      return true;
    }
    if (qobject_cast<QDialog*>(watched) != nullptr &&
        (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && m_passwdDialog != nullptr &&
        m_softKeyBoard != nullptr && m_softKeyBoard->isVisible() && m_softKeyBoardOkButton != nullptr &&
        m_softKeyBoardOkButton->isEnabled()) {
      m_passwdDialog->accept();
    }
  }
  return QObject::eventFilter(watched, event);
}

// Example: 0xE0110013 gives 3 tries left. Codes outside the range show nothing.
void CommonTool::showPasswordRetryDialog(std::uint32_t code) {
  if (code < kWrongPinFirst || code > kWrongPinLast) return;
  showMessageBoxDialog(QMessageBox::Information, QObject::tr("提示"),
                       QObject::tr("您的密码输入有误，还有%1次机会，请核对后重新输入。").arg(code - kPinLocked));
}

std::uint32_t CommonTool::showLockKeyDialog(std::uint32_t code) {
  if (code == kPinLocked) {
    showMessageBoxDialog(QMessageBox::Information, QObject::tr("提示"),
                         QObject::tr("您的密码已输入超过六次，现已冻结，请到银行重置后使用。"));
  }
  return code;
}

// At most one box appears, since kPinLocked lies below the wrong-PIN range. The code is returned
// unchanged.
std::uint32_t CommonTool::showRetryPasswordAndIsLockKeyDlg(std::uint32_t code) {
  showPasswordRetryDialog(code);
  return showLockKeyDialog(code);
}

// Modal and without a parent. The stay-on-top flag keeps it above the PIN dialog.
void CommonTool::showMessageBoxDialog(QMessageBox::Icon icon, const QString& title, const QString& text) {
  QMessageBox box(icon, title, text, QMessageBox::NoButton, nullptr);
  box.setWindowFlags(box.windowFlags() | Qt::WindowStaysOnTopHint);
  box.addButton(QMessageBox::Ok)->setText(QObject::tr("确 定"));
  box.exec();
}
