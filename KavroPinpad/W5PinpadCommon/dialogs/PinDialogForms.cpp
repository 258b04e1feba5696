/*
 * Builds the widget trees of the PIN dialog forms and sets their texts. Each setupUi calls Begin
 * for the outer vertical layout with a grid inside, fills grid rows with Row, adds a button row or
 * box below, then calls retranslateUi and connectSlotsByName. Every widget is created with the
 * dialog or the row widget as its parent, so Qt deletes them with the dialog. retranslateUi
 * dereferences the pointers that setupUi set, so it must only run after setupUi.
 */
#include "PinDialogForms.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace {

// Looks text up in the translation table under the given context, with no disambiguation; with no
// translator installed the source text comes back unchanged.
QString Tr(const char* context, const char* text) {
  return QCoreApplication::translate(context, text, nullptr);
}

// The object name is what connectSlotsByName and lookups by name match against.
QLineEdit* Field(QWidget* parent, const char* name) {
  QLineEdit* edit = new QLineEdit(parent);
  edit->setObjectName(QString::fromUtf8(name));
  return edit;
}

QLabel* Label(QWidget* parent, const char* name) {
  QLabel* label = new QLabel(parent);
  label->setObjectName(QString::fromUtf8(name));
  return label;
}

// One grid row: a label in column 0 and a PIN field in column 1.
void Row(QDialog* dialog, QGridLayout* grid, int row, QLabel*& label, const char* labelName, QLineEdit*& field,
         const char* fieldName) {
  // label and field are out-parameters, so the caller's form members are set once Row returns.
  label = Label(dialog, labelName);
  grid->addWidget(label, row, 0, 1, 1);
  field = Field(dialog, fieldName);
  grid->addWidget(field, row, 1, 1, 1);
}

void Begin(QDialog* dialog, const char* name, QVBoxLayout*& vertical, QGridLayout*& grid) {
  // A name already given by the caller is kept; only an unnamed dialog gets the default.
  if (dialog->objectName().isEmpty()) dialog->setObjectName(QString::fromUtf8(name));
  // Passing the dialog makes this the dialog's top-level layout.
  vertical = new QVBoxLayout(dialog);
  vertical->setObjectName(QString::fromUtf8("verticalLayout"));
  // Created without a parent; addLayout below adopts it into the vertical layout.
  grid = new QGridLayout();
  grid->setObjectName(QString::fromUtf8("gridLayout"));
  // The grid goes in first, so anything added to the vertical layout later sits below it.
  vertical->addLayout(grid);
}

}  // namespace

// Call after Begin, so the row lands under the grid in the same vertical layout.
void PinDialogButtonRow::setup(QWidget* dialog, QVBoxLayout* layout) {
  widget = new QWidget(dialog);
  widget->setObjectName(QString::fromUtf8("widget"));
  horizontalLayout = new QHBoxLayout(widget);
  horizontalLayout->setObjectName(QString::fromUtf8("horizontalLayout"));
  // Zero margins stop the row adding padding inside the layout margins the dialog already has.
  horizontalLayout->setContentsMargins(0, 0, 0, 0);
  // The expanding spacer takes the free width, which pushes both buttons to the right edge.
  horizontalSpacer = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
  horizontalLayout->addItem(horizontalSpacer);
  pushButtonOk = new QPushButton(widget);
  pushButtonOk->setObjectName(QString::fromUtf8("pushButtonOk"));
  pushButtonOk->setMinimumWidth(90);
  horizontalLayout->addWidget(pushButtonOk);
  pushButtonCancel = new QPushButton(widget);
  pushButtonCancel->setObjectName(QString::fromUtf8("pushButtonCancel"));
  pushButtonCancel->setMinimumWidth(90);
  horizontalLayout->addWidget(pushButtonCancel);
  layout->addWidget(widget);
}

// Uses the owning dialog's context, so the button texts translate together with that dialog's
// other strings.
void PinDialogButtonRow::retranslate(const char* context) {
  pushButtonOk->setText(Tr(context, "确 定"));
  pushButtonCancel->setText(Tr(context, "取 消"));
}

void Ui_VerifyPinDialog::setupUi(QDialog* VerifyPinDialog) {
  Begin(VerifyPinDialog, "VerifyPinDialog", verticalLayout, gridLayout);
  Row(VerifyPinDialog, gridLayout, 0, label, "label", passwordLineEdit, "passwordLineEdit");
  label->setWordWrap(true);
  // Disabled, flat and with transparent text, this button fills row 1, column 0 but shows nothing
  // and takes no clicks.
  pushButton = new QPushButton(VerifyPinDialog);
  pushButton->setObjectName(QString::fromUtf8("pushButton"));
  pushButton->setEnabled(false);
  pushButton->setStyleSheet(QString::fromUtf8("color:transparent;"));
  pushButton->setFlat(true);
  gridLayout->addWidget(pushButton, 1, 0, 1, 1);
  buttons.setup(VerifyPinDialog, verticalLayout);
  retranslateUi(VerifyPinDialog);
  QMetaObject::connectSlotsByName(VerifyPinDialog);
}

