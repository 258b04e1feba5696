/*
 * Implements the modal driver and its helpers. Two Qt timers run while the code under test spins
 * its modal loop: a 10 ms poll hands the active modal widget to the front queued step when that
 * step's match accepts it, and a single-shot watchdog, restarted at each step, fails the test and
 * then keeps closing modal windows. Matches pick windows by type, class name or message-box text.
 * Actions click, type or close through QTest, so the dialogs receive real events. Helpers find
 * widgets by object name and report a missing one as a gtest assertion failure.
 */
#include "ModalDriver.h"

#include "test_time.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

// The watchdog time is scaled by rnbtest::ScaledMs. Both timers start here and fire only inside a
// running event loop, so the driver must exist before the code that opens the modal loop is
// called.
ModalDriver::ModalDriver(int watchdogMs) : m_watchdogMs(rnbtest::ScaledMs(watchdogMs)) {
  m_poll.setInterval(10);
  QObject::connect(&m_poll, &QTimer::timeout, [this] { Poll(); });
  m_poll.start();
  m_watchdog.setSingleShot(true);
  QObject::connect(&m_watchdog, &QTimer::timeout, [this] { Watchdog(); });
  m_watchdog.start(m_watchdogMs);
}

ModalDriver::~ModalDriver() {
  m_poll.stop();
  m_watchdog.stop();
}

// Returns the driver so calls can be chained; steps run strictly in the order they were queued.
ModalDriver& ModalDriver::Then(const std::string& what, Match match, Act act) {
  m_steps.push_back({what, std::move(match), std::move(act)});
  return *this;
}

// A timeout fails here as well, because Watchdog empties the queue; otherwise the first step never
// reached is named.
void ModalDriver::ExpectAllDone() {
  EXPECT_FALSE(m_timedOut);
  EXPECT_TRUE(m_steps.empty()) << "step not reached: " << (m_steps.empty() ? "" : m_steps.front().what);
}

void ModalDriver::Poll() {
  // m_acting blocks re-entry. An action that spins the event loop (QTest clicks, qWaitFor) would
  // otherwise let this poll start the next step while the action is still running.
  if (m_steps.empty() || m_timedOut || m_acting) return;
  QWidget* modal = QApplication::activeModalWidget();
  if (modal == nullptr || !modal->isVisible()) return;
  const Step& step = m_steps.front();
  // A window the front step rejects is left alone; if the right one never appears, the watchdog
  // ends the wait.
  if (!step.match(modal)) return;
  // Each step acts once on the window it found; the same window may serve the next step only
  // after the first step's action has run (dialogs shown again are new runs of the same object).
  Step current = step;
  // The step is copied first because pop_front destroys the element that step refers to, and act
  // runs after the pop.
  m_steps.pop_front();
  m_seen.push_back(current.what);
  // Restarting the watchdog gives each step its full waiting time, counted from the previous
  // match.
  m_watchdog.start(m_watchdogMs);
  m_acting = true;
  current.act(modal);
  m_acting = false;
}

void ModalDriver::Watchdog() {
  // Setting m_timedOut stops Poll from starting any further step.
  m_timedOut = true;
  ADD_FAILURE() << "modal driver: timed out waiting for "
                << (m_steps.empty() ? std::string("the dialogs to close") : m_steps.front().what);
  m_steps.clear();
  // Close whatever is still open, repeatedly, until the code under test returns.
  QTimer* closer = new QTimer(this);
  QObject::connect(closer, &QTimer::timeout, [] {
    if (QWidget* modal = QApplication::activeModalWidget()) {
      if (QDialog* dialog = qobject_cast<QDialog*>(modal)) {
        dialog->reject();
      } else {
        modal->close();
      }
    }
  });
  closer->start(20);
}

ModalDriver::Match IsNamed(const char* className) {
  const std::string name = className;
  // The class name must match exactly, so unlike IsA a subclass does not match.
  return [name](QWidget* w) { return name == w->metaObject()->className(); };
}

