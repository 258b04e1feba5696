// The soft keyboard's form: the grid layout and its 74 keys, by object name, place and text.
// A plain holder of pointers; the keys are children of the keyboard widget.
#ifndef UI_SOFTKEYBOARD_H
#define UI_SOFTKEYBOARD_H

#include <QGridLayout>
#include <QToolButton>
#include <QWidget>

// Owns nothing: setupUi parents the layout and every button to the widget it is given, and until
// it runs all fields are uninitialised.
class Ui_SoftKeyBoard {
 public:
  // Zero spacing and margins, set in setupUi.
  QGridLayout* gridLayout;
  // Row 0.
  QToolButton *toolButton_1, *toolButton_2, *toolButton_3, *toolButton_4, *toolButton_6,
      *toolButton_7, *toolButton_8, *toolButton_symbol_4, *toolButton_10, *toolButton_11,
      *toolButton_12, *toolButton_13, *toolButton_14, *toolButton_15, *toolButton_backspace;
  // Row 1.
  QToolButton *toolButton_5, *toolButton_num_1, *toolButton_num_2, *toolButton_num_3,
      *toolButton_num_4, *toolButton_num_5, *toolButton_num_6, *toolButton_num_7,
      *toolButton_num_8, *toolButton_num_9, *toolButton_num_0, *toolButton_27, *toolButton_28,
      *toolButton_29, *toolButton_clear;
  // Row 2.
  QToolButton *toolButton_letter_1, *toolButton_letter_2, *toolButton_letter_3,
      *toolButton_letter_4, *toolButton_letter_5, *toolButton_letter_26, *toolButton_letter_6,
      *toolButton_letter_7, *toolButton_letter_8, *toolButton_letter_9, *toolButton_41,
      *toolButton_42, *toolButton_43, *toolButton_44, *toolButton_caps;
  // Row 4.
  QToolButton *toolButton_letter_10, *toolButton_letter_11, *toolButton_letter_12,
      *toolButton_letter_13, *toolButton_letter_14, *toolButton_letter_15, *toolButton_letter_16,
      *toolButton_letter_17, *toolButton_letter_18, *toolButton_55, *toolButton_56,
      *toolButton_57, *toolButton_symbol_3, *toolButton_ok;
  // Row 5.
  QToolButton *toolButton_letter_19, *toolButton_letter_20, *toolButton_letter_21,
      *toolButton_letter_22, *toolButton_letter_23, *toolButton_letter_24, *toolButton_letter_25,
      *toolButton_67, *toolButton_68, *toolButton_69, *toolButton_symbol_2, *toolButton_symbol_1,
      *toolButton_72, *toolButton_space, *toolButton_exit;

  // Fills every field below from kKeys.
  void setupUi(QWidget* SoftKeyBoard);
  // Overwrites every key's text with the table's, including texts the keyboard set afterwards.
  void retranslateUi(QWidget* SoftKeyBoard);

 private:
  // One key of the form; kKeys lists all 74, one per button field, and setupUi and retranslateUi
  // both walk it in order.
  struct Key {
    // The field that receives the built button, assigned through this->*member.
    QToolButton* Ui_SoftKeyBoard::*member;
    const char* name;
    const char* text;
    // Grid row and column; row 3 and column 4 are never used.
    int row;
    int column;
    int columnSpan;
    bool sizePolicyInForm;  // given Expanding/Fixed by the form itself
  };
  static const Key kKeys[74];
};

namespace Ui {
// Adds nothing; the keyboard uses Ui_SoftKeyBoard directly.
class SoftKeyBoard : public Ui_SoftKeyBoard {};
}  // namespace Ui

#endif
