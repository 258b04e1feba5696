/*
 * Drives one USB key over its transport. CreateDevice finds the key by name among the vendor's
 * devices and picks a HID, mass-storage or smart-card transport from the class of its first
 * interface. Execute sends a command in plain, or wrapped by m_cipher once StartEncryptSession has
 * agreed a session key, and TCPExecute turns the outcome into a reply that ends in a status word
 * for socket peers. Each exchange sets m_dwLastError; the one-argument Execute fills m_pbReply,
 * which GetData, ReadBin and the key commands read back. The local key, the session key and the
 * reply buffer are cleared with OPENSSL_cleanse after the key exchange and when the object ends.
 */
#include "session/KavroDeviceComm.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <spawn.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

#include "KavroOssl.h"
#include "KavroPaths.h"
#include "devcmd/DevConfig.h"
#include "krwapi.h"
#include "krwcategories.h"
#include "krwtrace.h"
#include "usb/DeviceName.h"
#include "usb/KavroBotDevice.h"
#include "usb/KavroCCIDDevice.h"
#include "usb/KavroHIDDevice.h"
#include "usb/UsbOwners.h"

using namespace ZizeSession;
using KRW::Helper::BigEndian;

namespace {

// Passed to Ossl_RsaPublic_crypt as the padding of the key-exchange block; 1 is OpenSSL's
// RSA_PKCS1_PADDING.
constexpr int kRsaPkcs1Padding = 1;
// Bytes of a wrapped command's header shown in the trace; the rest may carry a secret.
constexpr int kTracedHeader = 4;
// Bits of the device information's buffer-units byte that count the units.
constexpr std::uint8_t kBufferUnitsMask = 0x7F;

// Chooses the transport by USB interface class. Any class other than these three gets none, which
// AttachTransport answers with kGeneralError.
std::unique_ptr<CKavroDeviceBase> TransportForClass(int interfaceClass) {
  switch (interfaceClass) {
    case LIBUSB_CLASS_HID:
      return std::make_unique<CKavroHIDDevice>();
    case LIBUSB_CLASS_MASS_STORAGE:
      return std::make_unique<CKavroBotDevice>();
    case LIBUSB_CLASS_SMART_CARD:
      return std::make_unique<CKavroCCIDDevice>();
    default:
      return nullptr;
  }
}

// Only devices of KAVRO_USB_VENDOR_ID get a name. A failed descriptor read is traced but not
// returned; callers zero the descriptor first, so the vendor test then sees a vendor id of 0.
bool NameOf(libusb_device* device, libusb_device_descriptor* descriptor, KRW::CString& name) {
  int rc = libusb_get_device_descriptor(device, descriptor);
  if (rc != 0) {
    KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_ERROR,
              "libusb_get_device_descriptor failed :%d\n", rc);
  }
  if (descriptor->idVendor != KAVRO_USB_VENDOR_ID) return false;
  ZizeUsb::KavroDeviceName(device, descriptor, name);
  return true;
}

}  // namespace

// Starts with no channel and no buffer units, so the first chunked transfer reads the device
// information before it sends anything.
CKavroDeviceComm::CKavroDeviceComm()
    : m_dwLastError(0),
      m_dwReplyLength(kReplyBufferSize),
      m_bBufferUnits(0),
      m_bEncrypted(0),
      m_bKeyId(0),
      m_bKeyType(0),
      m_pinCaches(GetTimeStamp()) {
  std::memset(m_pbReply, 0, sizeof(m_pbReply));
}

// The reply buffer may still hold data the key returned, such as a decrypted reply, so it is wiped
// once the transport has been dropped.
CKavroDeviceComm::~CKavroDeviceComm() {
  DestroyDevice();
  OPENSSL_cleanse(m_pbReply, sizeof(m_pbReply));
}

// ---- opening and closing ----------------------------------------------------------------

