// The four PIN dialogs: forms, the checks after OK with their boxes and resets, and how the
// keyboard changes the dialogs' size and buttons.
#include <gtest/gtest.h>

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <functional>
#include <memory>

#include "CommonTool.h"
#include "PinDialogs.h"
#include "SoftKeyBoard.h"
#include "support/ModalDriver.h"

namespace {

// Returns nullptr when no child has that name, so callers that go on to use the field must first
// be sure it exists.
QLineEdit* Field(QWidget* dialog, const char* name) { return dialog->findChild<QLineEdit*>(name); }

// The whole text is compared, so any change to the weak-PIN message must be made here too.
const char kWeak[] =
    "输入的新密码不允许使用，Ruvo密码只能为数字或字母，请重新输入新密码。不可以使用的密码举例："
    "'12345678','88888888','abcdefgh','aaaaaaaa'等。";

TEST(PinDialogs, Forms) {
  struct {
    std::function<QDialog*()> make;
    const char* objectName;
    const char* title;
    std::vector<const char*> fields;
    std::vector<const char*> labels;
  } cases[] = {
      {[] { return new VerifyPinDialog(); }, "VerifyPinDialog", "校验密码", {"passwordLineEdit"}, {"请输入密码："}},
      {[] { return new ChangePinDialog(); }, "ChangePinDialog", "修改密码",
       {"oldPasswordLineEdit", "newPasswordLineEdit", "newPasswordConflineEdit"},
       {"原始密码：", "新密码：", "确认密码：", "不要使用客户敏感信息作为密码，如生日、手机号等"}},
      {[] { return new InitDeviceDialog(); }, "InitDeviceDialog", "初始化设备",
       {"passwordLineEdit", "confirmPasswordLineEdit"}, {"输入密码：", "再次确认："}},
      {[] { return new changeDefaultPinDialog(); }, "changeDefaultPinDialog", "修改默认密码",
       {"passwordLineEdit", "confirmPasswordLineEdit"}, {"输入密码：", "再次确认："}},
  };
  for (auto& c : cases) {
    // A fresh dialog is made for each row and the unique_ptr deletes it when the iteration ends.
    std::unique_ptr<QDialog> dialog(c.make());
    dialog->show();
    Activate(dialog.get());
    EXPECT_EQ(dialog->objectName(), c.objectName);
    EXPECT_EQ(dialog->windowTitle(), QString::fromUtf8(c.title));
    EXPECT_FALSE(dialog->windowFlags() & Qt::WindowCloseButtonHint) << c.objectName;
    EXPECT_TRUE(dialog->windowFlags() & Qt::WindowStaysOnTopHint);
    for (const char* name : c.fields) {
      QLineEdit* field = Field(dialog.get(), name);
      ASSERT_NE(field, nullptr) << name;
      EXPECT_EQ(field->echoMode(), QLineEdit::Password);
      // Each PIN field hides its input and is limited to eight characters.
      EXPECT_EQ(field->maxLength(), 8);
    }
    QStringList labels;
    for (QLabel* label : dialog->findChildren<QLabel*>()) labels << label->text();
    for (const char* text : c.labels) EXPECT_TRUE(labels.contains(QString::fromUtf8(text))) << text;
    QPushButton* ok = dialog->findChild<QPushButton*>("pushButtonOk");
    // The dialogs use one of two button layouts: a separate OK and Cancel pair, or a button box.
    // In both, OK starts out disabled while the fields are empty.
    if (ok != nullptr) {
      EXPECT_EQ(ok->text(), QString::fromUtf8("确 定"));
      EXPECT_EQ(dialog->findChild<QPushButton*>("pushButtonCancel")->text(), QString::fromUtf8("取 消"));
      EXPECT_TRUE(ok->isDefault());
      EXPECT_GE(ok->minimumWidth(), 90);
      EXPECT_FALSE(ok->isEnabled());
    } else {
      QDialogButtonBox* box = dialog->findChild<QDialogButtonBox*>("buttonBox");
      ASSERT_NE(box, nullptr);
      EXPECT_EQ(box->button(QDialogButtonBox::Ok)->text(), QString::fromUtf8("确 定"));
      EXPECT_EQ(box->button(QDialogButtonBox::Cancel)->text(), QString::fromUtf8("取 消"));
      EXPECT_FALSE(box->button(QDialogButtonBox::Ok)->isEnabled());
    }
  }
  // The first field has the focus in the verify and change dialogs.
  ChangePinDialog change;
  change.show();
  Activate(&change);
  EXPECT_TRUE(Field(&change, "oldPasswordLineEdit")->hasFocus());
}

// The checks after OK, in the runners' order: the first that fails shows its box and resets.
struct CheckCase {
  const char* what;
  std::function<QDialog*()> make;
  std::vector<const char*> fields;  // field names
  std::vector<const char*> values;  // their texts
  // Runs the dialog's checks in order; true when all pass.
  std::function<bool(QDialog*)> checks;
  // A null box means every check must pass and no message box may appear.
  const char* box;  // expected box text, null when every check passes
  QMessageBox::Icon icon;
  std::vector<const char*> after;  // field texts after the checks
  // This field is checked only when a box was expected and the fields were reset.
  const char* focus;               // field with the focus after a reset
};

// The && stops at the first check that fails, so only that check shows its box. For example, with
// old Abcd1234, new 12345678 and confirmation 87654321, the mismatch check fails and the weak rule
// never runs.
bool ChangeChecks(QDialog* d) {
  auto* c = static_cast<ChangePinDialog*>(d);
  return c->isTwoNewPasswordSame() && !c->isOldPasswordSameToNewPassword() && c->judgePasswordRule();
}

// The same order as ChangeChecks but without the old-PIN check, since these dialogs ask only for a
// PIN and its confirmation.
template <typename T>
bool TwiceChecks(QDialog* d) {
  auto* c = static_cast<T*>(d);
  return c->isTwoNewPasswordSame() && c->judgePasswordRule();
}

TEST(PinDialogs, ChecksAfterOk) {
  const std::vector<const char*> change = {"oldPasswordLineEdit", "newPasswordLineEdit", "newPasswordConflineEdit"};
  const std::vector<const char*> twice = {"passwordLineEdit", "confirmPasswordLineEdit"};
  auto makeChange = [] { return new ChangePinDialog(); };
  auto makeInit = [] { return new InitDeviceDialog(); };
  auto makeDefault = [] { return new changeDefaultPinDialog(); };
  // The rows show two kinds of reset. The change dialog keeps the old PIN and clears only the new
  // fields, with an information icon for a mismatch. The init and default dialogs clear both
  // fields and always use a critical icon. The row "a case variant of the old PIN passes" shows
  // that comparing old and new PINs is case-sensitive.
  const CheckCase cases[] = {
      {"change: new and confirmation differ", makeChange, change, {"Abcd1234", "Xy12Ab34", "Xy12Ab35"},
       ChangeChecks, "两次输入的密码不相同，请再次输入新密码", QMessageBox::Information,
       {"Abcd1234", "", ""}, "newPasswordLineEdit"},
      {"change: old typed again", makeChange, change, {"Xy12Ab34", "Xy12Ab34", "Xy12Ab34"}, ChangeChecks,
       "新、旧密码相同，请重新输入新密码", QMessageBox::Information, {"Xy12Ab34", "", ""},
       "newPasswordLineEdit"},
      {"change: weak new PIN", makeChange, change, {"Abcd1234", "12345678", "12345678"}, ChangeChecks, kWeak,
       QMessageBox::Critical, {"Abcd1234", "", ""}, "newPasswordLineEdit"},
      {"change: a case variant of the old PIN passes", makeChange, change,
       {"xY12aB34", "Xy12Ab34", "Xy12Ab34"}, ChangeChecks, nullptr, QMessageBox::NoIcon,
       {"xY12aB34", "Xy12Ab34", "Xy12Ab34"}, nullptr},
      {"change: mismatch reported before the weak rule", makeChange, change,
       {"Abcd1234", "12345678", "87654321"}, ChangeChecks, "两次输入的密码不相同，请再次输入新密码",
       QMessageBox::Information, {"Abcd1234", "", ""}, "newPasswordLineEdit"},
      {"init: mismatch", makeInit, twice, {"Xy12Ab34", "Xy12Ab35"}, TwiceChecks<InitDeviceDialog>,
       "两次输入的密码不相同，请重新输入密码", QMessageBox::Critical, {"", ""}, "passwordLineEdit"},
      {"init: two different weak entries show only the mismatch", makeInit, twice, {"11111111", "22222222"},
       TwiceChecks<InitDeviceDialog>, "两次输入的密码不相同，请重新输入密码", QMessageBox::Critical, {"", ""},
       "passwordLineEdit"},
      {"init: weak", makeInit, twice, {"abcdefgh", "abcdefgh"}, TwiceChecks<InitDeviceDialog>, kWeak,
       QMessageBox::Critical, {"", ""}, "passwordLineEdit"},
      {"init: good", makeInit, twice, {"Xy12Ab34", "Xy12Ab34"}, TwiceChecks<InitDeviceDialog>, nullptr,
       QMessageBox::NoIcon, {"Xy12Ab34", "Xy12Ab34"}, nullptr},
      {"default: mismatch", makeDefault, twice, {"Xy12Ab34", "Xy12Ab3X"}, TwiceChecks<changeDefaultPinDialog>,
       "两次输入的密码不相同，请重新输入密码", QMessageBox::Critical, {"", ""}, "passwordLineEdit"},
      {"default: weak", makeDefault, twice, {"hgfedcba", "hgfedcba"}, TwiceChecks<changeDefaultPinDialog>,
       kWeak, QMessageBox::Critical, {"", ""}, "passwordLineEdit"},
  };
  for (const CheckCase& c : cases) {
    std::unique_ptr<QDialog> dialog(c.make());
    dialog->show();
    Activate(dialog.get());
    // Texts are set directly, not typed, so only the checks are tested here and not the input
    // path.
    for (std::size_t i = 0; i < c.fields.size(); ++i) Field(dialog.get(), c.fields[i])->setText(c.values[i]);
    ModalDriver driver(c.box != nullptr ? 15000 : 2000);
    if (c.box != nullptr) {
      // The box must carry this exact text and icon. Clicking its button ends the modal box so
      // that the checks can return.
      driver.Then(c.box, BoxWithText(QString::fromUtf8(c.box), c.icon), [](QWidget* w) {
        EXPECT_EQ(w->windowTitle(), QString::fromUtf8("提示"));
        ClickBoxButton(w);
      });
    }
    // The checks run while the box is open, and the driver answers the box before the call
    // returns.
    EXPECT_EQ(c.checks(dialog.get()), c.box == nullptr) << c.what;
    driver.ExpectAllDone();
    // At most one box may appear, because the checks stop at the first failure.
    EXPECT_LE(driver.Seen().size(), 1u) << c.what;
    for (std::size_t i = 0; i < c.fields.size(); ++i) {
      EXPECT_EQ(Field(dialog.get(), c.fields[i])->text(), c.after[i]) << c.what << " " << c.fields[i];
    }
    if (c.focus != nullptr) {
      // Activating again makes sure the dialog's focus has settled after the reset before focus is
      // checked.
      Activate(dialog.get());
      EXPECT_TRUE(Field(dialog.get(), c.focus)->hasFocus()) << c.what;
      QPushButton* ok = dialog->findChild<QPushButton*>("pushButtonOk");
      // Dialogs that use a button box have no pushButtonOk, so OK is taken from the box.
      if (ok == nullptr) ok = dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok);
      // Since the reset empties a field, OK must be disabled again.
      EXPECT_FALSE(ok->isEnabled()) << c.what;
    }
  }
}

