// CommonTool: the PIN fields' input and length rules, the weak-PIN rule, the event filter, the
// soft keyboard's attachment and toggle, the message boxes, and registrations of nested dialogs.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "CommonTool.h"
#include "PinDialogs.h"
#include "SoftKeyBoard.h"
#include "support/ModalDriver.h"

namespace {

// Every filter, weak-PIN and message-box check below goes through this one shared instance, got
// from getInstacne.
CommonTool* Tool() { return CommonTool::getInstacne(); }

// Finds a line edit by its object name; a name the dialog lacks gives null, so tests only pass
// names their dialog carries.
QLineEdit* Field(QWidget* dialog, const char* name) { return dialog->findChild<QLineEdit*>(name); }
QPushButton* Ok(QWidget* dialog) { return dialog->findChild<QPushButton*>("pushButtonOk"); }
// The soft keyboard's OK key; the length tests expect it to be on or off together with the
// dialog's own OK button.
QToolButton* KeyboardOk(QWidget* dialog) { return dialog->findChild<QToolButton*>("toolButton_ok"); }

// The exact text the weak-PIN box must show; BoxWithText matches it together with the Critical
// icon.
const char kWeakText[] =
    "输入的新密码不允许使用，Ruvo密码只能为数字或字母，请重新输入新密码。不可以使用的密码举例："
    "'12345678','88888888','abcdefgh','aaaaaaaa'等。";

TEST(CommonTool, WeakPinRule) {
  // Each PIN with the verdict isWeakPassword must give: straight runs up or down, one repeated
  // character, a space, punctuation and a lone character are weak; runs that wrap past 9, mixed
  // case and the empty string are not.
  struct {
    const char* pin;
    bool weak;
  } cases[] = {
      {"12345678", true},  {"87654321", true},  {"88888888", true},  {"abcdefgh", true},
      {"hgfedcba", true},  {"ABCDEFGH", true},  {"abc 1234", true},  {"abc!1234", true},
      {"a", true},         {"12345679", false}, {"abcDefgh", false}, {"90123456", false},
      {"a1b2c3d4", false}, {"", false},         {"89012345", false}, {"Zabcdefg", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CommonTool::isWeakPassword(QByteArray(c.pin)), c.weak) << c.pin;
  }
}

// Each test gets a fresh ChangePinDialog, shown and activated before the test runs and deleted
// after it.
class ToolDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    dialog = new ChangePinDialog();
    dialog->show();
    Activate(dialog);
  }
  void TearDown() override { delete dialog; }
  // Fills the old, new and confirmation fields with setText, in that order, without typing key by
  // key.
  void Set(const char* old, const char* fresh, const char* confirm) {
    Field(dialog, "oldPasswordLineEdit")->setText(old);
    Field(dialog, "newPasswordLineEdit")->setText(fresh);
    Field(dialog, "newPasswordConflineEdit")->setText(confirm);
  }
  ChangePinDialog* dialog = nullptr;
};

// With the confirmation at seven characters both OK controls stay off; the typed "4" makes eight
// and turns both on, and one Backspace turns both off again.
TEST_F(ToolDialog, LengthRuleDrivesBothOkControls) {
  EXPECT_FALSE(Ok(dialog)->isEnabled());
  EXPECT_FALSE(KeyboardOk(dialog)->isEnabled());
  Set("Abcd1234", "Xy12Ab34", "Xy12Ab3");
  EXPECT_FALSE(Ok(dialog)->isEnabled());
  EXPECT_FALSE(KeyboardOk(dialog)->isEnabled());
  TypeInto(dialog, "newPasswordConflineEdit", "4");
  EXPECT_TRUE(Ok(dialog)->isEnabled());
  EXPECT_TRUE(KeyboardOk(dialog)->isEnabled());
  QTest::keyClick(Field(dialog, "newPasswordConflineEdit"), Qt::Key_Backspace);
  EXPECT_FALSE(Ok(dialog)->isEnabled());
  EXPECT_FALSE(KeyboardOk(dialog)->isEnabled());
}

TEST_F(ToolDialog, FieldsTakeEightPrintableCharacters) {
  QLineEdit* field = Field(dialog, "oldPasswordLineEdit");
  EXPECT_EQ(field->echoMode(), QLineEdit::Password);
  EXPECT_GE(field->minimumWidth(), 300);
  EXPECT_EQ(field->contextMenuPolicy(), Qt::NoContextMenu);
  // Nine characters typed, so the eight-character cap keeps "a b~!9Z^" and drops the trailing X;
  // space and punctuation count as allowed characters.
  TypeInto(dialog, "oldPasswordLineEdit", "a b~!9Z^X");  // nine characters
  EXPECT_EQ(field->text(), "a b~!9Z^");
  field->clear();
  // A CJK character and a tab are refused whether inserted directly or sent as key events, as is
  // an accented letter, so the field ends empty.
  field->insert(QString::fromUtf8("中"));
  field->insert("\t");
  for (const char* typed : {"é", "\t", "中"}) {  // typed as key events carrying the text
    QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString::fromUtf8(typed));
    QApplication::sendEvent(field, &press);
  }
  EXPECT_EQ(field->text(), "");
}

