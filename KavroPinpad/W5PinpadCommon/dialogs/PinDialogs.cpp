/*
 * Implements the four PIN dialogs on top of the forms in PinDialogForms. Each constructor builds
 * its form first, then sets password echo, registers the fields and the OK control with CommonTool
 * and attaches the soft keyboard. The getters read the fields' text. The check methods compare or
 * test that text, and on a failure show a message box, clear the new-PIN fields and move focus
 * back to the first one. Each dialog owns its ui object through a raw pointer and deletes it in
 * the destructor.
 */
#include "PinDialogs.h"

#include <QMessageBox>

#include "CommonTool.h"
#include "PinDialogForms.h"

namespace {

// Empties each field.
void ClearFields(std::initializer_list<QLineEdit*> fields) {
  for (QLineEdit* field : fields) field->clear();
}

// Password echo on every PIN field.
void EchoPassword(std::initializer_list<QLineEdit*> fields) {
  for (QLineEdit* field : fields) field->setEchoMode(QLineEdit::Password);
}

// The SIGNAL and SLOT strings are resolved when the program runs. setDefault lets Enter trigger
// OK.
void ConnectButtonRow(QDialog* dialog, PinDialogButtonRow& row) {
  QObject::connect(row.pushButtonOk, SIGNAL(clicked()), dialog, SLOT(accept()));
  QObject::connect(row.pushButtonCancel, SIGNAL(clicked()), dialog, SLOT(reject()));
  row.pushButtonOk->setDefault(true);
}

// The text is translated under the QObject context, not under the dialog's own context.
void Box(QMessageBox::Icon icon, const char* text) {
  CommonTool::getInstacne()->showMessageBoxDialog(icon, QObject::tr("提示"), QObject::tr(text));
}

// The checks of the two dialogs that take a new PIN twice.
template <typename Dialog>
bool NewPinTwiceSame(Dialog* dialog) {
  if (dialog->getPassword() == dialog->getConfirmPassword()) return true;
  Box(QMessageBox::Critical, "两次输入的密码不相同，请重新输入密码");
  dialog->resetPassword();
  return false;
}

template <typename Dialog>
bool NewPinPassesRule(Dialog* dialog) {
  // CommonTool's test takes no fields. A true answer means the PIN broke the rule, so the result
  // is negated.
  if (!CommonTool::getInstacne()->judgePasswordNotMatchRule()) return true;
  dialog->resetPassword();
  return false;
}

}  // namespace

// ---- VerifyPinDialog -----------------------------------------------------------------------

VerifyPinDialog::VerifyPinDialog(QWidget* parent) : CustomBaseDialog(parent), ui(new Ui_VerifyPinDialog) {
  // Must come first: every line below uses pointers the form sets.
  ui->setupUi(this);
  setWindowTitle(tr("校验密码"));
  EchoPassword({ui->passwordLineEdit});
  ui->passwordLineEdit->setFocus();
  // As in the other constructors, the first list takes the field that holds the current PIN and
  // the second the new-PIN fields. This dialog has no new-PIN fields.
  CommonTool::getInstacne()->setPasswordRuleAndCheck({ui->passwordLineEdit}, {}, ui->pushButtonOk);
  CommonTool::getInstacne()->addSoftKeyBoard(ui->gridLayout, ui->verticalLayout, this);
  // Connected last, after the OK button has been handed to CommonTool.
  ConnectButtonRow(this, ui->buttons);
}

VerifyPinDialog::~VerifyPinDialog() {
  ClearFields({ui->passwordLineEdit});
  CommonTool::getInstacne()->removeSoftKeyBoard();
  // ui holds only pointers. The widgets are children of the dialog and are deleted with it.
  delete ui;
}

QString VerifyPinDialog::getPassword() { return ui->passwordLineEdit->text(); }

// ---- ChangePinDialog -----------------------------------------------------------------------

ChangePinDialog::ChangePinDialog(QWidget* parent) : CustomBaseDialog(parent), ui(new Ui_ChangePinDialog) {
  ui->setupUi(this);
  setWindowTitle(tr("修改密码"));
  EchoPassword({ui->oldPasswordLineEdit, ui->newPasswordLineEdit, ui->newPasswordConflineEdit});
  ui->oldPasswordLineEdit->setFocus();
  CommonTool::getInstacne()->setPasswordRuleAndCheck(
      {ui->oldPasswordLineEdit}, {ui->newPasswordLineEdit, ui->newPasswordConflineEdit}, ui->pushButtonOk);
  CommonTool::getInstacne()->addSoftKeyBoard(ui->gridLayout, ui->verticalLayout, this);
  ConnectButtonRow(this, ui->buttons);
}

ChangePinDialog::~ChangePinDialog() {
  ClearFields({ui->oldPasswordLineEdit, ui->newPasswordLineEdit, ui->newPasswordConflineEdit});
  CommonTool::getInstacne()->removeSoftKeyBoard();
  delete ui;
}

QString ChangePinDialog::getOldPassword() { return ui->oldPasswordLineEdit->text(); }
QString ChangePinDialog::getNewPassword() { return ui->newPasswordLineEdit->text(); }
QString ChangePinDialog::getNewConfirmPassword() { return ui->newPasswordConflineEdit->text(); }