// Every PIN dialog holds all it shows, with the soft keyboard hidden and shown; the keyboard
// takes the place of the buttons, which come back when it is hidden again.
TEST(PinDialogs, KeyboardTakesTheButtonsPlaceAndEveryDialogHoldsItsContents) {
  struct {
    const char* what;
    std::function<QDialog*()> make;
  } dialogs[] = {
      {"verify", [] { return new VerifyPinDialog(); }},
      {"change", [] { return new ChangePinDialog(); }},
      {"initialise", [] { return new InitDeviceDialog(); }},
      {"set default", [] { return new changeDefaultPinDialog(); }},
  };
  for (const auto& d : dialogs) {
    SCOPED_TRACE(d.what);
    std::unique_ptr<QDialog> dialog(d.make());
    dialog->show();
    // The short wait lets the layout settle before widget positions are measured.
    QTest::qWait(20);
    // An empty list means that every widget shown lies inside the dialog.
    EXPECT_EQ(WidgetsOutside(dialog.get()), std::vector<std::string>{});
    QWidget* buttons = dialog->findChild<QDialogButtonBox*>("buttonBox");
    // With the separate-button layout, the buttons' parent widget is the part that the keyboard
    // hides.
    if (buttons == nullptr) buttons = dialog->findChild<QPushButton*>("pushButtonOk")->parentWidget();
    // Sizes are taken before the keyboard is shown, so they can be compared after it is shown and
    // after it is hidden.
    const int width = dialog->width();
    const int height = dialog->height();
    ClickButton(dialog.get(), "softKeyBoardSwitch");
    QTest::qWait(20);
    EXPECT_TRUE(dialog->findChild<SoftKeyBoard*>()->isVisible());
    EXPECT_TRUE(buttons->isHidden());
    EXPECT_GT(dialog->height(), height);
    EXPECT_EQ(WidgetsOutside(dialog.get()), std::vector<std::string>{});
    ClickButton(dialog.get(), "softKeyBoardSwitch");
    QTest::qWait(20);
    EXPECT_TRUE(buttons->isVisible());
    // After the keyboard is hidden the width may stay larger, but it must not shrink below the
    // first size.
    EXPECT_GE(dialog->width(), width);
    EXPECT_EQ(WidgetsOutside(dialog.get()), std::vector<std::string>{});
  }
}

