// The four dialogs in which the user types a PIN. Each hands its fields and OK control to
// CommonTool (input, length and weak-PIN rules) and carries a soft keyboard. The checks run
// after an accepted run; a failed one shows its box and clears the new-PIN fields, and the
// runner shows the dialog again. The fields are cleared before a dialog is destroyed.
#ifndef PINPAD_PIN_DIALOGS_H
#define PINPAD_PIN_DIALOGS_H

#include <QString>

#include "CustomBaseDialog.h"

class Ui_VerifyPinDialog;
class Ui_ChangePinDialog;
class Ui_InitDeviceDialog;
class Ui_changeDefaultPinDialog;
class QLineEdit;

class VerifyPinDialog : public CustomBaseDialog {
  Q_OBJECT

 public:
  explicit VerifyPinDialog(QWidget* parent = nullptr);
  ~VerifyPinDialog() override;

  QString getPassword();

 private:
  Ui_VerifyPinDialog* ui;
};

class ChangePinDialog : public CustomBaseDialog {
  Q_OBJECT

 public:
  explicit ChangePinDialog(QWidget* parent = nullptr);
  ~ChangePinDialog() override;

  QString getOldPassword();
  QString getNewPassword();
  QString getNewConfirmPassword();
  void resetNewPassword();
  bool isTwoNewPasswordSame();
  bool isOldPasswordSameToNewPassword();
  bool judgePasswordRule();

 private:
  Ui_ChangePinDialog* ui;
};

class InitDeviceDialog : public CustomBaseDialog {
  Q_OBJECT

 public:
  explicit InitDeviceDialog(QWidget* parent = nullptr);
  ~InitDeviceDialog() override;

  QString getPassword();
  QString getConfirmPassword();
  void resetPassword();
  bool isTwoNewPasswordSame();
  bool judgePasswordRule();

 private:
  Ui_InitDeviceDialog* ui;
};

class changeDefaultPinDialog : public CustomBaseDialog {
  Q_OBJECT

 public:
  explicit changeDefaultPinDialog(QWidget* parent = nullptr);
  ~changeDefaultPinDialog() override;

  QString getPassword();
  QString getConfirmPassword();
  void resetPassword();
  bool isTwoNewPasswordSame();
  bool judgePasswordRule();

 private:
  Ui_changeDefaultPinDialog* ui;
};

#endif
