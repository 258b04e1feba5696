// Bulk-only mass-storage transport (interface class 8): every exchange is two command block
// wrappers with the same tag, the first carrying the command (vendor operation F1), the second
// fetching the reply (vendor operation F2), each followed by its status wrapper, which must carry
// the same tag (one of another exchange is passed over).
#ifndef ZIZE_KAVRO_BOT_DEVICE_H
#define ZIZE_KAVRO_BOT_DEVICE_H

#include "usb/KavroDeviceBase.h"

class CKavroBotDevice : public CKavroDeviceBase {
 public:
  CKavroBotDevice() noexcept = default;
  ~CKavroBotDevice() override { Disconnect(); }

  int Connect(libusb_device* device, libusb_context* context) override;
  // A data phase of 2 bytes or fewer carries no reply: the reply length is then 0. An exchange
  // that fails (but for a key that is gone, or past the transfers' bound) is followed by the
  // reset recovery, so that the next one finds the key waiting for a command.
  int Transmit(unsigned char* command, unsigned int commandLength, unsigned char* reply,
               unsigned int* replyLength) override;

  // The bulk-only transport's reset recovery: the Bulk-Only Mass Storage Reset, then the halts of
  // the IN and the OUT endpoint cleared. The key then waits for a command block wrapper, whatever
  // exchange an earlier owner left it in (a command half sent, a status wrapper or a reply not
  // fetched), and drops the reply it owed. A key that refuses the reset (traced) has its halts
  // cleared all the same.
  int Resynchronise(bool foundAtStart) override;

  // Kept for callers of the transport interface; they do nothing.
  void UpPower() {}
  void DownPower() {}

 private:
  // One exchange: the command with its status wrapper, then the reply with its own.
  int Exchange(unsigned char* command, unsigned int commandLength, unsigned char* reply,
               unsigned int* replyLength);
  int WriteWrapper(std::uint32_t tag, std::uint32_t dataLength, std::uint8_t flags,
                   std::uint8_t operation);
  // Reads the status wrapper of the exchange with this tag: 0 once it passed; the wrappers of
  // other exchanges before it (a command an earlier owner left running through the reset
  // recovery) are passed over, up to kBotMaxOtherStatus of them.
  int ReadStatus(std::uint32_t tag);
};

#endif
