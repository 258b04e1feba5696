// CCID transport (interface class 11): every exchange is one PC_to_RDR_XfrBlock message and one
// RDR_to_PC_DataBlock reply. Reads wait 500 ms each; a reply may take three time-outs, and
// empty blocks (the key's time extension requests) are waited through without counting.
#ifndef ZIZE_KAVRO_CCID_DEVICE_H
#define ZIZE_KAVRO_CCID_DEVICE_H

#include "usb/KavroDeviceBase.h"

class CKavroCCIDDevice : public CKavroDeviceBase {
 public:
  CKavroCCIDDevice() noexcept = default;
  ~CKavroCCIDDevice() override { Disconnect(); }

  int Connect(libusb_device* device, libusb_context* context) override;
  // A null reply buffer reports the reply's length only. Commands longer than 8096 bytes, and
  // replies longer than 8096 bytes or than the caller's buffer, give -11; every read is bounded
  // by the room left in the message buffer.
  int Transmit(unsigned char* command, unsigned int commandLength, unsigned char* reply,
               unsigned int* replyLength) override;

 private:
  unsigned char m_send[ZizeUsb::kCcidHeaderSize + ZizeUsb::kCcidMaxPayload];
  unsigned char m_receive[ZizeUsb::kCcidHeaderSize + ZizeUsb::kCcidMaxPayload];
};

#endif
