// Base of every dialog of the PIN pad library: a title bar without system menu, minimise,
// maximise or close button, kept on top. Its private part carries the shade that could lay a
// dialog over the browser window that asked for it; nothing in the system switches the shade on,
// so every dialog runs as a plain modal dialog.
#ifndef PINPAD_CUSTOM_BASE_DIALOG_H
#define PINPAD_CUSTOM_BASE_DIALOG_H

#include <QDialog>

class CustomBaseDialogPrivate;

class CustomBaseDialog : public QDialog {
  Q_OBJECT

 public:
  explicit CustomBaseDialog(QWidget* parent = nullptr);
  ~CustomBaseDialog() override;

  // Runs the dialog modally: over the browser window when the request came from it (never, in
  // this system), else with QDialog::exec.
  int doModalAndExec();

  CustomBaseDialogPrivate* privatePart() const { return d; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  CustomBaseDialogPrivate* d;
};

#endif