std::uint32_t CKavroDeviceComm::AttachTransport(libusb_device* device, libusb_context* context,
                                                const KRW::CString& name) {
  ZizeUsb::ConfigDescriptorPtr config;
  int rc = ZizeUsb::GetActiveConfig(device, config);
  // The transport is chosen from the first alternate setting of the first interface, so a
  // configuration that lacks either counts as no device.
  if (rc != 0 || config->bNumInterfaces == 0 || config->interface[0].num_altsetting == 0) {
    KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_ERROR,
              "failed to libusb_get_active_config_descriptor, hr = %d\n", rc);
    return kNoDevice;
  }
  m_deviceBase = TransportForClass(config->interface[0].altsetting[0].bInterfaceClass);
  if (!m_deviceBase || name.IsEmpty()) {
    KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_ERROR,
              "m_deviceBase == NULL || strDevName.IsEmpty()\n");
    m_deviceBase.reset();
    return kGeneralError;
  }
  // The configuration descriptor is freed before Connect. m_strDevName is set even when Connect
  // then fails, and m_deviceBase stays set either way.
  config.reset();
  m_strDevName = name;
  return static_cast<std::uint32_t>(m_deviceBase->Connect(device, context));
}

std::uint32_t CKavroDeviceComm::CreateDevice(const KRW::CString& name) {
  // Any earlier transport is disconnected and dropped first, so one object drives at most one key.
  DestroyDevice();
  if (name.IsEmpty()) {
    KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_ERROR,
              "m_deviceBase == NULL || strDevName.IsEmpty()\n");
    return kGeneralError;
  }
  ZizeUsb::UsbContext context;
  KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_DETAIL, "libusb_init begin\n");
  int rc = context.Init();
  KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_DETAIL, "libusb_init end\n");
  if (rc != 0) return static_cast<std::uint32_t>(rc);

  std::uint32_t result = kNoDevice;
  {
    // The device list lives only in this block, so it is freed before the context is released or
    // ended.
    ZizeUsb::DeviceList list(context.Get());
    libusb_device* match = nullptr;
    // Stops at the first device whose name equals name; when two keys share a name, the one listed
    // first is taken.
    for (ssize_t i = 0; i < list.Count() && match == nullptr; ++i) {
      libusb_device_descriptor descriptor;
      std::memset(&descriptor, 0, sizeof(descriptor));
      KRW::CString candidate;
      if (NameOf(list[i], &descriptor, candidate) && candidate == name.GetString())
        match = list[i];
    }
    // Returning from inside the block leaves both the list and the context to be freed by their
    // owners.
    if (match == nullptr) {
      KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_ERROR, "Libusb failed to find device!!!b\n");
      return kNoDevice;
    }
    result = AttachTransport(match, context.Get(), name);
  }
  // A connected transport owns the context now; on any failure it is ended here.
  if (result == 0) context.Release();
  return result;
}

std::uint32_t CKavroDeviceComm::OpenDevice(libusb_device* device, const KRW::CString& name) {
  // Unlike CreateDevice, the caller supplies the device and keeps its context, and the transport
  // is handed nullptr as its context. The device's own name must equal name, or kNoDevice is
  // returned.
  DestroyDevice();
  if (device == nullptr) return kNoDevice;
  libusb_device_descriptor descriptor;
  std::memset(&descriptor, 0, sizeof(descriptor));
  KRW::CString actual;
  if (!NameOf(device, &descriptor, actual) || actual != name.GetString()) return kNoDevice;
  return AttachTransport(device, nullptr, name);
}

// The open is the transport's Connect inside CreateDevice; a failure code is traced in hex and
// returned.
std::uint32_t CKavroDeviceComm::CreateAndOpenDevice(const KRW::CString& name) {
  std::uint32_t hr = CreateDevice(name);
  if (hr != 0) KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_ERROR, "CreateDevice error hr:%x\n", hr);
  return hr;
}

// Any non-zero answer from the transport's resynchronisation becomes kNoDevice, the code this
// class uses for a lost key.
std::uint32_t CKavroDeviceComm::Resynchronise(bool foundAtStart) {
  if (!IsConnected()) return kGeneralError;
  if (m_deviceBase->Resynchronise(foundAtStart) != 0) return kNoDevice;
  return 0;
}

// Passed on to the transport. Without a transport nothing is bounded, and BoundPassed reports
// false.
void CKavroDeviceComm::BoundTransfers(unsigned int limitMs) {
  if (m_deviceBase) m_deviceBase->BoundTransfers(limitMs);
}

void CKavroDeviceComm::UnboundTransfers() {
  if (m_deviceBase) m_deviceBase->UnboundTransfers();
}

