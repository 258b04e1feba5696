// Fake bank plug-in: the entry points a browser bridge binds in a bank plug-in, scripted by the
// control file "fakebank.conf" in the working directory and recording every call with its
// arguments in "fakebank.calls" there. See README.md.
//
// One source, three builds: FAKEBANK_ENTRIES 8 exports this system's eight entry points (as
// librnbsQVTK72.so / librnbsQVTK73.so), 11 all eleven (as another maker's librnbsDLVA41.so),
// 0 none of them. A copy learns its tag ("72", "73", "41", ...) from its own file name.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "rnbhQVT.h"

#ifndef FAKEBANK_ENTRIES
#error "FAKEBANK_ENTRIES must be 0, 8 or 11"
#endif

#define FAKEBANK_VISIBLE __attribute__((visibility("default")))
#if FAKEBANK_ENTRIES >= 8
#define FAKEBANK_SYSTEM_ENTRY extern "C" FAKEBANK_VISIBLE
#else
#define FAKEBANK_SYSTEM_ENTRY extern "C"
#endif
#if FAKEBANK_ENTRIES >= 11
#define FAKEBANK_OTHER_ENTRY extern "C" FAKEBANK_VISIBLE
#else
#define FAKEBANK_OTHER_ENTRY extern "C"
#endif

namespace {

constexpr int kTooSmall = -1101;

// The tag: the two characters in front of the first ".so" of this library's file name.
std::string OwnTag() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&OwnTag), &info) == 0 || info.dli_fname == nullptr)
    return "??";
  std::string name = info.dli_fname;
  std::string::size_type slash = name.rfind('/');
  if (slash != std::string::npos) name.erase(0, slash + 1);
  std::string::size_type so = name.find(".so");
  return so != std::string::npos && so >= 2 ? name.substr(so - 2, 2) : "??";
}