TEST_F(ToolDialog, ClipboardKeysAreSwallowed) {
  QLineEdit* field = Field(dialog, "newPasswordLineEdit");
  struct {
    QKeySequence::StandardKey key;
    bool swallowed;
  } cases[] = {{QKeySequence::Paste, true}, {QKeySequence::Cut, true}, {QKeySequence::Copy, false}};
  for (const auto& c : cases) {
    const QKeySequence seq(c.key);
    // QKeyEvent takes the key and the modifiers apart, so the sequence's first binding is split;
    // for Paste bound to Ctrl+V this gives Qt::Key_V with ControlModifier.
    QKeyEvent event(QEvent::KeyPress, seq[0] & ~Qt::KeyboardModifierMask,
                    Qt::KeyboardModifiers(seq[0] & Qt::KeyboardModifierMask));
    // A true result means the filter swallowed the event: Paste and Cut are swallowed, Copy is let
    // through.
    EXPECT_EQ(Tool()->eventFilter(field, &event), c.swallowed) << seq.toString().toStdString();
  }
  QKeyEvent shiftInsert(QEvent::KeyPress, Qt::Key_Insert, Qt::ShiftModifier);
  EXPECT_TRUE(Tool()->eventFilter(field, &shiftInsert));
  // With real text on the clipboard, Ctrl+V and Shift+Insert sent to the focused field still leave
  // it empty.
  QApplication::clipboard()->setText("abcd1234");
  Activate(dialog);
  field->setFocus();
  QTest::keyClick(field, Qt::Key_V, Qt::ControlModifier);
  QTest::keyClick(field, Qt::Key_Insert, Qt::ShiftModifier);
  EXPECT_EQ(field->text(), "");
}

// Each toggle click swaps the button row for the keyboard, or back, and reshuffles the letter
// keys; two rounds show the swap repeats.
TEST_F(ToolDialog, KeyboardToggleFollowsTheHeightRuleAndReshuffles) {
  SoftKeyBoard* keyboard = dialog->findChild<SoftKeyBoard*>();
  ASSERT_NE(keyboard, nullptr);
  QWidget* row = Ok(dialog)->parentWidget();
  QToolButton* toggle = dialog->findChild<QToolButton*>("softKeyBoardSwitch");
  ASSERT_NE(toggle, nullptr);
  EXPECT_TRUE(keyboard->isHidden());
  auto letters = [&] {
    QString s;
    // Joins the 26 letter keys' texts in key order; a different string after a toggle means the
    // letters were reshuffled.
    for (int k = 1; k <= 26; ++k) s += dialog->findChild<QToolButton*>(QString("toolButton_letter_%1").arg(k))->text();
    return s;
  };
  for (int round = 0; round < 2; ++round) {
    const int d = dialog->height(), k = keyboard->height(), r = row->height();
    const QString before = letters();
    QTest::mouseClick(toggle, Qt::LeftButton);
    // The dialog grows by the keyboard's height minus the row's: a 200-high dialog with a 250
    // keyboard and a 40 row becomes 410. Equal minimum and maximum heights fix it there.
    EXPECT_EQ(dialog->height(), d + k - r);
    EXPECT_EQ(dialog->minimumHeight(), dialog->maximumHeight());
    EXPECT_TRUE(keyboard->isVisible());
    EXPECT_TRUE(row->isHidden());
    EXPECT_NE(letters(), before);
    const int d2 = dialog->height(), k2 = keyboard->height(), r2 = row->height();
    const QString shown = letters();
    QTest::mouseClick(toggle, Qt::LeftButton);
    EXPECT_EQ(dialog->height(), d2 - k2 + r2);
    EXPECT_TRUE(keyboard->isHidden());
    EXPECT_TRUE(row->isVisible());
    EXPECT_NE(letters(), shown);
  }
}

// Keyboard keys type into the named field, even quote and angle brackets, and leave the other
// field alone; backspace drops the last character and clear empties the field.
TEST_F(ToolDialog, KeyboardKeysEditTheFocusedField) {
  TypeOnKeyboard(dialog, "newPasswordLineEdit", "Ab 1&\"<>");
  EXPECT_EQ(Field(dialog, "newPasswordLineEdit")->text(), "Ab 1&\"<>");
  EXPECT_EQ(Field(dialog, "oldPasswordLineEdit")->text(), "");
  ClickButton(dialog, "toolButton_backspace");
  EXPECT_EQ(Field(dialog, "newPasswordLineEdit")->text(), "Ab 1&\"<");
  ClickButton(dialog, "toolButton_clear");
  EXPECT_EQ(Field(dialog, "newPasswordLineEdit")->text(), "");
}