bool CKavroDeviceComm::BoundPassed() const { return m_deviceBase && m_deviceBase->BoundPassed(); }

// Disconnects but keeps the transport object, unlike DestroyDevice, which drops it.
std::uint32_t CKavroDeviceComm::CloseDevice() {
  if (!m_deviceBase) return kGeneralError;
  return static_cast<std::uint32_t>(m_deviceBase->Disconnect());
}

// Returns 0 whenever a transport existed, connected or not, and kGeneralError when there was none.
std::uint32_t CKavroDeviceComm::DestroyDevice() {
  if (!m_deviceBase) return kGeneralError;
  if (m_deviceBase->isConnected()) m_deviceBase->Disconnect();
  m_deviceBase.reset();
  return 0;
}

// ---- exchanging ---------------------------------------------------------------------------

int CKavroDeviceComm::Transmit(unsigned char* command, unsigned int length, unsigned char* reply,
                               unsigned int* replyLength) {
  if (!IsConnected()) return static_cast<int>(kGeneralError);
  return m_deviceBase->Transmit(command, length, reply, replyLength);
}

int CKavroDeviceComm::Execute_Plain(unsigned char* command, unsigned int length,
                                    unsigned char* reply, unsigned int* replyLength) {
  int rc = Transmit(command, length, reply, replyLength);
  if (rc != 0) {
    // The key no longer answers over USB (pulled out, or its transport broke): the connection
    // to it is lost.
    m_dwLastError = kNoDevice;
    return -1;
  }
  // The last two reply bytes are the status word, read big-endian and cut off: a 12-byte reply
  // ending 90 00 leaves 10 data bytes and sw 0x9000. Below 2 bytes, sw stays -1 and the length is
  // left as it was.
  int sw = -1;
  if (*replyLength >= 2) {
    sw = BigEndian::UInt16FromBytes(reply + *replyLength - 2);
    *replyLength -= 2;
  }
  // Each answered command records kStatusBase plus its status word, and TCPExecute tests for that
  // form to tell a key's status word from an error.
  m_dwLastError = kStatusBase + static_cast<std::uint32_t>(sw);
  return sw;
}

int CKavroDeviceComm::Execute_Encrypt(unsigned char* command, unsigned int length,
                                      unsigned char* reply, unsigned int* replyLength) {
  // Wrapped commands and replies are secrets: the trace shows a command's header and lengths.
  KRW::TraceHexHead(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_DETAIL, "Execute_Encrypt Plain send",
                    command, static_cast<int>(length),
                    std::min(static_cast<int>(length), kTracedHeader));
  // The plain command is wrapped into m_pbEnvelope under the session's key id; a negative length
  // means it could not be wrapped.
  const int envelope =
      m_cipher.Wrap(m_bKeyId, command, length, m_pbEnvelope);
  if (envelope < 0) {
    m_dwLastError = kGeneralError;
    return -1;
  }
  const int outer =
      Execute_Plain(m_pbEnvelope, static_cast<unsigned int>(envelope), reply, replyLength);
  // Ends on an outer status word other than success, or on a reply length the channel does not
  // accept, and returns the outer status word or -1. kNoDevice is kept so that TCPExecute still
  // reports a lost key.
  if (outer != kStatusOk || !ZizeChannel::IsWellFormedReply(*replyLength)) {
    if (m_dwLastError != kNoDevice) m_dwLastError = kGeneralError;
    KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_ERROR, "Execute_Encrypt error,sw=%x\n", outer);
    return outer;
  }
  // Unwrapped in place in reply; the result is the plain length, status word included.
  const int plain = m_cipher.Unwrap(reply, *replyLength);
  if (plain < 0) {
    m_dwLastError = kGeneralError;
    KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_ERROR, "Execute_Encrypt decrypt failed\n");
    return -1;
  }
  // A plain reply shorter than 2 bytes has no inner status word; it is reported as success, with
  // its bytes as data.
  int sw = kStatusOk;
  *replyLength = static_cast<unsigned int>(plain);
  if (plain >= 2) {
    sw = BigEndian::UInt16FromBytes(reply + plain - 2);
    *replyLength -= 2;
  }
  KRW::TraceHexHead(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_DETAIL, "Execute_Encrypt Plain recv",
                    reply, static_cast<int>(*replyLength), 0);
  m_dwLastError = kStatusBase + static_cast<std::uint32_t>(sw);
  return sw;
}

