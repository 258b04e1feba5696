// The forms of the four PIN dialogs: a vertical layout holding a grid of labels and PIN fields,
// then the button row (OK and cancel at the right) or a button box. Object names are those the
// dialogs and their callers look widgets up by.
#ifndef PINPAD_PIN_DIALOG_FORMS_H
#define PINPAD_PIN_DIALOG_FORMS_H

#include <QDialog>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>
#include <QWidget>

// The custom button row: a spacer, then "确 定" and "取 消", each at least 90 pixels wide.
struct PinDialogButtonRow {
  QWidget* widget;
  QHBoxLayout* horizontalLayout;
  QSpacerItem* horizontalSpacer;
  QPushButton* pushButtonOk;
  QPushButton* pushButtonCancel;

  void setup(QWidget* dialog, QVBoxLayout* layout);
  void retranslate(const char* context);
};

class Ui_VerifyPinDialog {
 public:
  QVBoxLayout* verticalLayout;
  QGridLayout* gridLayout;
  QLabel* label;
  QLineEdit* passwordLineEdit;
  QPushButton* pushButton;  // placeholder that shows nothing
  PinDialogButtonRow buttons;
  QPushButton*& pushButtonOk = buttons.pushButtonOk;
  QPushButton*& pushButtonCancel = buttons.pushButtonCancel;

  void setupUi(QDialog* VerifyPinDialog);
  void retranslateUi(QDialog* VerifyPinDialog);
};

class Ui_ChangePinDialog {
 public:
  QVBoxLayout* verticalLayout;
  QGridLayout* gridLayout;
  QLabel* label;
  QLineEdit* oldPasswordLineEdit;
  QLabel* label_2;
  QLineEdit* newPasswordLineEdit;
  QLabel* label_3;
  QLineEdit* newPasswordConflineEdit;
  QLabel* label_4;  // hint across both columns
  PinDialogButtonRow buttons;
  QPushButton*& pushButtonOk = buttons.pushButtonOk;
  QPushButton*& pushButtonCancel = buttons.pushButtonCancel;

  void setupUi(QDialog* ChangePinDialog);
  void retranslateUi(QDialog* ChangePinDialog);
};

// The form of InitDeviceDialog ("custom row") and of changeDefaultPinDialog ("button box").
class Ui_NewPinTwiceForm {
 public:
  QVBoxLayout* verticalLayout;
  QGridLayout* gridLayout;
  QLabel* label;
  QLineEdit* passwordLineEdit;
  QLabel* label_2;
  QLineEdit* confirmPasswordLineEdit;
  PinDialogButtonRow buttons{};      // InitDeviceDialog
  QDialogButtonBox* buttonBox = nullptr;  // changeDefaultPinDialog

  void setupUi(QDialog* dialog, const char* objectName, bool withButtonBox);
  void retranslateUi(QDialog* dialog);

 private:
  const char* m_context = "";
};

class Ui_InitDeviceDialog : public Ui_NewPinTwiceForm {
 public:
  QPushButton*& pushButtonOk = buttons.pushButtonOk;
  QPushButton*& pushButtonCancel = buttons.pushButtonCancel;
  void setupUi(QDialog* InitDeviceDialog) { Ui_NewPinTwiceForm::setupUi(InitDeviceDialog, "InitDeviceDialog", false); }
};

class Ui_changeDefaultPinDialog : public Ui_NewPinTwiceForm {
 public:
  void setupUi(QDialog* changeDefaultPinDialog) {
    Ui_NewPinTwiceForm::setupUi(changeDefaultPinDialog, "changeDefaultPinDialog", true);
  }
};

#endif
