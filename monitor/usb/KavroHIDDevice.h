// HID transport (interface class 3): every message travels in 64-byte reports with a 4-byte
// header (length, sequence, byte count) and up to 60 message bytes; no report id, no class
// request. A reply that is the single byte 0x60 asks for more time and is waited through.
#ifndef ZIZE_KAVRO_HID_DEVICE_H
#define ZIZE_KAVRO_HID_DEVICE_H

#include "usb/KavroDeviceBase.h"

class CKavroHIDDevice : public CKavroDeviceBase {
 public:
  CKavroHIDDevice() noexcept = default;
  ~CKavroHIDDevice() override { Disconnect(); }

  int Connect(libusb_device* device, libusb_context* context) override;
  // Commands longer than the report header can announce (8191 bytes) are refused with -11. A
  // reply longer than the buffer fails with -11 once all of its reports are read, so that the
  // next exchange starts at a message of its own.
  int Transmit(unsigned char* command, unsigned int commandLength, unsigned char* reply,
               unsigned int* replyLength) override;
  // Reports carry no tag: the reports an earlier owner left unread (a reply, the rest of one, and
  // the reply of a command the key still runs, announced by its "more time" messages) are read
  // and dropped until the key sends none (see kHidQuietMs); a key found at the start may still run
  // a command of an earlier daemon, whose next "more time" message is waited for first.
  int Resynchronise(bool foundAtStart) override;

 private:
  // Reads and drops reports up to the one that ends the current message.
  void DiscardRestOfMessage();
};

#endif
