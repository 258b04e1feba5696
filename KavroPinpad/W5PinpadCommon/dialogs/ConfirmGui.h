// The dialog that asks the user to confirm an operation on the key's own buttons: an animation of
// a finger pressing OK, the instructions, and a poll of the key every 500 ms through the caller's
// callback until the key answers. It has no button and ignores the keyboard.
#ifndef PINPAD_CONFIRM_GUI_H
#define PINPAD_CONFIRM_GUI_H

#include <cstdint>

#include "CustomBaseDialog.h"

class QLabel;
class QMovie;
struct tagPADPARAM;

class ConfirmGui : public CustomBaseDialog {
  Q_OBJECT

 public:
  explicit ConfirmGui(QWidget* parent = nullptr);
  ~ConfirmGui() override;

  // Starts the poll: every 500 ms the callback (PinpadButtonPollCallback) is called with the
  // device and fields of the caller's block; the pending code keeps the dialog open.
  void InidParam(std::uint32_t device, void* callback, std::uint32_t pendingCode, tagPADPARAM* param);
  // Stores the key's answer in *result and returns it (0xE011FFFF before any answer).
  std::uint32_t GetReturnValue(std::uint32_t* result);
  // Open-file dialog from the current directory; the chosen path, as the file system spells it,
  // goes to buffer with a terminator. The buffer holds PATH_MAX bytes; a longer path is refused.
  bool OpenFileDialg(char* buffer);

 protected:
  void timerEvent(QTimerEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  std::uint32_t m_result;
  QLabel* m_tipLabel;
  QLabel* m_infoLabel;
  QLabel* m_okLabel;
  QLabel* m_cancelLabel;
  QLabel* m_pictureLabel;
  QMovie* m_movie;
  int m_timerId;
  void* m_callback;
  std::uint32_t m_device;
  std::uint32_t m_pendingCode;
  tagPADPARAM* m_param;
};

#endif