int CKavroDeviceComm::Execute(unsigned char* command, unsigned int length, unsigned char* reply,
                              unsigned int* replyLength) {
  // Chosen per command from m_bEncrypted, which only StartEncryptSession sets.
  return m_bEncrypted ? Execute_Encrypt(command, length, reply, replyLength)
                      : Execute_Plain(command, length, reply, replyLength);
}

// Uses the object's own buffer. The length is reset to the whole buffer each time because it is
// both read and written; the data is then read back with GetData.
int CKavroDeviceComm::Execute(unsigned char* command, unsigned int length) {
  m_dwReplyLength = sizeof(m_pbReply);
  return Execute(command, length, m_pbReply, &m_dwReplyLength);
}

// Same, but never wrapped: the channel set-up needs this, because it runs before any session key
// exists.
int CKavroDeviceComm::Execute_Plain(unsigned char* command, unsigned int length) {
  m_dwReplyLength = sizeof(m_pbReply);
  return Execute_Plain(command, length, m_pbReply, &m_dwReplyLength);
}

unsigned int CKavroDeviceComm::GetData(void* out, unsigned int length) const {
  return GetData(0, out, length);
}

// Copies at most what remains of the last reply past offset. With 10 bytes held, offset 4 and
// length 100 give 6 bytes; an offset at or past the end, or a null out, gives 0.
unsigned int CKavroDeviceComm::GetData(unsigned int offset, void* out, unsigned int length) const {
  if (out == nullptr || offset >= m_dwReplyLength) return 0;
  const unsigned int n = std::min(length, m_dwReplyLength - offset);
  std::memcpy(out, m_pbReply + offset, n);
  return n;
}

int CKavroDeviceComm::TCPExecute(unsigned char* command, unsigned int length, unsigned char* reply,
                                 unsigned int* replyLength) {
  // The room in reply is saved first, because Execute overwrites *replyLength with the data
  // length.
  const unsigned int capacity = *replyLength;
  const int result = Execute(command, length, reply, replyLength);
  // The key's status word is appended only when the high 16 bits of the last error equal
  // kStatusBase and two more bytes fit. For example, 10 data bytes with 0x9000 and 258 bytes of
  // room give 12 bytes ending 90 00.
  if ((m_dwLastError & 0xFFFF0000u) == kStatusBase && *replyLength + 2 <= capacity) {
    BigEndian::UInt16ToBytes(static_cast<std::uint16_t>(result), reply + *replyLength);
    *replyLength += 2;
  } else if (capacity >= 6) {
    // No status word from the key: the channel's outer status word, the lost connection, or a
    // general failure.
    const std::uint32_t code = result >= 0                  ? static_cast<std::uint32_t>(result)
                               : m_dwLastError == kNoDevice ? kNoDevice
                                                            : kGeneralError;
    // The code goes out as 4 big-endian bytes followed by FF FF. A lost key gives kNoDevice then
    // FF FF, 6 bytes in all; with less room than that, the reply is empty.
    BigEndian::UInt32ToBytes(code, reply);
    reply[4] = 0xFF;
    reply[5] = 0xFF;
    *replyLength = 6;
  } else {
    *replyLength = 0;
  }
  return result;
}

// ---- the secure channel -----------------------------------------------------------------

bool CKavroDeviceComm::GenLocalRandKey(unsigned char* key) {
  // False for a null key, or when OpenSSL's generator does not fill kLocalKeySize bytes.
  return key != nullptr && RAND_bytes(key, ZizeChannel::kLocalKeySize) == 1;
}