// A PIN to verify takes any eight printable characters; the keyboard's OK key then ends the run.
TEST(PinDialogs, VerifyTakesSpacesAndPunctuation) {
  VerifyPinDialog verify;
  ModalDriver driver;
  driver.Then("verify", IsA<VerifyPinDialog>(), [](QWidget* w) {
    // The eight characters include a space, punctuation and a double quote, and eight is exactly
    // the field's maximum length.
    TypeOnKeyboard(w, "passwordLineEdit", "a b!C#~\"");
    ClickButton(w, "toolButton_ok");
  });
  EXPECT_EQ(verify.doModalAndExec(), QDialog::Accepted);
  driver.ExpectAllDone();
  EXPECT_EQ(verify.getPassword(), "a b!C#~\"");
}

TEST(PinDialogs, RunsEndThroughKeysAndButtons) {
  struct {
    const char* what;
    std::function<void(QWidget*)> act;
    int result;
  } cases[] = {
      {"cancel button", [](QWidget* w) { ClickButton(w, "pushButtonCancel"); }, QDialog::Rejected},
      {"escape", [](QWidget* w) { PressKey(w, Qt::Key_Escape); }, QDialog::Rejected},
      {"keyboard exit",
       [](QWidget* w) {
         // The keyboard must be shown before its exit key can be clicked.
         ClickButton(w, "softKeyBoardSwitch");
         ClickButton(w, "toolButton_exit");
       },
       QDialog::Rejected},
      {"OK button",
       [](QWidget* w) {
         TypeInto(w, "passwordLineEdit", "Xy12Ab34");
         ClickButton(w, "pushButtonOk");
       },
       QDialog::Accepted},
      {"enter on the default button",
       [](QWidget* w) {
         TypeInto(w, "passwordLineEdit", "Xy12Ab34");
         // Return triggers OK because OK is the default button, as the Forms test checks.
         PressKey(w, Qt::Key_Return);
       },
       QDialog::Accepted},
  };
  // Each row gets a new dialog and driver, so no result or expected step carries over to the next
  // row.
  for (const auto& c : cases) {
    VerifyPinDialog verify;
    ModalDriver driver;
    driver.Then(c.what, IsA<VerifyPinDialog>(), c.act);
    EXPECT_EQ(verify.doModalAndExec(), c.result) << c.what;
    driver.ExpectAllDone();
  }
}

}  // namespace
