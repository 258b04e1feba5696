// nativernb's input as the browser sends it: frames of a 32-bit length and a request's JSON text,
// served one after the other by the host's request loop over fake bank plug-ins ("41" with all
// eleven entry points, "72" with this system's eight, "26" with none; any other key has none).
// The fakes echo what the request handed them, so its bytes reach the replies. Whatever the
// input, the loop ends, and everything it wrote is whole frames of at most 1 MiB, each a JSON
// object of valid UTF-8 with the string members "action" and "responseData" and nothing else.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <rapidjson/document.h>
#include <rapidjson/encodings.h>

#include "Framing.h"
#include "PluginTable.h"
#include "RequestDispatch.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fuzz_native_requests: %s\n", what);
  __builtin_trap();
}

// ---- the fake plug-ins: room honoured, -1101 and the size needed when it is too small ----------
int Put(const std::string& text, char* out, int* len) {
  const int need = static_cast<int>(text.size()) + 1;
  if (out == nullptr || *len < need) {
    *len = need;
    return out == nullptr ? 0 : -1101;
  }
  std::memcpy(out, text.c_str(), text.size() + 1);
  *len = static_cast<int>(text.size());
  return 0;
}

int FakeMediaID(char* out, int* len) { return Put("RNB7300000000001|RNB7300000000002", out, len); }
int FakeListNum() { return 2; }
int FakeUnsized(char* out) {
  std::strcpy(out, "There is not any UsbKey.");
  return 0;
}
int FakeDeviceSN(char* dn, char* out, int* len) { return Put(std::string("SN:") + dn, out, len); }
int FakeCertDN(char* serial, char* out, int* len) {
  return Put(std::string("CN=") + serial + "||CN=\xE4\xB8\xAD", out, len);
}
int FakeFormData(bool, int index, const char* key, const char* value, char* out) {
  const std::string text = std::to_string(index) + ":" + key + "=" + value + ";";
  if (out != nullptr) std::memcpy(out, text.c_str(), text.size() + 1);
  return static_cast<int>(text.size()) + 1;
}
int FakeDataToKey(char* out, const char* formData) {
  const std::string text = std::string("DATA[") + formData + "]";
  if (out != nullptr) std::memcpy(out, text.c_str(), text.size() + 1);
  return static_cast<int>(text.size()) + 1;
}
// The signature is the plain text's bytes, the certificate the DN's.
int FakeSignature(char* plain, int plainLen, char* dn, int dnLen, char*, int, char* sigOut,
                  int* sigLen, char* certOut, int* certLen) {
  if (plainLen < 1) return -10003;
  if (sigOut == nullptr) {
    *sigLen = plainLen;
    *certLen = std::max(dnLen, 1);
    return 0;
  }
  if (*sigLen < plainLen || *certLen < dnLen) return -1101;
  std::memcpy(sigOut, plain, static_cast<std::size_t>(plainLen));
  std::memcpy(certOut, dn, static_cast<std::size_t>(dnLen));
  *sigLen = plainLen;
  *certLen = std::max(dnLen, 1);
  return 0;
}
bool FakePack(const char* cert, int certLen, const char* sig, int sigLen, char* out, int* outLen,
              const char* attach, int attachLen) {
  std::string text = "P7[" + std::string(cert, static_cast<std::size_t>(certLen)) + "|" +
                     std::string(sig, static_cast<std::size_t>(sigLen)) + "|";
  if (attach != nullptr) text.append(attach, static_cast<std::size_t>(attachLen));
  text += "]";
  if (out != nullptr) std::memcpy(out, text.data(), text.size());
  *outLen = static_cast<int>(text.size());
  return true;
}

int g_in = -1;   // the protocol input: the host reads it through a copy sharing its offset
int g_out = -1;  // the protocol output, likewise

// A descriptor of its own whose copy the host takes for standard input or output.
int PlaceAt(int standard) {
  const int fd = memfd_create("fuzz_native_requests", MFD_CLOEXEC);
  if (fd < 0 || dup2(fd, standard) != standard) Fail("no memory file");
  return fd;
}

std::string Written() {
  const off_t size = lseek(g_out, 0, SEEK_END);
  std::string all(static_cast<std::size_t>(size), '\0');
  if (size > 0 && pread(g_out, &all[0], all.size(), 0) != size) Fail("output unreadable");
  return all;
}

void CheckReply(const std::string& text) {
  rapidjson::Document doc;
  doc.Parse<rapidjson::kParseValidateEncodingFlag>(text.c_str(), text.size());
  if (doc.HasParseError() || !doc.IsObject() || doc.MemberCount() != 2)
    Fail("a reply that is not one JSON object of two members");
  const auto action = doc.FindMember("action");
  const auto data = doc.FindMember("responseData");
  if (action == doc.MemberEnd() || !action->value.IsString() || data == doc.MemberEnd() ||
      !data->value.IsString())
    Fail("a reply without its two strings");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_in = PlaceAt(STDIN_FILENO);
  // Standard output is the host's protocol from here on; libFuzzer speaks on standard error.
  g_out = PlaceAt(STDOUT_FILENO);
  if (!TakeProtocolDescriptors()) Fail("no protocol descriptors");
  PluginFunctions full;
  full.GetMediaID = &FakeMediaID;
  full.GetListNum = &FakeListNum;
  full.CheckDriver = &FakeUnsized;
  full.CheckDevice = &FakeUnsized;
  full.GetDeviceSN = &FakeDeviceSN;
  full.CheckWorkStatus = &FakeUnsized;
  full.getAllCertDN = &FakeCertDN;
  full.GetSignature = &FakeSignature;
  PluginFunctions system = full;
  full.AddFormData = &FakeFormData;
  full.GetDataToKey = &FakeDataToKey;
  full.PackSignDataP7 = &FakePack;
  g_PluginMap["41"] = full;
  g_PluginMap["72"] = system;
  g_PluginMap["26"] = PluginFunctions();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (ftruncate(g_in, 0) != 0 || ftruncate(g_out, 0) != 0 ||
      (size > 0 && pwrite(g_in, data, size, 0) != static_cast<ssize_t>(size)) ||
      lseek(g_in, 0, SEEK_SET) != 0 || lseek(g_out, 0, SEEK_SET) != 0)
    Fail("memory file refused");
  if (ServeRequests() != 0) Fail("the host ended with a status other than 0");
  const std::string all = Written();
  for (std::size_t at = 0; at < all.size();) {
    if (all.size() - at < 4) Fail("a frame's length cut short");
    std::uint32_t length = 0;
    for (int i = 3; i >= 0; --i)
      length = (length << 8) | static_cast<unsigned char>(all[at + static_cast<std::size_t>(i)]);
    at += 4;
    if (length > kMaxReplyLength || length > all.size() - at) Fail("a frame too long");
    CheckReply(all.substr(at, length));
    at += length;
  }
  return 0;
}