std::uint32_t CKavroDeviceComm::StartEncryptSession() {
  // Its destructor wipes the local key on every return path.
  struct Secrets {
    unsigned char local[ZizeChannel::kLocalKeySize];
    ~Secrets() { OPENSSL_cleanse(local, sizeof(local)); }
  } secrets;
  if (!GenLocalRandKey(secrets.local)) {
    m_dwLastError = kGeneralError;
    return kGeneralError;
  }

  unsigned char modulus[ZizeChannel::kMaxModulusSize];
  unsigned char exponent[ZizeChannel::kMaxExponentSize];
  unsigned int modulusLength = 0;
  unsigned int exponentLength = 0;
  // Part 1 is the transport key's modulus and part 2 its exponent, each read in plain. A failing
  // status word is returned as is, and the channel stays as it was.
  for (std::uint8_t part = 1; part <= 2; ++part) {
    unsigned char command[ZizeChannel::kReadKeyCommandSize];
    ZizeChannel::MakeReadTransportKey(part, command);
    const int sw = Execute_Plain(command, sizeof(command));
    if (sw != kStatusOk) {
      KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_ERROR,
                "StartEncryptSession failed u32Status:%x\n", sw);
      return static_cast<std::uint32_t>(sw);
    }
    const unsigned int room = part == 1 ? sizeof(modulus) : sizeof(exponent);
    // An empty part, or one larger than its buffer, is refused before the copy.
    if (m_dwReplyLength == 0 || m_dwReplyLength > room) {
      KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_ERROR,
                "StartEncryptSession key part %d of %u bytes!!!\n", part, m_dwReplyLength);
      m_dwLastError = kGeneralError;
      return kGeneralError;
    }
    std::memcpy(part == 1 ? modulus : exponent, m_pbReply, m_dwReplyLength);
    (part == 1 ? modulusLength : exponentLength) = m_dwReplyLength;
  }

  // Receives the local key encrypted under the key's transport public key.
  unsigned char block[ZizeChannel::kMaxModulusSize];
  const int blockLength =
      Ossl_RsaPublic_crypt(modulus, modulusLength, exponent, exponentLength, secrets.local,
                           sizeof(secrets.local), block, kRsaPkcs1Padding);
  if (blockLength != static_cast<int>(ZizeChannel::kRsaBlockSize)) {
    // The set-up command carries exactly one 1024-bit block; any other key is refused.
    KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_ERROR, "Ossl_RsaPublic_crypt nResultLen:%x!!!\n",
              blockLength);
    m_dwLastError = kGeneralError;
    // A negative RSA result is returned as its own code, cast; a positive length of the wrong size
    // is returned as kGeneralError.
    return blockLength < 0 ? static_cast<std::uint32_t>(blockLength) : kGeneralError;
  }
  unsigned char exchange[ZizeChannel::kKeyExchangeCommandSize];
  ZizeChannel::MakeKeyExchange(block, exchange);
  // The key answers with the session key wrapped under the local key.
  const int sw = Execute_Plain(exchange, sizeof(exchange));
  if (sw != kStatusOk) {
    KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_ERROR, "StartEncryptSession u32Status:%x!!!\n",
              sw);
    return static_cast<std::uint32_t>(sw);
  }
  std::uint8_t keyId = 0;
  std::uint8_t keyType = 0;
  unsigned char sessionKey[ZizeChannel::kSessionKeySize];
  // Both the unwrapping of the reply and the keying of the cipher must succeed. The session key
  // and the reply buffer are wiped either way, so GetData cannot hand out the wrapped key
  // afterwards.
  const bool unwrapped =
      ZizeChannel::UnwrapSessionKey(m_pbReply, m_dwReplyLength, secrets.local, &keyId, &keyType,
                                    sessionKey) &&
      m_cipher.SetKey(keyType, sessionKey);
  OPENSSL_cleanse(sessionKey, sizeof(sessionKey));
  OPENSSL_cleanse(m_pbReply, sizeof(m_pbReply));
  if (!unwrapped) {
    KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_ERROR,
              "StartEncryptSession bad session key reply (%u bytes)!!!\n", m_dwReplyLength);
    m_dwReplyLength = 0;
    m_dwLastError = kGeneralError;
    return kGeneralError;
  }
  // An empty reply length matches the wiped buffer.
  m_dwReplyLength = 0;
  KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_DETAIL, "StartEncryptSession Kid=%d,type=%d!!!\n",
            keyId, keyType);
  // The channel is switched on only here, after every step has succeeded; any earlier failure
  // leaves m_bEncrypted as it was.
  m_bKeyId = keyId;
  m_bKeyType = keyType;
  m_bEncrypted = 1;
  return kStatusOk;
}

// ---- the daemon's own key commands ------------------------------------------------------

