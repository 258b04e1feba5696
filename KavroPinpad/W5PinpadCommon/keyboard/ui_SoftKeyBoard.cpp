// The soft keyboard's form, one table row per key.
#include "ui_SoftKeyBoard.h"

#include <QCoreApplication>
#include <QMetaObject>

// The member name is stringized into the object name, so each key's object name equals its field
// name; the key spans one column and gets no size policy from the form.
#define KEY(member, text, row, column) \
  { &Ui_SoftKeyBoard::member, #member, text, row, column, 1, false }
// Like KEY but with a chosen column span and an Expanding/Fixed policy set by the form; only
// toolButton_ok spans two columns, 14 and 15 of row 4.
#define KEY_SIZED(member, text, row, column, span) \
  { &Ui_SoftKeyBoard::member, #member, text, row, column, span, true }

// Rows 0, 1, 2, 4 and 5, columns 0 to 3 and 5 to 15; row 3 and column 4 stay empty. The letter
// keys keep QWERTY places; the letter each shows is set by its number (key 26 sits between 5
// and 6), and the digit key k shows digit k of the shuffled list.
const Ui_SoftKeyBoard::Key Ui_SoftKeyBoard::kKeys[74] = {
    KEY(toolButton_1, "~", 0, 0), KEY(toolButton_2, "!", 0, 1), KEY(toolButton_3, "@", 0, 2),
    KEY(toolButton_4, "#", 0, 3), KEY(toolButton_6, "$", 0, 5), KEY(toolButton_7, "%", 0, 6),
    KEY(toolButton_8, "^", 0, 7), KEY(toolButton_symbol_4, "&&", 0, 8),
    KEY(toolButton_10, "*", 0, 9), KEY(toolButton_11, "(", 0, 10), KEY(toolButton_12, ")", 0, 11),
    KEY(toolButton_13, "_", 0, 12), KEY(toolButton_14, "+", 0, 13),
    KEY_SIZED(toolButton_15, "|", 0, 14, 1), KEY_SIZED(toolButton_backspace, "退格", 0, 15, 1),

    KEY(toolButton_5, "`", 1, 0), KEY(toolButton_num_1, "1", 1, 1),
    KEY_SIZED(toolButton_num_2, "2", 1, 2, 1), KEY(toolButton_num_3, "3", 1, 3),
    KEY(toolButton_num_4, "4", 1, 5), KEY(toolButton_num_5, "5", 1, 6),
    KEY(toolButton_num_6, "6", 1, 7), KEY(toolButton_num_7, "7", 1, 8),
    KEY(toolButton_num_8, "8", 1, 9), KEY(toolButton_num_9, "9", 1, 10),
    KEY(toolButton_num_0, "0", 1, 11), KEY(toolButton_27, "-", 1, 12),
    KEY(toolButton_28, "=", 1, 13), KEY_SIZED(toolButton_29, "\\", 1, 14, 1),
    KEY_SIZED(toolButton_clear, "清除", 1, 15, 1),

    KEY_SIZED(toolButton_letter_1, "Q", 2, 0, 1), KEY(toolButton_letter_2, "W", 2, 1),
    KEY(toolButton_letter_3, "E", 2, 2), KEY(toolButton_letter_4, "R", 2, 3),
    KEY(toolButton_letter_5, "T", 2, 5), KEY(toolButton_letter_26, "Y", 2, 6),
    KEY(toolButton_letter_6, "U", 2, 7), KEY(toolButton_letter_7, "I", 2, 8),
    KEY(toolButton_letter_8, "O", 2, 9), KEY(toolButton_letter_9, "P", 2, 10),
    KEY(toolButton_41, "[", 2, 11), KEY(toolButton_42, "]", 2, 12), KEY(toolButton_43, "{", 2, 13),
    KEY_SIZED(toolButton_44, "}", 2, 14, 1), KEY_SIZED(toolButton_caps, "大写", 2, 15, 1),

    KEY(toolButton_letter_10, "A", 4, 0), KEY(toolButton_letter_11, "S", 4, 1),
    KEY(toolButton_letter_12, "D", 4, 2), KEY(toolButton_letter_13, "F", 4, 3),
    KEY(toolButton_letter_14, "G", 4, 5), KEY(toolButton_letter_15, "H", 4, 6),
    KEY(toolButton_letter_16, "J", 4, 7), KEY(toolButton_letter_17, "K", 4, 8),
    KEY(toolButton_letter_18, "L", 4, 9), KEY(toolButton_55, ";", 4, 10),
    KEY(toolButton_56, "'", 4, 11), KEY(toolButton_57, ":", 4, 12),
    KEY(toolButton_symbol_3, "\"", 4, 13), KEY_SIZED(toolButton_ok, "确认", 4, 14, 2),

    KEY(toolButton_letter_19, "Z", 5, 0), KEY(toolButton_letter_20, "X", 5, 1),
    KEY(toolButton_letter_21, "C", 5, 2), KEY(toolButton_letter_22, "V", 5, 3),
    KEY(toolButton_letter_23, "B", 5, 5), KEY(toolButton_letter_24, "N", 5, 6),
    KEY(toolButton_letter_25, "M", 5, 7), KEY(toolButton_67, ",", 5, 8),
    KEY(toolButton_68, ".", 5, 9), KEY(toolButton_69, "/", 5, 10),
    KEY(toolButton_symbol_2, "<", 5, 11), KEY(toolButton_symbol_1, ">", 5, 12),
    KEY(toolButton_72, "?", 5, 13), KEY_SIZED(toolButton_space, "空格", 5, 14, 1),
    KEY_SIZED(toolButton_exit, "退出", 5, 15, 1),
};

#undef KEY
#undef KEY_SIZED

// Builds the gapless, borderless grid and one button per table entry in table order, storing each
// through its member pointer; the fields are set only here, so this must run before retranslateUi
// or any use of them.
void Ui_SoftKeyBoard::setupUi(QWidget* SoftKeyBoard) {
  if (SoftKeyBoard->objectName().isEmpty()) {
    SoftKeyBoard->setObjectName(QString::fromUtf8("SoftKeyBoard"));
  }
  // Only a starting size: with the SetMinimumSize constraint below, the layout keeps the widget at
  // least as large as its keys' minimum.
  SoftKeyBoard->resize(512, 175);
  gridLayout = new QGridLayout(SoftKeyBoard);
  gridLayout->setSpacing(0);
  gridLayout->setObjectName(QString::fromUtf8("gridLayout"));
  gridLayout->setSizeConstraint(QLayout::SetMinimumSize);
  gridLayout->setContentsMargins(0, 0, 0, 0);
  for (const Key& key : kKeys) {
    QToolButton* button = new QToolButton(SoftKeyBoard);
    button->setObjectName(QString::fromUtf8(key.name));
    if (key.sizePolicyInForm) {
      QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Fixed);
      // Keeps the button's own height-for-width flag, so only the two stretch directions change.
      policy.setHeightForWidth(button->sizePolicy().hasHeightForWidth());
      button->setSizePolicy(policy);
    }
    // One row high; columnSpan is 1 for every key except OK.
    gridLayout->addWidget(button, key.row, key.column, 1, key.columnSpan);
    this->*key.member = button;
  }
  // Texts come from translate, which returns key.text itself when no installed translator has an
  // entry for it.
  retranslateUi(SoftKeyBoard);
  // The keyboard's slot is not named on_<object>_<signal>, so its key clicks are wired by
  // SoftKeyBoard::setToolButtonClickedSLot instead.
  QMetaObject::connectSlotsByName(SoftKeyBoard);
}

// Resets the window title and the text of all 74 keys from the table, so a call after the keyboard
// has written its shuffled letters and digits puts the form's QWERTY letters and ordered digits
// back.
void Ui_SoftKeyBoard::retranslateUi(QWidget* SoftKeyBoard) {
  SoftKeyBoard->setWindowTitle(QCoreApplication::translate("SoftKeyBoard", "Form", nullptr));
  for (const Key& key : kKeys) {
    (this->*key.member)->setText(QCoreApplication::translate("SoftKeyBoard", key.text, nullptr));
  }
}
