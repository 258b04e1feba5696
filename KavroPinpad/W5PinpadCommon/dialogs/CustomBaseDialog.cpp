/*
 * Sets the base dialog's window hints and loads the resources. The base owns its private part and
 * runs itself through that part's shade when a browser window is set, or else through
 * QDialog::exec.
 */
#include "CustomBaseDialog.h"

#include "CustomBaseDialogPrivate.h"
#include "PinpadResources.h"

CustomBaseDialog::CustomBaseDialog(QWidget* parent)
    : QDialog(parent, Qt::CustomizeWindowHint | Qt::WindowTitleHint), d(new CustomBaseDialogPrivate()) {
  setWindowFlags(windowFlags() | Qt::WindowStaysOnTopHint);
  EnsurePinpadResources();
}

CustomBaseDialog::~CustomBaseDialog() { delete d; }

int CustomBaseDialog::doModalAndExec() {
  if (d->isCallFromWeb()) return d->customShadeDialogExec(this);
  return QDialog::exec();
}

void CustomBaseDialog::resizeEvent(QResizeEvent* event) { QDialog::resizeEvent(event); }