std::uint32_t CKavroDeviceComm::SelectFile(unsigned int fileId) {
  // A SELECT by a 2-byte file id written big-endian after the header; id 0x1234 makes the command
  // end in 12 34.
  unsigned char command[7] = {0x00, 0xA4, 0x00, 0x00, 0x02};
  BigEndian::UInt16ToBytes(static_cast<std::uint16_t>(fileId), command + 5);
  // 0 on success; otherwise the last error, either kStatusBase plus the key's status word or a
  // transport or channel error.
  return Execute(command, sizeof(command)) == kStatusOk ? 0 : m_dwLastError;
}

std::uint32_t CKavroDeviceComm::ReadDeviceInfo(_S_DEV_INFO_BLOCK* info) {
  unsigned char command[5] = {0xF0, 0xF6, 0x00, 0x00, 0x00};
  if (Execute(command, sizeof(command)) != kStatusOk) return m_dwLastError;
  // Bytes the key did not send stay zero.
  _S_DEV_INFO_BLOCK block{};
  // Copies at most the block's size, so a longer reply is cut.
  std::memcpy(&block, m_pbReply, std::min<std::size_t>(m_dwReplyLength, sizeof(block)));
  // A reply too short to hold the units, or units of 0 (no chunk could ever move), is refused.
  const std::uint8_t units = static_cast<std::uint8_t>(block.bBufferUnits & kBufferUnitsMask);
  if (units == 0) {
    KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_ERROR,
              "device information of %u bytes without buffer units\n", m_dwReplyLength);
    m_dwLastError = kGeneralError;
    return m_dwLastError;
  }
  // Cached for TransferChunks, which reads the device information itself only while this is 0. A
  // units byte of 0x84 gives 4 units, that is 512-byte chunks.
  m_bBufferUnits = units;
  if (info != nullptr) *info = block;
  return 0;
}

// Refreshes only the cached buffer units and returns ReadDeviceInfo's result.
std::uint32_t CKavroDeviceComm::GetCOSBuffSize() { return ReadDeviceInfo(nullptr); }

unsigned int CKavroDeviceComm::MaxReadChunk() const noexcept {
  // The room is the reply buffer minus the transport's reply prefix; under the channel it shrinks
  // to the largest inner reply for the session's key type. The 2 taken off leave space for the
  // status word.
  const unsigned int room = kReplyBufferSize - ZizeUsb::kBotReplyPrefix;
  const unsigned int inner =
      m_bEncrypted ? ZizeChannel::LargestInnerReply(m_bKeyType, room) : room;
  return inner - 2;
}