void ChangePinDialog::resetNewPassword() {
  ClearFields({ui->newPasswordLineEdit, ui->newPasswordConflineEdit});
  ui->newPasswordLineEdit->setFocus();
}

// On a mismatch only the two new fields are cleared; the old PIN stays as typed.
bool ChangePinDialog::isTwoNewPasswordSame() {
  if (getNewPassword() == getNewConfirmPassword()) return true;
  Box(QMessageBox::Information, "两次输入的密码不相同，请再次输入新密码");
  resetNewPassword();
  return false;
}

// The sense is inverted: true means the check failed. For example, old "1234" and new "1234" show
// the box, clear the new fields and return true.
bool ChangePinDialog::isOldPasswordSameToNewPassword() {
  if (getOldPassword() != getNewPassword()) return false;
  Box(QMessageBox::Information, "新、旧密码相同，请重新输入新密码");
  resetNewPassword();
  return true;
}

// Works like NewPinPassesRule, but clears only the new fields through resetNewPassword.
bool ChangePinDialog::judgePasswordRule() {
  if (!CommonTool::getInstacne()->judgePasswordNotMatchRule()) return true;
  resetNewPassword();
  return false;
}

// ---- InitDeviceDialog ----------------------------------------------------------------------

InitDeviceDialog::InitDeviceDialog(QWidget* parent) : CustomBaseDialog(parent), ui(new Ui_InitDeviceDialog) {
  // Unlike the verify and change dialogs, no field gets focus here.
  ui->setupUi(this);
  setWindowTitle(tr("初始化设备"));
  EchoPassword({ui->passwordLineEdit, ui->confirmPasswordLineEdit});
  CommonTool::getInstacne()->setPasswordRuleAndCheck({}, {ui->passwordLineEdit, ui->confirmPasswordLineEdit},
                                                     ui->pushButtonOk);
  CommonTool::getInstacne()->addSoftKeyBoard(ui->gridLayout, ui->verticalLayout, this);
  ConnectButtonRow(this, ui->buttons);
}

InitDeviceDialog::~InitDeviceDialog() {
  ClearFields({ui->passwordLineEdit, ui->confirmPasswordLineEdit});
  delete ui;
}

QString InitDeviceDialog::getPassword() { return ui->passwordLineEdit->text(); }
QString InitDeviceDialog::getConfirmPassword() { return ui->confirmPasswordLineEdit->text(); }

void InitDeviceDialog::resetPassword() {
  ClearFields({ui->passwordLineEdit, ui->confirmPasswordLineEdit});
  ui->passwordLineEdit->setFocus();
}

bool InitDeviceDialog::isTwoNewPasswordSame() { return NewPinTwiceSame(this); }
bool InitDeviceDialog::judgePasswordRule() { return NewPinPassesRule(this); }

// ---- changeDefaultPinDialog ----------------------------------------------------------------

changeDefaultPinDialog::changeDefaultPinDialog(QWidget* parent)
    : CustomBaseDialog(parent), ui(new Ui_changeDefaultPinDialog) {
  // No ConnectButtonRow: setupUi already wired the button box to accept and reject.
  ui->setupUi(this);
  setWindowTitle(tr("修改默认密码"));
  // Sized to its contents, as the other PIN dialogs are, when the soft keyboard is attached
  // below: 350 x 150 pixels holds neither the 300-pixel fields nor the keyboard.
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  EchoPassword({ui->passwordLineEdit, ui->confirmPasswordLineEdit});
  // The box's standard buttons carry their own texts, so they are replaced with the texts the
  // custom row uses.
  ui->buttonBox->button(QDialogButtonBox::Ok)->setText(tr("确 定"));
  ui->buttonBox->button(QDialogButtonBox::Cancel)->setText(tr("取 消"));
  // The OK button is fetched from the box, because this form has no pushButtonOk.
  CommonTool::getInstacne()->setPasswordRuleAndCheck({}, {ui->passwordLineEdit, ui->confirmPasswordLineEdit},
                                                     ui->buttonBox->button(QDialogButtonBox::Ok));
  CommonTool::getInstacne()->addSoftKeyBoard(ui->gridLayout, ui->verticalLayout, this);
}

changeDefaultPinDialog::~changeDefaultPinDialog() {
  ClearFields({ui->passwordLineEdit, ui->confirmPasswordLineEdit});
  delete ui;
}

QString changeDefaultPinDialog::getPassword() { return ui->passwordLineEdit->text(); }
QString changeDefaultPinDialog::getConfirmPassword() { return ui->confirmPasswordLineEdit->text(); }

void changeDefaultPinDialog::resetPassword() {
  ClearFields({ui->passwordLineEdit, ui->confirmPasswordLineEdit});
  ui->passwordLineEdit->setFocus();
}

// Both checks come from the shared templates, which reach the fields through this dialog's getters
// and resetPassword.
bool changeDefaultPinDialog::isTwoNewPasswordSame() { return NewPinTwiceSame(this); }
bool changeDefaultPinDialog::judgePasswordRule() { return NewPinPassesRule(this); }
