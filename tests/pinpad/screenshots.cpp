// Renders the PIN pad's windows to PNG files for people to look at (nothing compares pixels):
//   pinpad_screenshots OUTPUT_DIR
// The four PIN dialogs with the soft keyboard hidden and shown, the confirmation and wait
// dialogs, the signature-information dialog with a sample transaction, and the wrong-PIN,
// locked and weak-PIN boxes. Every window is checked whole: each widget shown in it lies
// inside it, so that the user can see and reach every field and key.
#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>

#include "CheckSignaInfoDialog.h"
#include "CommonTool.h"
#include "ConfirmGui.h"
#include "PinDialogs.h"
#include "PinpadSignInfo.h"
#include "WaitLongTimeOperateWidget.h"
#include "support/ModalDriver.h"

namespace {

QString g_dir;
int g_failures = 0;

// Fails for every widget shown in the window that does not lie wholly inside it.
void ExpectWhole(QWidget* window, const QString& name) {
  const std::vector<std::string> outside = WidgetsOutside(window);
  for (const std::string& w : outside) ADD_FAILURE() << qPrintable(name) << ": " << w;
  if (!outside.empty()) std::fprintf(stderr, "%s: %zu widgets outside the window\n", qPrintable(name), outside.size());
}

void Save(QWidget* widget, const QString& name) {
  widget->show();
  QTest::qWait(50);
  ExpectWhole(widget, name);
  const QString path = g_dir + "/" + name + ".png";
  if (!widget->grab().save(path)) {
    std::fprintf(stderr, "could not write %s\n", qPrintable(path));
    ++g_failures;
    return;
  }
  std::printf("%s\n", qPrintable(path));
}

void PinDialog(QDialog* dialog, const QString& name, const char* field) {
  std::unique_ptr<QDialog> owner(dialog);
  Save(dialog, name);
  TypeOnKeyboard(dialog, field, "Ab3");  // shows the keyboard and types a little
  Save(dialog, name + "-keyboard");
}

void Box(const QString& name, const std::function<void()> show) {
  ModalDriver driver;
  driver.Then(name.toStdString(), AnyBox(), [name](QWidget* box) {
    Save(box, name);
    ClickBoxButton(box);
  });
  show();
}

bool NeverEnds() { return false; }

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  g_dir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::currentPath();
  QDir().mkpath(g_dir);

  PinDialog(new VerifyPinDialog(), "verify-pin", "passwordLineEdit");
  PinDialog(new ChangePinDialog(), "change-pin", "newPasswordLineEdit");
  PinDialog(new InitDeviceDialog(), "init-device", "passwordLineEdit");
  PinDialog(new changeDefaultPinDialog(), "change-default-pin", "passwordLineEdit");

  {
    ConfirmGui confirm;
    QTest::qWait(700);  // a few frames into the animation
    Save(&confirm, "confirm");
  }
  {
    WaitLongTimeOperateWidget wait;
    wait.InidParam(reinterpret_cast<void*>(&NeverEnds), 301);
    Save(&wait, "wait");
  }
  {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Transaction>"
        "<Field DisplayOnScreen=\"true\" name=\"付款账号\" value=\"6222 0210 0104 5678\"/>"
        "<Field DisplayOnScreen=\"true\" name=\"收款人\" value=\"张三 &amp; 李四贸易有限公司\"/>"
        "<Field DisplayOnScreen=\"TRUE\" name=\"收款账号\" value=\"6217 8800 0000 1234\"/>"
        "<Field DisplayOnScreen=\"true\" name=\"金额\" value=\"12,345.67 元\"/>"
        "<Field DisplayOnScreen=\"true\" name=\"附言\" value=\"货款 &lt;第二期&gt;\"/>"
        "<Field DisplayOnScreen=\"false\" name=\"流水号\" value=\"20240101000123\"/>"
        "</Transaction>";
    std::string emphasis = "收款人：\n金额:";
    char warning[] = "请核对收款人与金额，确认无误后按下 Key 上的 \"OK\" 键。";
    _S_VKMQ_PINPADDATA record{};
    record.pszWarning = warning;
    record.dwXmlLength = static_cast<std::uint32_t>(xml.size());
    record.pbXml = reinterpret_cast<unsigned char*>(&xml[0]);
    record.nEmphasisLength = static_cast<std::int32_t>(emphasis.size());
    record.pszEmphasis = &emphasis[0];
    CheckSignaInfoDialog info;
    info.inidParam(0, nullptr, false, 0, PINPAD_POLL_AGAIN, &record);
    Save(&info, "signature-information");
  }
  CommonTool* tool = CommonTool::getInstacne();
  Box("box-wrong-pin", [tool] { tool->showPasswordRetryDialog(0xE0110013); });
  Box("box-locked", [tool] { tool->showLockKeyDialog(0xE0110010); });
  Box("box-weak-pin", [tool] {
    ChangePinDialog change;
    change.findChild<QLineEdit*>("newPasswordLineEdit")->setText("12345678");
    tool->judgePasswordNotMatchRule();
  });
  return g_failures == 0 && !::testing::Test::HasFailure() ? 0 : 1;
}