void Ui_VerifyPinDialog::retranslateUi(QDialog* VerifyPinDialog) {
  VerifyPinDialog->setWindowTitle(Tr("VerifyPinDialog", "校验密码"));
  label->setText(Tr("VerifyPinDialog", "请输入密码："));
  pushButton->setText(Tr("VerifyPinDialog", "space"));
  buttons.retranslate("VerifyPinDialog");
}

void Ui_ChangePinDialog::setupUi(QDialog* ChangePinDialog) {
  Begin(ChangePinDialog, "ChangePinDialog", verticalLayout, gridLayout);
  Row(ChangePinDialog, gridLayout, 0, label, "label", oldPasswordLineEdit, "oldPasswordLineEdit");
  Row(ChangePinDialog, gridLayout, 1, label_2, "label_2", newPasswordLineEdit, "newPasswordLineEdit");
  Row(ChangePinDialog, gridLayout, 2, label_3, "label_3", newPasswordConflineEdit, "newPasswordConflineEdit");
  // The hint spans both columns of row 3, below the three PIN rows.
  label_4 = Label(ChangePinDialog, "label_4");
  label_4->setWordWrap(true);
  gridLayout->addWidget(label_4, 3, 0, 1, 2);
  buttons.setup(ChangePinDialog, verticalLayout);
  // Tab moves from the old PIN to the new PIN, then to its confirmation.
  QWidget::setTabOrder(oldPasswordLineEdit, newPasswordLineEdit);
  QWidget::setTabOrder(newPasswordLineEdit, newPasswordConflineEdit);
  retranslateUi(ChangePinDialog);
  QMetaObject::connectSlotsByName(ChangePinDialog);
}

void Ui_ChangePinDialog::retranslateUi(QDialog* ChangePinDialog) {
  ChangePinDialog->setWindowTitle(Tr("ChangePinDialog", "修改密码"));
  label->setText(Tr("ChangePinDialog", "原始密码："));
  label_2->setText(Tr("ChangePinDialog", "新密码："));
  label_3->setText(Tr("ChangePinDialog", "确认密码："));
  label_4->setText(Tr("ChangePinDialog", "不要使用客户敏感信息作为密码，如生日、手机号等"));
  buttons.retranslate("ChangePinDialog");
}

void Ui_NewPinTwiceForm::setupUi(QDialog* dialog, const char* objectName, bool withButtonBox) {
  // Set before anything else, because retranslateUi reads it; only the pointer is stored, so
  // objectName must outlive the form.
  m_context = objectName;
  Begin(dialog, objectName, verticalLayout, gridLayout);
  Row(dialog, gridLayout, 0, label, "label", passwordLineEdit, "passwordLineEdit");
  Row(dialog, gridLayout, 1, label_2, "label_2", confirmPasswordLineEdit, "confirmPasswordLineEdit");
  // Either the standard box, wired straight to accept and reject here, or the custom row, which
  // the dialog wires itself.
  if (withButtonBox) {
    buttonBox = new QDialogButtonBox(dialog);
    buttonBox->setObjectName(QString::fromUtf8("buttonBox"));
    buttonBox->setOrientation(Qt::Horizontal);
    buttonBox->setStandardButtons(QDialogButtonBox::Cancel | QDialogButtonBox::Ok);
    verticalLayout->addWidget(buttonBox);
    QObject::connect(buttonBox, SIGNAL(accepted()), dialog, SLOT(accept()));
    QObject::connect(buttonBox, SIGNAL(rejected()), dialog, SLOT(reject()));
  } else {
    buttons.setup(dialog, verticalLayout);
  }
  retranslateUi(dialog);
  QMetaObject::connectSlotsByName(dialog);
}

void Ui_NewPinTwiceForm::retranslateUi(QDialog* dialog) {
  dialog->setWindowTitle(Tr(m_context, "Dialog"));
  label->setText(Tr(m_context, "输入密码："));
  label_2->setText(Tr(m_context, "再次确认："));
  // With the box, the custom row's buttons were never created and stay null, so retranslating them
  // would dereference null pointers.
  if (buttonBox == nullptr) buttons.retranslate(m_context);
}
