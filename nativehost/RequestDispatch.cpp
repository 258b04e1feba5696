// The requests of the native-messaging host: each length-prefixed JSON request read from the
// protocol input is dispatched by its "type" to the bank plug-in its "strType" names, and each
// reply written as one frame.
#include "RequestDispatch.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "Framing.h"
#include "HostLog.h"
#include "PluginTable.h"
#include "Reply.h"
#include "RequestText.h"

namespace {

namespace E = BankPluginEntries;

// What became of a request.
enum class Outcome {
  kServed,     // ended normally: the host logs that it still runs and reads the next request
  kNoReply,    // no reply (the signing's size call failed, or the reply was longer than the
               // browser takes): the next request is read
  kStop,       // the host ends (exit status 0) without a reply
};

// Smallest result areas handed to the plug-ins, and the area of the entry points that take no
// room (CheckDriver, CheckDevice).
constexpr int kSerialArea = 60;
constexpr int kNameArea = 256;
constexpr int kNoRoomArea = 1024;
// Last result of a signing whose plug-in answered a size the host cannot use, or whose PKCS#7 is
// longer than the browser takes.
constexpr std::int32_t kUnusableSize = -1102;

using E::UsableSize;

// A zeroed result area with one more zero byte behind its room, so its text always ends inside.
class ResultArea {
 public:
  explicit ResultArea(int room) : m_bytes(static_cast<std::size_t>(room) + 1, '\0'), m_room(room) {}
  char* Data() { return m_bytes.data(); }
  int Room() const { return m_room; }
  std::string Text() const { return std::string(m_bytes.data()); }

 private:
  std::vector<char> m_bytes;
  int m_room;
};

// Calls an entry point of the form (out, &len): first with a null output for the size, then with
// an area of at least `least` bytes that also holds that size and a terminator, len being its
// room (again in a larger one when the result outgrew it meanwhile, E::CallInRoom). Returns the
// last call's result and its area's text.
template <typename Call>
int CallSized(Call call, int least, std::string& text) {
  std::unique_ptr<ResultArea> area;
  const int result = E::CallInRoom(call, least, [&](int room) {
    area = std::make_unique<ResultArea>(room);
    return area->Data();
  });
  text = area->Text();
  return result;
}

// Typed access to the members of a request.
class Request {
 public:
  explicit Request(const rapidjson::Document& doc) : m_doc(doc) {}

  bool Text(const char* name, std::string& out) const {
    auto m = m_doc.FindMember(name);
    if (m == m_doc.MemberEnd() || !m->value.IsString()) return false;
    out = m->value.GetString();  // used as NUL-terminated text
    return true;
  }
  bool Flag(const char* name, bool& out) const {
    auto m = m_doc.FindMember(name);
    if (m == m_doc.MemberEnd() || !m->value.IsBool()) return false;
    out = m->value.GetBool();
    return true;
  }
  bool Int32(const char* name, std::int32_t& out) const {
    auto m = m_doc.FindMember(name);
    if (m == m_doc.MemberEnd() || !m->value.IsInt()) return false;
    out = m->value.GetInt();
    return true;
  }

 private:
  const rapidjson::Document& m_doc;
};

class NativeHost {
 public:
  // Serves one request; readable is false when its text was no JSON the host takes.
  Outcome Serve(const rapidjson::Document& doc, bool readable);

 private:
  using Handler = Outcome (NativeHost::*)(const Request&);
  struct Action {
    const char* name;
    Handler handler;
  };

  Outcome GetMediaID(const Request& r);
  Outcome GetMediaIDCounts(const Request& r);
  Outcome CheckDriver(const Request& r);
  Outcome CheckDevice(const Request& r);
  Outcome GetAllCertDN(const Request& r);
  Outcome GetAllMediaID(const Request& r);
  Outcome GetAllMediaIDCounts(const Request& r);
  Outcome GetDeviceID(const Request& r);
  Outcome GetLastErrorNum(const Request& r);
  Outcome GetManageCtrlVersion(const Request& r);
  Outcome CheckDriverEdition(const Request& r);
  Outcome AddFormData(const Request& r);
  Outcome AddCommonData(const Request& r);
  Outcome GetDataToKey(const Request& r);
  Outcome GetSignAndPackageP7(const Request& r);