std::uint32_t CKavroDeviceComm::TransferChunks(bool update, unsigned int offset,
                                               unsigned int length, unsigned char* data,
                                               unsigned int* received) {
  // Starts at 0, so a failure before any chunk reports nothing moved.
  if (received != nullptr) *received = 0;
  if (m_bBufferUnits == 0) {
    std::uint32_t rc = ReadDeviceInfo(nullptr);
    if (rc != 0) return rc;
  }
  // A zero length succeeds without touching data, but only after the buffer units are known.
  if (length == 0) return 0;
  // The command carries a 16-bit offset: a range past it would silently wrap.
  if (data == nullptr || offset > 0xFFFF || length > 0x10000 - offset) {
    // Offset 0xFF00 with length 0x100 is accepted; with length 0x101 it is refused.
    m_dwLastError = kGeneralError;
    return m_dwLastError;
  }
  // The chunk size used after a refused chunk; a chunk already this small that fails ends the
  // transfer.
  const unsigned int fallback = update ? kUpdateFallbackChunk : kReadFallbackChunk;
  // Each buffer unit counts 128 bytes, so 4 units give 512-byte chunks.
  unsigned int chunkSize = m_bBufferUnits * 128u;
  // A key whose buffer holds more than the reply buffer: a longer reply could not be received,
  // and its unread rest would be taken as the reply of the next command.
  if (!update) chunkSize = std::min(chunkSize, MaxReadChunk());
  // Holds the 7-byte header plus one full chunk of data for an update; a read carries no data.
  std::vector<unsigned char> command(7 + (update ? chunkSize : 0));
  bool whole = true;  // every chunk so far brought all its bytes
  for (unsigned int done = 0; done < length;) {
    // The last chunk takes what is left: 1000 bytes in 512-byte chunks go as 512, then 488.
    const unsigned int chunk = std::min(length - done, chunkSize);
    command[0] = 0x00;
    // UPDATE BINARY or READ BINARY, with the offset big-endian in P1-P2.
    command[1] = update ? 0xD6 : 0xB0;
    BigEndian::UInt16ToBytes(static_cast<std::uint16_t>(offset + done), &command[2]);
    unsigned int n = 4;
    // Up to 255, the length takes one byte, a 5-byte header. Above that it takes the extended
    // form, 00 plus two bytes, a 7-byte header; 488 goes as 00 01 E8.
    if (chunk <= 255) {
      command[n++] = static_cast<unsigned char>(chunk);
    } else {
      command[n++] = 0x00;
      BigEndian::UInt16ToBytes(static_cast<std::uint16_t>(chunk), &command[n]);
      n += 2;
    }
    if (update) {
      std::memcpy(&command[n], data + done, chunk);
      n += chunk;
    }
    const int sw = Execute(command.data(), n);
    if (sw == kStatusOk) {
      // A read may bring fewer bytes than asked; an update counts the whole chunk as written.
      const unsigned int got = update ? chunk : std::min(m_dwReplyLength, chunk);
      if (!update) std::memcpy(data + done, m_pbReply, got);
      // Advances only while every earlier chunk was whole, so it marks the unbroken prefix. A
      // first 512-byte chunk that brings 500 leaves it at 500, whatever follows.
      if (whole && received != nullptr) *received = done + got;
      whole = whole && got == chunk;
      done += chunk;
      continue;
    }
    // A security status, a lost key, or a failure at or below the fallback size ends the transfer
    // with the last error. Any other failure retries the same offset at the fallback size.
    if (sw == kStatusSecurity || m_dwLastError == kNoDevice || chunkSize <= fallback)
      return m_dwLastError;
    chunkSize = fallback;
  }
  return 0;
}

std::uint32_t CKavroDeviceComm::ReadBin(unsigned int offset, unsigned int length,
                                        unsigned char* out, unsigned int* received) {
  return TransferChunks(false, offset, length, out, received);
}

std::uint32_t CKavroDeviceComm::UpdateBin(unsigned int offset, unsigned int length,
                                          unsigned char* data, unsigned int* written) {
  return TransferChunks(true, offset, length, data, written);
}

std::uint32_t CKavroDeviceComm::GetDevShellNum(char* shellNumber, unsigned char* flag) {
  _S_DEV_INFO_BLOCK info{};
  // Also refreshes the cached buffer units before the chunked reads below.
  std::uint32_t rc = ReadDeviceInfo(&info);
  if (rc != 0) return rc;
  if (shellNumber != nullptr) {
    // The whole field is copied, so shellNumber needs room for sizeof(info.szShellNumber) bytes.
    std::memcpy(shellNumber, info.szShellNumber, sizeof(info.szShellNumber));
  }
  if ((rc = SelectFile(ZizeSession::KAVRO_INSIDE_FILE_TOKENINFO)) != 0) return rc;
  // The token block of A311, read in the two pieces the key expects: the input options (not
  // used here), then the token information.
  _S_DEV_TOKEN_BLOCK token{};
  // token starts zeroed, so any bytes these reads do not bring stay 0, and the flags below then
  // read as 0.
  ReadBin(offsetof(_S_DEV_TOKEN_BLOCK, bInputOptions), sizeof(token.bInputOptions),
          token.bInputOptions);
  ReadBin(offsetof(_S_DEV_TOKEN_BLOCK, tokenInfo), sizeof(token.tokenInfo),
          reinterpret_cast<unsigned char*>(&token.tokenInfo));
  if (flag != nullptr) {
    // flags is read little-endian at its offset within the CK_TOKEN_INFO32 bytes.
    const std::uint32_t flags = KRW::Helper::LittleEndian::UInt32FromBytes(
        reinterpret_cast<const unsigned char*>(&token.tokenInfo) +
        offsetof(CK_TOKEN_INFO32, flags));
    *flag = (flags & KAVRO_TOKEN_USER_PIN_TO_BE_CHANGED) != 0 ? 0 : 1;
  }
  return 0;
}