// Control values: \\, \n, \r, \t and \xHH stand for their bytes.
std::string Unescape(const std::string& in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '\\' || i + 1 == in.size()) {
      out += in[i];
      continue;
    }
    char c = in[++i];
    if (c == 'n') out += '\n';
    else if (c == 'r') out += '\r';
    else if (c == 't') out += '\t';
    else if (c == 'x' && i + 2 < in.size()) {
      out += static_cast<char>(std::strtol(in.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else out += c;
  }
  return out;
}

// Escaped form of bytes for the call log: printable ASCII as is, the rest as \xHH.
std::string Show(const char* data, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}
std::string Show(const char* text) { return text != nullptr ? Show(text, std::strlen(text)) : "(null)"; }

// The control file, read anew at every call: lines "<tag>.<Entry>.<field>=<value>" or
// "<Entry>.<field>=<value>" for every tag; the tagged line wins.
class Control {
 public:
  Control(const std::string& entry) : m_tag(OwnTag()), m_entry(entry) {
    std::ifstream in("fakebank.conf");
    std::string line;
    while (std::getline(in, line)) {
      std::string::size_type eq = line.find('=');
      if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
      m_values[line.substr(0, eq)] = Unescape(line.substr(eq + 1));
    }
  }

  bool Has(const std::string& field) const { return Find(field) != nullptr; }
  std::string Text(const std::string& field, const std::string& fallback = "") const {
    const std::string* v = Find(field);
    return v != nullptr ? *v : fallback;
  }
  int Int(const std::string& field, int fallback) const {
    const std::string* v = Find(field);
    return v != nullptr ? std::atoi(v->c_str()) : fallback;
  }
  const std::string& Tag() const { return m_tag; }

  // Side effects every entry point offers: a text printed on standard output, and a child left
  // behind that writes to standard output some seconds later.
  void Misbehave() const {
    if (Has("stdout")) {
      std::fputs(Text("stdout").c_str(), stdout);
      std::fflush(stdout);
    }
    int delay = Int("child", 0);
    if (delay > 0) {
      std::string command = "(sleep " + std::to_string(delay) + "; echo fakebank-child-" + m_tag +
                            ") &";
      if (std::system(command.c_str()) != 0) std::fputs("fakebank: child not started\n", stderr);
    }
  }

  // One line in fakebank.calls: "<tag> <Entry> <arguments>".
  void Record(const std::string& arguments) const {
    std::ofstream log("fakebank.calls", std::ios::app);
    log << m_tag << ' ' << m_entry << ' ' << arguments << '\n';
  }

 private:
  const std::string* Find(const std::string& field) const {
    auto v = m_values.find(m_tag + "." + m_entry + "." + field);
    if (v == m_values.end()) v = m_values.find(m_entry + "." + field);
    return v != m_values.end() ? &v->second : nullptr;
  }

  std::string m_tag;
  std::string m_entry;
  std::map<std::string, std::string> m_values;
};

// Result of a call: "ret", or "ret.size" for a size query when given.
int Result(const Control& c, bool sizeQuery, int fallback = 0) {
  int ret = c.Int("ret", fallback);
  return sizeQuery ? c.Int("ret.size", ret) : ret;
}

// The text entry points of the form (out, &len): with out null, *len becomes the size ("size",
// else the text and its terminator); with out, the text and its terminator are written when they
// fit the room *len (or always, with "room=ignore"), else -1101 with the size needed.
int WriteSized(const Control& c, char* out, int* len, const std::string& arguments) {
  const std::string text = c.Text("text");
  const int needed = static_cast<int>(text.size()) + 1;
  c.Record(arguments + (out == nullptr ? " out=null" : " out=area") +
           " len=" + (len != nullptr ? std::to_string(*len) : "null"));
  c.Misbehave();
  if (len == nullptr) return -1;
  if (out == nullptr) {
    *len = c.Int("size", needed);
    return Result(c, true);
  }
  if (needed > *len && c.Text("room") != "ignore") {
    *len = needed;
    return kTooSmall;
  }
  std::memcpy(out, text.c_str(), text.size() + 1);
  *len = static_cast<int>(text.size());
  return Result(c, false);
}

// The entry points without a room (CheckDriver, CheckDevice, CheckWorkStatus): the text and its
// terminator are written.
int WriteUnsized(const Control& c, char* out) {
  const std::string text = c.Text("text");
  c.Record(out == nullptr ? "out=null" : "out=area");
  c.Misbehave();
  if (out != nullptr) std::memcpy(out, text.c_str(), text.size() + 1);
  return Result(c, false);
}

// Entry points of the form (out) -> size, text written into out (AddFormData, GetDataToKey).
int WriteQueried(const Control& c, char* out, const std::string& text, const std::string& arguments) {
  c.Record(arguments + (out == nullptr ? " out=null" : " out=area"));
  c.Misbehave();
  if (out == nullptr) return c.Int("size", static_cast<int>(text.size()) + 1);
  std::memcpy(out, text.c_str(), text.size() + 1);
  return Result(c, false);
}

// Copies bytes into an output of room *len, or fails -1101 when they do not fit.
bool CopyOut(const Control& c, const std::string& bytes, char* out, int* len) {
  if (static_cast<int>(bytes.size()) > *len && c.Text("room") != "ignore") return false;
  std::memcpy(out, bytes.data(), bytes.size());
  *len = static_cast<int>(bytes.size());
  return true;
}

// Load-time output: proves that the host has moved its protocol off standard output first.
struct LoadTime {
  LoadTime() {
    Control c("load");
    if (c.Has("stdout")) {
      std::fputs(c.Text("stdout").c_str(), stdout);
      std::fflush(stdout);
    }
  }
} s_loadTime;

}  // namespace

FAKEBANK_SYSTEM_ENTRY int GetMediaID(char* out, int* ioLen) {
  return WriteSized(Control("GetMediaID"), out, ioLen, "");
}

FAKEBANK_SYSTEM_ENTRY int GetListNum() {
  Control c("GetListNum");
  c.Record("");
  c.Misbehave();
  return c.Int("ret", 0);
}

FAKEBANK_SYSTEM_ENTRY int CheckDriver(char* out) { return WriteUnsized(Control("CheckDriver"), out); }

FAKEBANK_SYSTEM_ENTRY int CheckDevice(char* errInfo) {
  return WriteUnsized(Control("CheckDevice"), errInfo);
}

FAKEBANK_SYSTEM_ENTRY int GetDeviceSN(char* subjectDN, char* out, int* outLen) {
  return WriteSized(Control("GetDeviceSN"), out, outLen, "dn=" + Show(subjectDN));
}

FAKEBANK_SYSTEM_ENTRY int CheckWorkStatus(char* errInfo) {
  return WriteUnsized(Control("CheckWorkStatus"), errInfo);
}

FAKEBANK_SYSTEM_ENTRY int getAllCertDN(char* keySN, char* out, int* outLen) {
  return WriteSized(Control("getAllCertDN"), out, outLen, "sn=" + Show(keySN));
}