ModalDriver::Match BoxWithText(const QString& text, QMessageBox::Icon icon) {
  return [text, icon](QWidget* w) {
    QMessageBox* box = qobject_cast<QMessageBox*>(w);
    // NoIcon accepts a box with any icon.
    return box != nullptr && box->text() == text && (icon == QMessageBox::NoIcon || box->icon() == icon);
  };
}

ModalDriver::Match AnyBox() {
  return [](QWidget* w) { return qobject_cast<QMessageBox*>(w) != nullptr; };
}

void ClickBoxButton(QWidget* w) {
  QMessageBox* box = qobject_cast<QMessageBox*>(w);
  ASSERT_NE(box, nullptr);
  const QList<QAbstractButton*> buttons = box->buttons();
  ASSERT_EQ(buttons.size(), 1);
  // Besides the click, checks how the box is shown: a single button with this text, stays on top,
  // and has no parent.
  EXPECT_EQ(buttons[0]->text(), QString::fromUtf8("确 定"));
  EXPECT_TRUE(box->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_EQ(box->parentWidget(), nullptr);
  QTest::mouseClick(buttons[0], Qt::LeftButton);
}

void RejectWindow(QWidget* w) { w->close(); }

void ChooseFile(QWidget* w, const QString& path) {
  QFileDialog* dialog = qobject_cast<QFileDialog*>(w);
  ASSERT_NE(dialog, nullptr);
  QLineEdit* name = dialog->findChild<QLineEdit*>("fileNameEdit");
  ASSERT_NE(name, nullptr) << "the file dialog has no file name field";
  name->setText(path);
  // accept is called by name, so the file dialog's own accept runs with the name typed in the
  // field.
  QMetaObject::invokeMethod(dialog, "accept");
}

void AcceptWindow(QWidget* w) {
  QDialog* dialog = qobject_cast<QDialog*>(w);
  ASSERT_NE(dialog, nullptr);
  dialog->accept();
}

std::vector<std::string> WidgetsOutside(QWidget* window) {
  std::vector<std::string> outside;
  const QRect inside = window->rect();
  for (QWidget* w : window->findChildren<QWidget*>()) {
    // Separate windows and hidden children are skipped. mapTo gives the child's position in window
    // coordinates: a 100x20 child at (500,10) in a 550-wide window ends at x 599, so it is
    // reported.
    if (w->isWindow() || !w->isVisibleTo(window)) continue;
    const QRect r(w->mapTo(window, QPoint(0, 0)), w->size());
    if (inside.contains(r)) continue;
    outside.push_back(QString("%1 \"%2\" at (%3,%4) %5x%6 in %7x%8")
                          .arg(w->metaObject()->className(), w->objectName())
                          .arg(r.x())
                          .arg(r.y())
                          .arg(r.width())
                          .arg(r.height())
                          .arg(inside.width())
                          .arg(inside.height())
                          .toStdString());
  }
  return outside;
}

void Activate(QWidget* window) {
  window->activateWindow();
  QApplication::setActiveWindow(window);
  (void)QTest::qWaitForWindowActive(window, 1000);
}

void PressKey(QWidget* window, int key) {
  Activate(window);
  // When no widget has the focus, the key goes to the window itself.
  QWidget* target = QApplication::focusWidget() != nullptr ? QApplication::focusWidget() : window;
  QTest::keyClick(target, static_cast<Qt::Key>(key));
}

QToolButton* KeyShowing(QWidget* dialog, const QString& text) {
  for (QToolButton* key : dialog->findChildren<QToolButton*>()) {
    if (!key->objectName().startsWith("toolButton")) continue;
    QString shown = key->text();
    // A key that shows "&" carries "&&" as its text, because a single & marks a mnemonic; undoing
    // the doubling lets "&" match.
    shown.replace("&&", "&");
    if (shown == text) return key;
  }
  return nullptr;
}

void TypeOnKeyboard(QWidget* dialog, const char* fieldName, const QString& text) {
  QToolButton* toggle = dialog->findChild<QToolButton*>("softKeyBoardSwitch");
  ASSERT_NE(toggle, nullptr);
  QWidget* keyboard = dialog->findChild<QWidget*>("SoftKeyBoard");
  ASSERT_NE(keyboard, nullptr);
  if (keyboard->isHidden()) QTest::mouseClick(toggle, Qt::LeftButton);
  Activate(dialog);
  QLineEdit* field = dialog->findChild<QLineEdit*>(fieldName);
  ASSERT_NE(field, nullptr);
  field->setFocus();
  for (QChar c : text) {
    QString wanted(c);
    QToolButton* key = nullptr;
    if (c == ' ') {
      // The space key is looked up by its object name rather than by the text it shows.
      key = dialog->findChild<QToolButton*>("toolButton_space");
    } else {
      key = KeyShowing(dialog, wanted);
      // After a caps press the keyboard stays switched, and later letters are searched on the
      // switched keys.
      if (key == nullptr && c.isLetter()) {  // the other case: switch caps first
        QTest::mouseClick(dialog->findChild<QToolButton*>("toolButton_caps"), Qt::LeftButton);
        key = KeyShowing(dialog, wanted);
      }
    }
    ASSERT_NE(key, nullptr) << "no key shows " << wanted.toStdString();
    QTest::mouseClick(key, Qt::LeftButton);
  }
}

void TypeInto(QWidget* dialog, const char* fieldName, const QString& text) {
  Activate(dialog);
  QLineEdit* field = dialog->findChild<QLineEdit*>(fieldName);
  ASSERT_NE(field, nullptr);
  field->setFocus();
  QTest::keyClicks(field, text);
}

void ClickButton(QWidget* dialog, const char* buttonName) {
  QAbstractButton* button = dialog->findChild<QAbstractButton*>(buttonName);
  ASSERT_NE(button, nullptr) << buttonName;
  QTest::mouseClick(button, Qt::LeftButton);
}

void ClickOk(QWidget* dialog) {
  QAbstractButton* ok = dialog->findChild<QPushButton*>("pushButtonOk");
  if (ok == nullptr) {
    QDialogButtonBox* box = dialog->findChild<QDialogButtonBox*>();
    ASSERT_NE(box, nullptr);
    ok = box->button(QDialogButtonBox::Ok);
  }
  ASSERT_NE(ok, nullptr);
  // A disabled button would ignore the click, so the step stops here instead of waiting for the
  // watchdog.
  ASSERT_TRUE(ok->isEnabled());
  QTest::mouseClick(ok, Qt::LeftButton);
}

ModalDriver::Act TypeOnKeyboardAndOk(const char* fieldName, const std::string& pin) {
  return [fieldName, pin](QWidget* w) {
    TypeOnKeyboard(w, fieldName, QString::fromStdString(pin));
    ClickButton(w, "toolButton_ok");
  };
}

ModalDriver::Act TypeTwiceAndOk(const std::string& pin) {
  return [pin](QWidget* w) {
    TypeInto(w, "passwordLineEdit", QString::fromStdString(pin));
    TypeInto(w, "confirmPasswordLineEdit", QString::fromStdString(pin));
    ClickOk(w);
  };
}

ModalDriver::Act ChangePinTo(const std::string& oldPin, const std::string& newPin) {
  return [oldPin, newPin](QWidget* w) {
    TypeInto(w, "oldPasswordLineEdit", QString::fromStdString(oldPin));
    TypeInto(w, "newPasswordLineEdit", QString::fromStdString(newPin));
    TypeInto(w, "newPasswordConflineEdit", QString::fromStdString(newPin));
    ClickButton(w, "pushButtonOk");
  };
}
