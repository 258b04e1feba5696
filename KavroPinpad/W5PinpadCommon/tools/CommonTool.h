// The one object that every PIN dialog hands its fields to: input and length rules, the weak-PIN
// rule, the soft keyboard and its toggle, and the standard message boxes.
//
// Registrations form a stack: a PIN dialog opened inside another's modal loop registers on top,
// and when it is destroyed the dialog below becomes current again, so no rule or key ever acts
// on a destroyed widget.
#ifndef PINPAD_COMMON_TOOL_H
#define PINPAD_COMMON_TOOL_H

#include <QDialog>
#include <QGridLayout>
#include <QLineEdit>
#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVector>

#include <cstdint>

class SoftKeyBoard;

class CommonTool : public QObject {
  Q_OBJECT

 public:
  // The one instance, made on first use on the thread that shows the dialogs.
  static CommonTool* getInstacne();

  void setPasswordRuleAndCheck(QList<QLineEdit*> passwordEdits, QList<QLineEdit*> newPasswordEdits,
                               QPushButton* okButton);
  void setButtonOperator(QPushButton* button);
  void setOperator(QLineEdit* edit);
  void setLength(QLineEdit* edit);
  void setRule(QLineEdit* edit);
  void setSlot(QLineEdit* edit);
  void setNoCopyAndPaste(QLineEdit* edit);
  // Every registered field holds at least 8 bytes (or none is registered).
  bool isLengthEnough();
  // True when a new-PIN field breaks the weak-PIN rule; the Critical box has then been shown.
  bool judgePasswordNotMatchRule();
  // True when the bytes of a new PIN break the weak-PIN rule (not only digits and letters, all
  // equal, or a run ascending or descending by one).
  static bool isWeakPassword(const QByteArray& pin);

  void addSoftKeyBoard(QGridLayout* grid, QVBoxLayout* layout, QDialog* dialog);
  void removeSoftKeyBoard();
  void initSoftKeyBoardIcon();
  void passwdDialogAdjustSize();

  void showPasswordRetryDialog(std::uint32_t code);
  std::uint32_t showLockKeyDialog(std::uint32_t code);
  std::uint32_t showRetryPasswordAndIsLockKeyDlg(std::uint32_t code);
  void showMessageBoxDialog(QMessageBox::Icon icon, const QString& title, const QString& text);

  bool eventFilter(QObject* watched, QEvent* event) override;

  // The current registration, for tests.
  QDialog* currentDialog() const { return m_passwdDialog; }
  SoftKeyBoard* currentSoftKeyBoard() const { return m_softKeyBoard; }
  QToolButton* currentSoftKeyBoardSwitch() const { return m_softKeyBoardSwitch; }

 public slots:
  void OnLineEditTextChange(const QString& text);
  void OnSoftKeyBoardOnOffClick();
  void OnSoftKeyBoardPasswdInput(QString text);
  void OnSoftKeyBoardPasswdBackSpace();
  void OnSoftKeyBoardPasswdClear();
  void OnSoftKeyBoardPasswdOk();
  void OnSoftKeyBoardPasswdExit();
  void passwdDialogAdjustSizeSlot();

 private:
  CommonTool();
  ~CommonTool() override;

  // One dialog's registration.
  struct Registration {
    QObject* owner = nullptr;  // the OK button: it dies with its dialog
    QList<QLineEdit*> passwordEdits;
    QList<QLineEdit*> newPasswordEdits;
    QPushButton* okButton = nullptr;
    QToolButton* softKeyBoardOkButton = nullptr;
    SoftKeyBoard* softKeyBoard = nullptr;
    QToolButton* softKeyBoardSwitch = nullptr;
    QDialog* passwdDialog = nullptr;
  };
  Registration current() const;
  void makeCurrent(const Registration& registration);
  void unregister(QObject* owner);
  QList<QLineEdit*> registeredEdits() const;
  QLineEdit* focusedEdit() const;

  static CommonTool* pCommonTool;

  QList<QLineEdit*> m_passwordEdits;
  QList<QLineEdit*> m_newPasswordEdits;
  QPushButton* m_okButton;
  QToolButton* m_softKeyBoardOkButton;
  SoftKeyBoard* m_softKeyBoard;
  QToolButton* m_softKeyBoardSwitch;
  QDialog* m_passwdDialog;
  QObject* m_owner;
  QVector<Registration> m_below;  // registrations of the dialogs under the current one
};

#endif