// Signature and certificate: "sig" and "cert" (default SIG(<plain>) and CERT(<dn>)); the size
// query answers "siglen" and "certlen" (default their lengths).
FAKEBANK_SYSTEM_ENTRY int GetSignature(char* plain, int plainLen, char* dn, int dnLen,
                                       char* hashType, int hashTypeLen, char* sigOut,
                                       int* sigLen, char* certOut, int* certLen) {
  Control c("GetSignature");
  std::ostringstream args;
  args << "plain=" << (plain != nullptr && plainLen >= 0 ? Show(plain, plainLen) : "(null)")
       << " plainLen=" << plainLen
       << " dn=" << (dn != nullptr && dnLen >= 0 ? Show(dn, dnLen) : "(null)") << " dnLen=" << dnLen
       << " hash=" << (hashType != nullptr && hashTypeLen >= 0 ? Show(hashType, hashTypeLen) : "(null)")
       << " hashLen=" << hashTypeLen << (sigOut == nullptr ? " sig=null" : " sig=area")
       << " sigLen=" << (sigLen != nullptr ? *sigLen : -1)
       << (certOut == nullptr ? " cert=null" : " cert=area")
       << " certLen=" << (certLen != nullptr ? *certLen : -1);
  c.Record(args.str());
  c.Misbehave();
  if (sigLen == nullptr || certLen == nullptr) return -1;
  const std::string sig = c.Text("sig", "SIG(" + std::string(plain, plain ? plainLen : 0) + ")");
  const std::string cert = c.Text("cert", "CERT(" + std::string(dn, dn ? dnLen : 0) + ")");
  if (sigOut == nullptr) {
    *sigLen = c.Int("siglen", static_cast<int>(sig.size()));
    *certLen = c.Int("certlen", static_cast<int>(cert.size()));
    return Result(c, true);
  }
  if (certOut == nullptr || !CopyOut(c, sig, sigOut, sigLen) || !CopyOut(c, cert, certOut, certLen))
    return kTooSmall;
  return Result(c, false);
}

FAKEBANK_OTHER_ENTRY int AddFormData(bool isShow, int index, const char* key, const char* value,
                                     char* out) {
  Control c("AddFormData");
  const std::string text =
      c.Text("text", std::string(key ? key : "") + "=" + (value ? value : "") + ";");
  return WriteQueried(c, out, text,
                      "isShow=" + std::to_string(isShow ? 1 : 0) + " index=" +
                          std::to_string(index) + " key=" + Show(key) + " value=" + Show(value));
}

FAKEBANK_OTHER_ENTRY int GetDataToKey(char* out, const char* formData) {
  Control c("GetDataToKey");
  const std::string text = c.Text("text", "DATA[" + std::string(formData ? formData : "") + "]");
  return WriteQueried(c, out, text, "form=" + Show(formData));
}

// The PKCS#7 text: "text" (default P7[<cert>|<sig>|<attach>]); "ret" 0 answers false.
FAKEBANK_OTHER_ENTRY bool PackSignDataP7(const char* cert, int certLen, const char* sig,
                                         int sigLen, char* out, int* outLen, const char* attach,
                                         int attachLen) {
  Control c("PackSignDataP7");
  const std::string certText(cert ? cert : "", cert && certLen > 0 ? certLen : 0);
  const std::string sigText(sig ? sig : "", sig && sigLen > 0 ? sigLen : 0);
  const std::string attachText = attach ? std::string(attach, attachLen > 0 ? attachLen : 0) : "";
  std::ostringstream args;
  args << "cert=" << Show(certText.data(), certText.size()) << " certLen=" << certLen
       << " sig=" << Show(sigText.data(), sigText.size()) << " sigLen=" << sigLen
       << (out == nullptr ? " out=null" : " out=area")
       << " outLen=" << (outLen != nullptr ? *outLen : -1)
       << " attach=" << (attach ? Show(attachText.data(), attachText.size()) : "(null)")
       << " attachLen=" << attachLen;
  c.Record(args.str());
  c.Misbehave();
  if (outLen == nullptr) return false;
  const std::string text =
      c.Text("text", "P7[" + certText + "|" + sigText + "|" + attachText + "]");
  if (out == nullptr) {
    *outLen = c.Int("size", static_cast<int>(text.size()));
  } else {
    // The caller's area holds *outLen bytes and a terminator.
    if (static_cast<int>(text.size()) > *outLen) return false;
    std::memcpy(out, text.c_str(), text.size() + 1);
  }
  return c.Int("ret", 1) != 0;
}