// Enter accepts through the keyboard only while the keyboard is shown and its OK key enabled.
TEST_F(ToolDialog, EnterAcceptsOnlyWithTheKeyboardOkEnabled) {
  int accepted = 0;
  QObject::connect(dialog, &QDialog::accepted, [&] { ++accepted; });
  // Neither Return here nor the one after showing the keyboard with empty fields accepts; Enter
  // accepts once all three fields hold valid eight-character PINs.
  PressKey(dialog, Qt::Key_Return);  // keyboard hidden, default button disabled
  EXPECT_EQ(accepted, 0);
  TypeOnKeyboard(dialog, "oldPasswordLineEdit", "");  // shows the keyboard
  PressKey(dialog, Qt::Key_Return);
  EXPECT_EQ(accepted, 0);
  Set("Abcd1234", "Xy12Ab34", "Xy12Ab34");
  dialog->show();
  PressKey(dialog, Qt::Key_Enter);
  EXPECT_EQ(accepted, 1);
}

// A PIN dialog opened and closed inside another leaves the outer one registered and working.
TEST(CommonTool, NestedDialogLeavesTheOuterWorking) {
  // Showing a PIN dialog makes it currentDialog; the inner one is current while it lives, and once
  // it is destroyed the outer one is current again.
  VerifyPinDialog outer;
  outer.show();
  EXPECT_EQ(Tool()->currentDialog(), &outer);
  {
    InitDeviceDialog inner;
    inner.show();
    EXPECT_EQ(Tool()->currentDialog(), &inner);
    TypeInto(&inner, "passwordLineEdit", "Xy12Ab34");
  }
  EXPECT_EQ(Tool()->currentDialog(), &outer);
  // Seven digits keep OK off; the eighth turns on both OK controls, and the exit key rejects the
  // dialog exactly once.
  TypeOnKeyboard(&outer, "passwordLineEdit", "1234567");
  EXPECT_FALSE(Ok(&outer)->isEnabled());
  TypeOnKeyboard(&outer, "passwordLineEdit", "8");
  EXPECT_EQ(Field(&outer, "passwordLineEdit")->text(), "12345678");
  EXPECT_TRUE(Ok(&outer)->isEnabled());
  EXPECT_TRUE(KeyboardOk(&outer)->isEnabled());
  int rejected = 0;
  QObject::connect(&outer, &QDialog::rejected, [&] { ++rejected; });
  ClickButton(&outer, "toolButton_exit");
  EXPECT_EQ(rejected, 1);
}

TEST(CommonTool, MessageBoxes) {
  // Each code with the information box it must bring, titled "提示" and clicked away, or null for
  // none; the call returns the code it was given in every case.
  struct {
    std::uint32_t code;
    const char* box;  // null: no box
  } cases[] = {
      {0xE0110011, "您的密码输入有误，还有1次机会，请核对后重新输入。"},
      {0xE011001E, "您的密码输入有误，还有14次机会，请核对后重新输入。"},
      {0xE0110010, "您的密码已输入超过六次，现已冻结，请到银行重置后使用。"},
      {0xE011000F, nullptr},
      {0xE011001F, nullptr},
      {0, nullptr},
  };
  for (const auto& c : cases) {
    // A shorter bound when no box is expected, 2000 against 15000, so the cases with no box do not
    // wait long.
    ModalDriver driver(c.box != nullptr ? 15000 : 2000);
    if (c.box != nullptr) {
      driver.Then(c.box, BoxWithText(QString::fromUtf8(c.box), QMessageBox::Information), [](QWidget* w) {
        EXPECT_EQ(w->windowTitle(), QString::fromUtf8("提示"));
        ClickBoxButton(w);
      });
    }
    EXPECT_EQ(Tool()->showRetryPasswordAndIsLockKeyDlg(c.code), c.code);
    driver.ExpectAllDone();
  }
}

// Two new-PIN fields holding a refused PIN show the box once.
TEST_F(ToolDialog, WeakPinBoxShownOnce) {
  // Both new-PIN fields hold the same refused PIN, yet the box appears once; a true result means
  // the rule refused the PINs.
  Set("Abcd1234", "11111111", "11111111");
  ModalDriver driver;
  driver.Then("weak box", BoxWithText(QString::fromUtf8(kWeakText), QMessageBox::Critical), ClickBoxButton);
  EXPECT_TRUE(Tool()->judgePasswordNotMatchRule());
  driver.ExpectAllDone();
  EXPECT_EQ(driver.Seen().size(), 1u);
  Set("11111111", "Xy12Ab34", "Xy12Ab34");  // the old PIN is never judged
  EXPECT_FALSE(Tool()->judgePasswordNotMatchRule());
}

}  // namespace
