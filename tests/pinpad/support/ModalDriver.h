// Drives the PIN pad's modal dialogs from a test. A test queues steps, then calls the code that
// runs a dialog modally; while that modal loop runs, the driver waits for each step's window
// (the active modal widget that the step accepts) and acts on it. A watchdog fails the test and
// rejects every open modal window if a step waits too long, so a broken test never hangs.
//
//   ModalDriver driver;
//   driver.Then("verify dialog", IsA<VerifyPinDialog>(), [](QWidget* w) { TypeOnKeyboard(w, "12345678"); ... });
//   driver.Then("retry box", BoxWithText("..."), ClickBoxButton);
//   int result = runner();          // returns once the dialogs have closed
//   driver.ExpectAllDone();
#ifndef TESTS_PINPAD_MODAL_DRIVER_H
#define TESTS_PINPAD_MODAL_DRIVER_H

#include <QDialog>
#include <QMessageBox>
#include <QString>
#include <QTimer>
#include <QToolButton>
#include <QWidget>

#include <deque>
#include <functional>
#include <string>
#include <vector>

class ModalDriver : public QObject {
 public:
  using Match = std::function<bool(QWidget*)>;
  using Act = std::function<void(QWidget*)>;

  explicit ModalDriver(int watchdogMs = 15000);
  ~ModalDriver() override;

  // Queues a step: wait for an active modal widget that match accepts, then act on it.
  ModalDriver& Then(const std::string& what, Match match, Act act);
  // Every queued step has run.
  void ExpectAllDone();
  bool TimedOut() const { return m_timedOut; }
  // Windows the driver saw, in order (their class names or box texts), for tests that count them.
  const std::vector<std::string>& Seen() const { return m_seen; }

 private:
  void Poll();
  void Watchdog();

  struct Step {
    std::string what;
    Match match;
    Act act;
  };
  std::deque<Step> m_steps;
  QTimer m_poll;
  QTimer m_watchdog;
  int m_watchdogMs;
  bool m_timedOut = false;
  bool m_acting = false;  // a step's action may spin the event loop: no step starts meanwhile
  QWidget* m_lastActed = nullptr;
  std::vector<std::string> m_seen;
};

// Matches.
template <typename T>
ModalDriver::Match IsA() {
  return [](QWidget* w) { return qobject_cast<T*>(w) != nullptr; };
}
// By class name: for dialogs of the built library, whose classes the test does not share.
ModalDriver::Match IsNamed(const char* className);
ModalDriver::Match BoxWithText(const QString& text, QMessageBox::Icon icon = QMessageBox::NoIcon);
ModalDriver::Match AnyBox();

// Actions.
void ClickBoxButton(QWidget* box);          // the box's one button, which must read "确 定"
void RejectWindow(QWidget* window);         // as a window manager's close would
void AcceptWindow(QWidget* window);
void PressKey(QWidget* window, int key);    // a key press sent to the window's focus widget
// Puts path into a file dialog's file name field, as typing it would, and accepts the dialog.
// (QFileDialog::selectFile leaves that field alone while it has the focus, which a shown dialog
// gives it as soon as its window is active.)
void ChooseFile(QWidget* fileDialog, const QString& path);
QToolButton* KeyShowing(QWidget* dialog, const QString& text);  // a soft-keyboard key by its text
// Opens the dialog's soft keyboard (when hidden), gives field the focus and types text on the
// keyboard's keys, found by the characters they show.
void TypeOnKeyboard(QWidget* dialog, const char* fieldName, const QString& text);
// Types text into the named field with key events.
void TypeInto(QWidget* dialog, const char* fieldName, const QString& text);
void ClickButton(QWidget* dialog, const char* buttonName);
// Clicks the dialog's OK control: "pushButtonOk", or the OK button of its button box.
void ClickOk(QWidget* dialog);
// Makes window the active window (focus needs it).
void Activate(QWidget* window);
// The widgets shown in window that do not lie wholly inside it, each as
// "Class \"name\" at (x,y) WxH in WxH"; empty when the window holds all it shows.
std::vector<std::string> WidgetsOutside(QWidget* window);

// Whole answers of the PIN dialogs.
// The PIN typed on the soft keyboard into field, then the keyboard's OK key (verify PIN).
ModalDriver::Act TypeOnKeyboardAndOk(const char* fieldName, const std::string& pin);
// The new PIN into "passwordLineEdit" and "confirmPasswordLineEdit", then OK (set PIN, initialise).
ModalDriver::Act TypeTwiceAndOk(const std::string& pin);
// The old PIN, the new PIN twice, then OK (change PIN).
ModalDriver::Act ChangePinTo(const std::string& oldPin, const std::string& newPin);

#endif