std::uint32_t CKavroDeviceComm::GetDevCustomID(KRW::CString& model) {
  if (!IsConnected()) {
    KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_ERROR,
              "m_deviceBase == NULL || strDevName.IsEmpty()\n");
    return kGeneralError;
  }
  // Both selections must succeed before the channel is tried.
  std::uint32_t rc = SelectFile(ZizeSession::KAVRO_INSIDE_FILE_DF);
  if (rc != 0) {
    KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_ERROR,
              " GetDevCustomID SelectFile KAVRO_INSIDE_FILE_DF error :%x \n", rc);
    return rc;
  }
  rc = SelectFile(ZizeSession::KAVRO_INSIDE_FILE_FORMATINFO);
  if (rc != 0) {
    KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_ERROR,
              " GetDevCustomID SelectFile KAVRO_INSIDE_FILE_FORMATINFO error :%x \n", rc);
    return rc;
  }
  // A refused channel is not an error here; the model code is then read in plain.
  const bool channel = StartEncryptSession() == kStatusOk;
  if (channel) {
    std::printf("startencryptsession ok\n");
    std::fflush(stdout);
  }
  _S_DEV_POLICY_BLOCK policy{};
  unsigned int received = 0;
  rc = ReadBin(offsetof(_S_DEV_POLICY_BLOCK, szModelCode), sizeof(policy.szModelCode),
               reinterpret_cast<unsigned char*>(policy.szModelCode), &received);
  if (rc == 0 && received != sizeof(policy.szModelCode)) {
    // Fewer bytes than a model code: no model code read, not a key of another model.
    KRW_TRACE(g_DevSockTrace, KRW::KRW_TRACE_LEVEL_ERROR,
              " GetDevCustomID read %u of %u bytes \n", received,
              static_cast<unsigned int>(sizeof(policy.szModelCode)));
    m_dwLastError = kGeneralError;
    rc = kGeneralError;
  }
  if (rc != 0) return rc;
  // The progress lines on stdout appear only when the channel started.
  if (channel) {
    std::printf("readbin ok\n");
    std::fflush(stdout);
  }
  model = KRW::CString(policy.szModelCode, sizeof(policy.szModelCode));
  return 0;
}

// ---- the PIN cache records ------------------------------------------------------------------

std::uint64_t CKavroDeviceComm::GetTimeStamp() {
  // Wall-clock milliseconds: tv_sec 5 and tv_usec 250000 give 5250.
  struct timeval now;
  gettimeofday(&now, nullptr);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000u +
         static_cast<std::uint64_t>(now.tv_usec) / 1000u;
}

// Each PIN cache call passes the current time from GetTimeStamp to m_pinCaches and returns its
// result unchanged.
void CKavroDeviceComm::SavePinCache(uid_t user, const unsigned char* request) {
  m_pinCaches.Save(user, request, GetTimeStamp());
}

bool CKavroDeviceComm::SavePinCacheIf(uid_t user, std::uint64_t read, const unsigned char* request,
                                      std::uint64_t* index) {
  return m_pinCaches.SaveIf(user, read, request, GetTimeStamp(), index);
}

unsigned int CKavroDeviceComm::GetPinCache(uid_t user, unsigned char* out) const {
  return m_pinCaches.Get(user, out);
}

unsigned int CKavroDeviceComm::GetRemotePinCacheIndex(uid_t user, unsigned char* out) const {
  return m_pinCaches.GetIndex(user, out);
}

// Empties every user's record, stamped with the current time.
void CKavroDeviceComm::EmptyPinCaches() { m_pinCaches.EmptyAll(GetTimeStamp()); }

// ---- left-overs of the session interface ------------------------------------------------

int CKavroDeviceComm::UnloadSCSISevrvices() {
  // Runs kextunload -c IOSCSIProtocolServices with an empty environment and waits for it. Returns
  // the tool's exit status, or -1 when it cannot start, the wait fails, or the tool did not exit
  // normally.
  static const char kTool[] = "/sbin/kextunload";
  char arg0[] = "kextunload";
  char arg1[] = "-c";
  char arg2[] = "IOSCSIProtocolServices";
  char* argv[] = {arg0, arg1, arg2, nullptr};
  char* envp[] = {nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, kTool, nullptr, nullptr, argv, envp) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The overload with an argument does nothing.
void CKavroDeviceComm::UnloadSCSISevrvices(int) {}