  // Replies of fixed form, and the generic reply that echoes the action name. A reply longer than
  // the browser takes is not written: it is logged, and the request gets no reply (kNoReply).
  // logged is what the log shows of it, when that is not the reply itself.
  Outcome Send(const std::string& reply, const std::string* logged = nullptr);
  Outcome SendResponse(const std::string& action, const std::string& text) {
    return Send(ReplyText(action, text));
  }
  Outcome AllFailed() { return Send(ReplyTextSpaced(m_action, "All Failed")); }
  // Reads "strType" and selects its plug-in. False when the request cannot be served; outcome
  // is then what became of it (the "All Failed" reply, or the stop after notFoundLine).
  bool Selected(const Request& r, PluginMap::const_iterator& p, Outcome& outcome,
                const char* notFoundLine = "%s so not find");
  // CheckDriver and CheckDevice: an entry point that writes a text without a room.
  Outcome UnsizedText(const Request& r, int (*PluginFunctions::*entry)(char*), const char* symbol,
                      const char* action);
  // Stops when a selected plug-in lacks an entry point the action calls.
  Outcome Missing(const char* symbol) {
    LogPrintf("%s function not find", symbol);
    return Outcome::kStop;
  }

  static const Action kActions[];

  std::string m_action;
  std::string m_formData;
  std::string m_commonData;
  std::int32_t m_lastResult = 0;
};

const NativeHost::Action NativeHost::kActions[] = {
    {"getMediaID", &NativeHost::GetMediaID},
    {"getMediaIDCounts", &NativeHost::GetMediaIDCounts},
    {"checkDriver", &NativeHost::CheckDriver},
    {"checkDevice", &NativeHost::CheckDevice},
    {"getAllCertDN", &NativeHost::GetAllCertDN},
    {"getAllMediaID", &NativeHost::GetAllMediaID},
    {"getAllMediaIDCounts", &NativeHost::GetAllMediaIDCounts},
    {"getDeviceID", &NativeHost::GetDeviceID},
    {"getLastErrorNum", &NativeHost::GetLastErrorNum},
    {"getManageCtrlVersion", &NativeHost::GetManageCtrlVersion},
    {"checkDriverEdition", &NativeHost::CheckDriverEdition},
    {"AddFormData", &NativeHost::AddFormData},
    {"AddCommonData", &NativeHost::AddCommonData},
    {"GetDataToKey", &NativeHost::GetDataToKey},
    {"GetSignAndPackageP7", &NativeHost::GetSignAndPackageP7},
};

Outcome NativeHost::Serve(const rapidjson::Document& doc, bool readable) {
  m_action.clear();
  readable = readable && doc.IsObject() && Request(doc).Text("type", m_action);
  LogPrintf("Accept command:%s", m_action.c_str());
  if (!readable) return AllFailed();
  for (const Action& action : kActions) {
    if (m_action == action.name) return (this->*action.handler)(Request(doc));
  }
  return AllFailed();  // an action outside the table: "All Failed" with its name
}

Outcome NativeHost::Send(const std::string& reply, const std::string* logged) {
  if (reply.size() > kMaxReplyLength) {
    LogPrintf("Send refused: a reply of %zu bytes to %s is longer than the browser takes (%zu)",
              reply.size(), m_action.c_str(), kMaxReplyLength);
    return Outcome::kNoReply;
  }
  WriteMessage(reply);
  LogPrintf("Send:%s", (logged != nullptr ? *logged : reply).c_str());
  return Outcome::kServed;
}

bool NativeHost::Selected(const Request& r, PluginMap::const_iterator& p, Outcome& outcome,
                          const char* notFoundLine) {
  std::string type;
  if (!r.Text("strType", type)) {
    outcome = AllFailed();
    return false;
  }
  outcome = Outcome::kStop;
  return SelectPlugin(type, p, notFoundLine);
}

Outcome NativeHost::UnsizedText(const Request& r, int (*PluginFunctions::*entry)(char*),
                                const char* symbol, const char* action) {
  PluginMap::const_iterator p;
  Outcome outcome;
  if (!Selected(r, p, outcome)) return outcome;
  if (p->second.*entry == nullptr) return Missing(symbol);
  ResultArea area(kNoRoomArea);
  (p->second.*entry)(area.Data());  // its result is not used
  return Send(ReplyText(action, area.Text()));
}

Outcome NativeHost::GetMediaID(const Request& r) {
  PluginMap::const_iterator p;
  Outcome outcome;
  if (!Selected(r, p, outcome)) return outcome;
  if (p->second.GetMediaID == nullptr) return Missing(E::kGetMediaID);
  std::string text;
  m_lastResult = CallSized(p->second.GetMediaID, kSerialArea, text);
  return Send(ReplyText("getMediaID", text));
}

Outcome NativeHost::GetMediaIDCounts(const Request& r) {
  PluginMap::const_iterator p;
  Outcome outcome;
  if (!Selected(r, p, outcome)) return outcome;
  if (p->second.GetListNum == nullptr) return Missing(E::kGetListNum);
  return Send(ReplyText("getMediaIDCounts", std::to_string(p->second.GetListNum())));
}

Outcome NativeHost::CheckDriver(const Request& r) {
  return UnsizedText(r, &PluginFunctions::CheckDriver, E::kCheckDriver, "checkDriver");
}

Outcome NativeHost::CheckDevice(const Request& r) {
  return UnsizedText(r, &PluginFunctions::CheckDevice, E::kCheckDevice, "checkDevice");
}

Outcome NativeHost::GetAllCertDN(const Request& r) {
  std::string serial, text;
  if (!r.Text("strSN", serial)) return AllFailed();
  PluginMap::const_iterator p;
  Outcome outcome;
  if (!Selected(r, p, outcome)) return outcome;
  PFN_getAllCertDN fn = p->second.getAllCertDN;
  if (fn == nullptr) return Missing(E::kGetAllCertDN);
  CallSized([&](char* out, int* len) { return fn(&serial[0], out, len); }, kNameArea, text);
  return Send(ReplyText("getAllCertDN", text));
}

Outcome NativeHost::GetAllMediaID(const Request&) {
  std::string joined;
  std::int32_t unlisted = 0;
  for (const auto& plugin : g_PluginMap) {
    if (plugin.second.GetMediaID == nullptr) continue;
    std::string text;
    m_lastResult = CallSized(plugin.second.GetMediaID, kSerialArea, text);
    if (E::KeysUnlisted(plugin.first.c_str(), m_lastResult)) {
      if (unlisted == 0) unlisted = m_lastResult;
    } else if (!text.empty()) {
      joined += text + "|";
    }
  }
  // Keys a plug-in could not list: answered as getMediaID answers its failure (no serial, the code
  // in the last result), not with the other serials without those keys.
  if (unlisted != 0) {
    m_lastResult = unlisted;
    LogPrintf("getAllMediaID failed:%d", unlisted);
    return Send(ReplyText("getAllMediaID", ""));
  }
  if (joined.empty()) {
    LogPrintf("getAllMediaID is NUll");
    return Outcome::kStop;
  }
  joined.pop_back();
  return Send(ReplyText("getAllMediaID", joined));
}

Outcome NativeHost::GetAllMediaIDCounts(const Request&) {
  int sum = 0;
  for (const auto& plugin : g_PluginMap) {
    if (plugin.second.GetListNum != nullptr) sum += plugin.second.GetListNum();
  }
  return Send(ReplyText("getAllMediaIDCounts", std::to_string(sum)));
}

Outcome NativeHost::GetDeviceID(const Request& r) {
  std::string dn, text;
  if (!r.Text("strDN", dn)) return AllFailed();
  PluginMap::const_iterator p;
  Outcome outcome;
  if (!Selected(r, p, outcome, "%s so getDeviceID not find")) return outcome;
  PFN_GetDeviceSN fn = p->second.GetDeviceSN;
  if (fn == nullptr) return Missing(E::kGetDeviceSN);
  CallSized([&](char* out, int* len) { return fn(&dn[0], out, len); }, kNameArea, text);
  return Send(ReplyText("getDeviceID", text));
}

Outcome NativeHost::GetLastErrorNum(const Request&) {
  return Send(ReplyTextSpaced("getLastErrorNum", std::to_string(m_lastResult)));
}

Outcome NativeHost::GetManageCtrlVersion(const Request&) {
  return Send(ReplyTextSpaced("getManageCtrlVersion", "1.1.1"));
}

Outcome NativeHost::CheckDriverEdition(const Request& r) {
  PluginMap::const_iterator p;
  Outcome outcome;
  if (!Selected(r, p, outcome, nullptr)) return outcome;
  return Send(ReplyTextSpaced("checkDriverEdition", "9.0.5-43"));
}

Outcome NativeHost::AddFormData(const Request& r) {
  bool isShow = false;
  std::int32_t index = 0;
  std::string key, value;
  if (!r.Flag("isShow", isShow) || !r.Int32("index", index) || !r.Text("key", key) ||
      !r.Text("value", value))
    return AllFailed();
  PluginMap::const_iterator p;
  Outcome outcome;
  if (!Selected(r, p, outcome)) return outcome;
  PFN_AddFormData fn = p->second.AddFormData;
  if (fn == nullptr) return Missing("addFormData");
  LogHex(reinterpret_cast<const unsigned char*>(key.c_str()), static_cast<int>(key.size()));
  LogHex(reinterpret_cast<const unsigned char*>(value.c_str()), static_cast<int>(value.size()));
  const int size = fn(isShow, index, key.c_str(), value.c_str(), nullptr);
  if (!UsableSize(size)) return AllFailed();
  ResultArea area(size);
  fn(isShow, index, key.c_str(), value.c_str(), area.Data());  // its result is not used
  // The form data grows only when its reply reaches the browser.
  std::string formData = m_formData + area.Text();
  const Outcome sent = SendResponse(m_action, formData);
  if (sent == Outcome::kServed) m_formData = std::move(formData);
  return sent;
}

Outcome NativeHost::AddCommonData(const Request& r) {
  std::string value;
  if (!r.Text("value", value)) return AllFailed();
  PluginMap::const_iterator p;
  Outcome outcome;
  if (!Selected(r, p, outcome)) return outcome;
  // The common data grows only when its reply reaches the browser.
  std::string commonData = m_commonData + value;
  const Outcome sent = SendResponse(m_action, commonData);
  if (sent == Outcome::kServed) m_commonData = std::move(commonData);
  return sent;
}

Outcome NativeHost::GetDataToKey(const Request& r) {
  PluginMap::const_iterator p;
  Outcome outcome;
  if (!Selected(r, p, outcome)) return outcome;
  PFN_GetDataToKey fn = p->second.GetDataToKey;
  if (fn == nullptr) return Missing(E::kGetDataToKey);
  if (m_formData.empty()) return SendResponse(m_action, m_commonData);
  const int size = fn(nullptr, m_formData.c_str());
  if (!UsableSize(size)) return AllFailed();
  ResultArea area(size);
  fn(area.Data(), m_formData.c_str());
  return SendResponse(m_action, area.Text());
}

Outcome NativeHost::GetSignAndPackageP7(const Request& r) {
  std::string hashType, plainText, dn;
  bool isAttach = false;
  if (!r.Text("hashType", hashType) || !r.Text("plainText", plainText) || !r.Text("dn", dn) ||
      !r.Flag("isAttach", isAttach))
    return AllFailed();
  PluginMap::const_iterator p;
  Outcome outcome;
  if (!Selected(r, p, outcome)) return outcome;
  const PluginFunctions& f = p->second;
  if (f.GetSignature == nullptr) return Outcome::kStop;

  const int plainLen = static_cast<int>(plainText.size());
  const int dnLen = static_cast<int>(dn.size());
  const int hashLen = static_cast<int>(hashType.size());
  int sigLen = 0, certLen = 0;
  m_lastResult = f.GetSignature(&plainText[0], plainLen, &dn[0], dnLen, &hashType[0], hashLen,
                                nullptr, &sigLen, nullptr, &certLen);
  if (m_lastResult != 0) return Outcome::kNoReply;
  if (!UsableSize(sigLen) || !UsableSize(certLen)) {
    m_lastResult = kUnusableSize;
    return Outcome::kNoReply;
  }

  ResultArea sig(sigLen), cert(certLen);
  m_lastResult = f.GetSignature(&plainText[0], plainLen, &dn[0], dnLen, &hashType[0], hashLen,
                                sig.Data(), &sigLen, cert.Data(), &certLen);
  if (m_lastResult == 0 &&
      (sigLen <= 0 || sigLen > sig.Room() || certLen <= 0 || certLen > cert.Room()))
    m_lastResult = kUnusableSize;
  LogPrintf("fnPackSignDataP7 %d %d %p", 658, m_lastResult,
            reinterpret_cast<void*>(f.PackSignDataP7));

  const char* attach = isAttach ? plainText.c_str() : nullptr;
  const int attachLen = isAttach ? plainLen : 0;
  if (m_lastResult == 0 && f.PackSignDataP7 != nullptr) {
    LogPrintf("fnPackSignDataP7 %d", 667);
    int outLen = 0;
    const bool sized = f.PackSignDataP7(cert.Data(), certLen, sig.Data(), sigLen, nullptr,
                                        &outLen, attach, attachLen);
    // A size the host cannot take fails the signing; a size query answering false leaves the
    // signing's result as it is.
    if (sized && !UsableSize(outLen)) m_lastResult = kUnusableSize;
    if (sized && UsableSize(outLen)) {
      LogPrintf("fnPackSignDataP7 %d", 671);
      ResultArea p7(outLen + 1);
      f.PackSignDataP7(cert.Data(), certLen, sig.Data(), sigLen, p7.Data(), &outLen, attach,
                       attachLen);
      LogPrintf("fnPackSignDataP7 %d", 680);
      // The PKCS#7 may carry the transaction: the log shows only its length.
      const std::string text = p7.Text();
      const std::string logged = ReplyText(m_action, "<" + std::to_string(text.size()) + " bytes>");
      if (Send(ReplyText(m_action, text), &logged) != Outcome::kServed)
        m_lastResult = kUnusableSize;
      LogPrintf("%s %d", "main", 683);
    }
  }
  m_formData.clear();
  m_commonData.clear();
  return Outcome::kServed;
}

// Reads one request into doc; readable tells whether its text was JSON the host takes. -1 at the
// end of input, for a length of 0 or less, a length over the limit or a body cut short.
int ParseInputData(rapidjson::Document& doc, bool& readable) {
  std::int32_t len = 0;
  if (!ReadMessageLength(len) || len <= 0 || len > kMaxRequestLength) return -1;
  std::string body;
  if (!ReadMessageBody(body, len)) return -1;
  LogPrintf("AcceptMessage:%s", RequestForLog(body).c_str());
  readable = ParseRequest(body, doc);
  return 0;
}

}  // namespace

int ServeRequests() {
  NativeHost host;
  for (;;) {
    rapidjson::Document doc;
    bool readable = false;
    const int read = ParseInputData(doc, readable);
    if (read == -1) {
      LogPrintf("ParseInputData failed:%d", read);
      return 0;
    }
    const Outcome outcome = host.Serve(doc, readable);
    if (outcome == Outcome::kStop) return 0;
    if (outcome == Outcome::kServed) LogPrintf("nativernb is still exists");
  }
}
