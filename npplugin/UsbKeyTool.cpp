/*
 * Carries out the plug-in's scriptable methods by calling two bank plug-in libraries that are
 * opened while this library loads. The globals below are built in order of definition: the paths,
 * then usbKeyTool, whose constructor opens each path and keeps its tag; addFunctions must then run
 * before any lookup can find an entry point. plugin_invoke finds a method by name, checks its
 * argument types and runs it; most methods pick the library by the tag passed as their first
 * argument, answer an int or a browser-allocated string, and leave their code in dwRet for
 * GetLastErrorNum. strFormData and strCommonData collect text across calls until PackSignDataP7
 * clears them.
 */
#include "UsbKeyTool.h"

#include <dlfcn.h>

#include <cstring>
#include <string>

#include "BankPluginEntries.h"
#include "KavroPaths.h"
#include "krwstring.h"
#include "npp.h"

namespace {

// Joins the directory and the file name as they are, inserting no separator between them.
std::string InstalledPlugin(const char* fileName) {
  return std::string(KavroPaths::kInstallDir) + fileName;
}

}  // namespace

// Set up when the library is loaded, in this order (after the foundation's own objects and the
// plug-in's trace category, which are constant-initialised): the paths, the tool, which loads
// both bank plug-ins, then the texts.
std::string strSoPath[2] = {InstalledPlugin(KavroPaths::kBankPlugin72),
                            InstalledPlugin(KavroPaths::kBankPlugin73)};
// Defined after strSoPath in the same file, so its constructor, which opens each path, runs only
// once both paths are built.
UsbKeyTool usbKeyTool;
// Accumulates each AddFormData text in call order; GetDataToKey hands it to the plug-in, and
// PackSignDataP7 empties it on every way out.
std::string strFormData;
// Accumulates AddCommonData texts; GetDataToKey answers it as it stands when no form data has been
// added.
std::string strCommonData;
// Starts at 0, so GetLastErrorNum answers 0 before any method has set it.
int32_t dwRet = 0;

// Each name serves both as a script method name (FindScriptMethod compares texts) and, for the
// eleven in addFunctions, as the key entry points are registered under; registrations also compare
// by content, not by pointer.
const char* const mKvro_GetMediaID = "GetMediaID";
const char* const mKvro_GetAllMediaID = "GetAllMediaID";
const char* const mKvro_GetListNum = "GetListNum";
const char* const mKvro_GetAllListNum = "GetAllListNum";
const char* const mKvro_CheckDriver = "CheckDriver";
const char* const mKvro_CheckDevice = "CheckDevice";
const char* const mKvro_GetDeviceSN = "GetDeviceSN";
const char* const mKvro_CheckWorkStatus = "CheckWorkStatus";
// The script name differs in case from the exported symbol getAllCertDN; addFunctions pairs the
// two.
const char* const mKvro_GetAllCertDN = "GetAllCertDN";
const char* const mKvro_AddCommonData = "AddCommonData";
const char* const mKvro_AddFormData = "AddFormData";
const char* const mKvro_GetDataToKey = "GetDataToKey";
const char* const mKvro_GetSignature = "GetSignature";
const char* const mKvro_PackSignDataP7 = "PackSignDataP7";
const char* const mKvro_GetManageCtrlVersion = "GetManageCtrlVersion";
const char* const mKvro_CheckDriverEdition = "CheckDriverEdition";
const char* const mKvro_GetLastErrorNum = "GetLastErrorNum";

// Example: for a path ending in 72.so the last '.' stands before so, and the two characters in
// front of it give 72. A path with no '.', or with fewer than two characters before it, yields an
// empty tag.
std::string TagOfPath(const std::string& path) {
  const std::string::size_type dot = path.rfind('.');
  if (dot == std::string::npos || dot < 2) return std::string();
  return path.substr(dot - 2, 2);
}

// Opens each path with lazy symbol binding and records it even when dlopen fails (null handle), so
// m_handles holds one entry per path, in the order of strSoPath.
UsbKeyTool::UsbKeyTool() {
  for (const std::string& path : strSoPath) {
    m_handles.push_back(HandleInfo{dlopen(path.c_str(), RTLD_LAZY), TagOfPath(path)});
  }
}

// Runs when the library is unloaded; clearing m_functions after dlclose drops addresses that
// pointed into the closed libraries.
UsbKeyTool::~UsbKeyTool() {
  for (const HandleInfo& h : m_handles) {
    if (h.handle != nullptr) dlclose(h.handle);
  }
  m_handles.clear();
  m_functions.clear();
}

void UsbKeyTool::addFunction(const char* desc, const char* symbol, const char* tag) {
  // The address starts null, so an unmatched tag or a missing symbol still leaves a registration,
  // one with no address.
  FunctionInfo info{tag, desc, symbol, nullptr};
  for (const HandleInfo& h : m_handles) {
    // Tags compare by content; if two handles shared a tag, the later one's dlsym would decide the
    // address.
    if (h.handle != nullptr && h.tag == tag) info.address = dlsym(h.handle, symbol);
  }
  m_functions.push_back(info);
}

// Returns the first match, so registrations appended by a repeated addFunctions never replace
// earlier ones.
void* UsbKeyTool::getFunctionFromDesc(const char* desc, const char* tag) const {
  for (const FunctionInfo& f : m_functions) {
    if (f.desc == desc && f.tag == tag) return f.address;
  }
  return nullptr;
}

// Reports registration only: an entry whose symbol was never found still counts.
int UsbKeyTool::isFunctionExitFromDesc(const char* desc, const char* tag) const {
  for (const FunctionInfo& f : m_functions) {
    if (f.desc == desc && f.tag == tag) return 1;
  }
  return 0;
}

int UsbKeyTool::isFunctionExitFromDesc(const char* desc) const {
  for (const FunctionInfo& f : m_functions) {
    if (f.desc == desc) return 1;
  }
  return 0;
}

// Pairs each registration name with its exported symbol: eleven per path, so one call adds 22
// entries, and each further call appends 22 more behind them.
void addFunctions() {
  namespace E = BankPluginEntries;
  const struct {
    const char* desc;
    const char* symbol;
  } pairs[] = {
      {mKvro_GetMediaID, E::kGetMediaID},     {mKvro_GetListNum, E::kGetListNum},
      {mKvro_CheckDriver, E::kCheckDriver},   {mKvro_CheckDevice, E::kCheckDevice},
      {mKvro_GetDeviceSN, E::kGetDeviceSN},   {mKvro_CheckWorkStatus, E::kCheckWorkStatus},
      {mKvro_GetAllCertDN, E::kGetAllCertDN}, {mKvro_AddFormData, E::kAddFormData},
      {mKvro_GetDataToKey, E::kGetDataToKey}, {mKvro_GetSignature, E::kGetSignature},
      {mKvro_PackSignDataP7, E::kPackSignDataP7},
  };
  // The tag's text only has to last through addFunction, which copies it into the entry's strings.
  for (const std::string& path : strSoPath) {
    const std::string tag = TagOfPath(path);
    for (const auto& p : pairs) usbKeyTool.addFunction(p.desc, p.symbol, tag.c_str());
  }
}

// The script methods.
namespace {

// The code of a method whose bank plug-in function is missing or answers a size that cannot be
// used; "GetLastErrorNum" then answers it too.
constexpr int32_t kNoFunction = -1102;
// Smallest result areas, and the area of the functions that take no room.
constexpr int kSerialArea = 60;
// Smallest room for getAllCertDN's listing.
constexpr int kNameArea = 256;
// CheckDriver and CheckDevice get this many bytes plus one zeroed terminator byte; they are given
// no length.
constexpr int kNoRoomArea = 1024;

using BankPluginEntries::CallInRoom;
using BankPluginEntries::UsableSize;

// Zeroed memory from the browser's allocator; null when it has none to give.
char* BrowserArea(std::size_t n) {
  // The browser allocator takes a 32-bit size, so a larger request is refused here instead of
  // being truncated.
  if (n > UINT32_MAX) return nullptr;
  void* area = npnfuncs->memalloc(static_cast<uint32_t>(n));
  // Zeroing means any text shorter than the area ends with a NUL inside it.
  if (area != nullptr) std::memset(area, 0, n);
  return static_cast<char*>(area);
}

void SetInt(NPVariant* result, int32_t value) {
  result->type = NPVariantType_Int32;
  result->value.intValue = value;
}

// A string result that owns a browser area; its text ends inside the area.
void SetArea(NPVariant* result, char* area) {
  result->type = NPVariantType_String;
  result->value.stringValue.UTF8Characters = area;
  // The length is measured with strlen, so the result ends at the first NUL; every area passed
  // here is at least one byte larger than the room the plug-in was given, which keeps a NUL
  // inside.
  result->value.stringValue.UTF8Length = static_cast<uint32_t>(std::strlen(area));
}

void NoFunction(NPVariant* result) {
  // Sets dwRet as well, so GetLastErrorNum afterwards answers -1102.
  dwRet = kNoFunction;
  SetInt(result, dwRet);
}

// A string result holding a copy of text, terminator included.
void SetCopy(NPVariant* result, const char* text) {
  const std::size_t n = std::strlen(text);
  // n + 1 zeroed bytes: copying n of them leaves the last as terminator. When allocation fails the
  // result becomes the int -1102 instead.
  char* area = BrowserArea(n + 1);
  if (area == nullptr) return NoFunction(result);
  std::memcpy(area, text, n);
  SetArea(result, area);
}

// The area rule: the function's text as a string result when it returns 0, else its code.
void AreaResult(NPVariant* result, char* area) {
  // A nonzero code answers as an int, and the area is freed since no result owns it.
  if (dwRet == 0) return SetArea(result, area);
  SetInt(result, dwRet);
  npnfuncs->memfree(area);
}

// The area rule for a function of the form (out, &len), the true room passed in len (a result
// that outgrew it between the size query and the call is asked for again, CallInRoom).
template <typename Call>
void SizedAreaRule(NPVariant* result, Call call, int least) {
  char* area = nullptr;
  // Each retry frees the previous area before allocating the larger one, so only the last area
  // survives. Example: a size query answering 100 gives room 101 (more than 60) and a 102-byte
  // area, with 101 passed as the length; an answer of RNB_BANK_TOO_SMALL with 150 then gives room
  // 151 and a 152-byte area.
  dwRet = CallInRoom(call, least, [&](int room) {
    if (area != nullptr) npnfuncs->memfree(area);
    area = BrowserArea(static_cast<std::size_t>(room) + 1);  // a terminator always inside
    return area;
  });
  // A failed allocation makes CallInRoom return -1; that is replaced by -1102, and there is no
  // area to free.
  if (area == nullptr) return NoFunction(result);
  AreaResult(result, area);
}

// An argument's text: its bytes as given (NPString has no terminator), NUL-terminated.
KRW::CString Text(const NPVariant& arg) {
  return KRW::CString(arg.value.stringValue.UTF8Characters,
                      static_cast<int>(arg.value.stringValue.UTF8Length));
}
// Counts bytes up to the first NUL, so an argument with an embedded NUL is measured short of its
// given length.
int TextLength(const KRW::CString& text) { return static_cast<int>(std::strlen(text)); }

template <typename Fn>
Fn Lookup(const char* method, const char* tag) {
  // Null when the method is not registered under that tag (any text other than a library tag) or
  // its symbol was not found; the address is reinterpreted as Fn without any check of its
  // signature.
  return reinterpret_cast<Fn>(usbKeyTool.getFunctionFromDesc(method, tag));
}

void GetMediaID(const NPVariant* args, NPVariant* result) {
  // The tag comes from the script's first argument and selects the library.
  auto fn = Lookup<PFN_GetMediaID>(mKvro_GetMediaID, Text(args[0]));
  if (fn == nullptr) return NoFunction(result);
  SizedAreaRule(result, fn, kSerialArea);
}

// Asks each library in turn, into a local area rather than a browser one. Example: 72 answering A1
// and 73 answering B2 give A1|B2; a library answering no key (-101) adds nothing.
void GetAllMediaID(const NPVariant*, NPVariant* result) {
  std::string joined;
  int32_t unlisted = 0;
  for (const std::string& path : strSoPath) {
    const std::string tag = TagOfPath(path);
    auto fn = Lookup<PFN_GetMediaID>(mKvro_GetMediaID, tag.c_str());
    if (fn == nullptr) continue;
    std::vector<char> area;
    dwRet = CallInRoom(fn, kSerialArea, [&](int room) {
      area.assign(static_cast<std::size_t>(room) + 1, '\0');
      return area.data();
    });
    // The first failure KeysUnlisted reports is kept; later libraries are still called.
    if (BankPluginEntries::KeysUnlisted(tag.c_str(), dwRet)) {
      if (unlisted == 0) unlisted = dwRet;
    } else if (dwRet == 0 && area[0] != '\0') {
      joined += area.data();
      joined += "|";
    }
  }
  // Keys a bank plug-in could not list: that failure, as the area rule answers it, not the other
  // serials without those keys.
  if (unlisted != 0) {
    dwRet = unlisted;
    return SetInt(result, dwRet);
  }
  // Drops the trailing '|'; with no serials the result is an empty string, while dwRet keeps the
  // code of the last library called.
  if (!joined.empty()) joined.pop_back();
  SetCopy(result, joined.c_str());
}

void GetListNum(const NPVariant* args, NPVariant* result) {
  auto fn = Lookup<PFN_GetListNum>(mKvro_GetListNum, Text(args[0]));
  // The count itself is the result, or -1102 when the function is missing.
  dwRet = fn != nullptr ? fn() : kNoFunction;
  SetInt(result, dwRet);
}

void GetAllListNum(const NPVariant*, NPVariant* result) {
  // Adds each library's answer as it comes and leaves dwRet untouched; a missing function adds
  // nothing.
  int32_t sum = 0;
  for (const std::string& path : strSoPath) {
    auto fn = Lookup<PFN_GetListNum>(mKvro_GetListNum, TagOfPath(path).c_str());
    if (fn != nullptr) sum += fn();
  }
  SetInt(result, sum);
}

// CheckDriver and CheckDevice write a text without a room.
void UnsizedAreaRule(const char* method, const NPVariant* args, NPVariant* result) {
  // Both methods are looked up with the CheckDevice signature, a single output pointer, and write
  // into kNoRoomArea bytes plus one more zeroed byte.
  auto fn = Lookup<PFN_CheckDevice>(method, Text(args[0]));
  if (fn == nullptr) return NoFunction(result);
  char* area = BrowserArea(kNoRoomArea + 1);
  if (area == nullptr) return NoFunction(result);
  dwRet = fn(area);
  AreaResult(result, area);
}

void CheckDriver(const NPVariant* args, NPVariant* result) {
  UnsizedAreaRule(mKvro_CheckDriver, args, result);
}

void CheckDevice(const NPVariant* args, NPVariant* result) {
  UnsizedAreaRule(mKvro_CheckDevice, args, result);
}

void GetDeviceSN(const NPVariant* args, NPVariant* result) {
  auto fn = Lookup<PFN_GetDeviceSN>(mKvro_GetDeviceSN, Text(args[0]));
  if (fn == nullptr) return NoFunction(result);
  // Kept in a local so its buffer stays valid for every call CallInRoom makes through the lambda,
  // which adapts the three-argument entry to the (out, &len) form.
  KRW::CString dn = Text(args[1]);
  SizedAreaRule(result, [&](char* out, int* len) { return fn(dn.GetBuffer(), out, len); },
                kSerialArea);
}

void CheckWorkStatus(const NPVariant*, NPVariant* result) {
  // Answers 0 without calling any plug-in, though CheckWorkStatus is registered for both tags.
  dwRet = 0;
  SetInt(result, dwRet);
}

void GetAllCertDN(const NPVariant* args, NPVariant* result) {
  auto fn = Lookup<PFN_getAllCertDN>(mKvro_GetAllCertDN, Text(args[0]));
  if (fn == nullptr) return NoFunction(result);
  // The second argument goes to getAllCertDN as its first input; the listing starts with a
  // 256-byte room.
  KRW::CString serial = Text(args[1]);
  SizedAreaRule(result, [&](char* out, int* len) { return fn(serial.GetBuffer(), out, len); },
                kNameArea);
}

void AddFormData(const NPVariant* args, NPVariant* result) {
  auto fn = Lookup<PFN_AddFormData>(mKvro_AddFormData, Text(args[0]));
  if (fn == nullptr) return NoFunction(result);
  const bool isShow = args[1].value.boolValue;
  const int32_t index = args[2].value.intValue;
  const KRW::CString key = Text(args[3]);
  const KRW::CString value = Text(args[4]);
  // A null output asks for the size, terminator included. Example: a text of 3 characters answers
  // 4, and the vector then holds 5 zeroed bytes.
  const int n = fn(isShow, index, key, value, nullptr);
  if (!UsableSize(n)) return NoFunction(result);
  std::vector<char> text(static_cast<std::size_t>(n) + 1, '\0');
  fn(isShow, index, key, value, text.data());  // its result is not used
  // The new text is appended with no separator, and the whole accumulated form data is the result,
  // not just this piece; dwRet changes only when the method answers -1102.
  strFormData += text.data();
  SetCopy(result, strFormData.c_str());
}

void AddCommonData(const NPVariant* args, NPVariant* result) {
  const std::string tag = Text(args[0]).GetString();
  // Accepts only the tag of one of the two library paths; no plug-in is called, and the text is
  // appended to strCommonData.
  if (tag != TagOfPath(strSoPath[0]) && tag != TagOfPath(strSoPath[1])) return NoFunction(result);
  strCommonData += Text(args[1]).GetString();
  SetCopy(result, strCommonData.c_str());
}

void GetDataToKey(const NPVariant* args, NPVariant* result) {
  auto fn = Lookup<PFN_GetDataToKey>(mKvro_GetDataToKey, Text(args[0]));
  if (fn == nullptr) return NoFunction(result);
  dwRet = 0;
  // With no form data the common data is the answer, and GetDataToKey is not called.
  if (strFormData.empty()) return SetCopy(result, strCommonData.c_str());
  // Size query with a null output; the area then gets one byte more than the answer.
  const int n = fn(nullptr, strFormData.c_str());
  if (!UsableSize(n)) return NoFunction(result);
  char* area = BrowserArea(static_cast<std::size_t>(n) + 1);
  if (area == nullptr) return NoFunction(result);
  fn(area, strFormData.c_str());
  SetArea(result, area);
}

// Signs in two passes and packs in two: GetSignature first with null outputs to learn both
// lengths, then into areas one byte larger than those; PackSignDataP7 then sizes and writes the
// PKCS#7 text.
void PackSignature(const NPVariant* args, NPVariant* result) {
  const KRW::CString tag = Text(args[0]);
  KRW::CString hashType = Text(args[1]);
  KRW::CString plainText = Text(args[2]);
  KRW::CString dn = Text(args[3]);
  const bool isAttach = args[4].value.boolValue;
  auto sign = Lookup<PFN_GetSignature>(mKvro_GetSignature, tag);
  auto pack = Lookup<PFN_PackSignDataP7>(mKvro_PackSignDataP7, tag);
  if (sign == nullptr) return NoFunction(result);

  // All three lengths are strlen counts of the NUL-terminated argument copies.
  const int plainLen = TextLength(plainText), dnLen = TextLength(dn);
  const int hashLen = TextLength(hashType);
  int sigLen = 0, certLen = 0;
  dwRet = sign(plainText.GetBuffer(), plainLen, dn.GetBuffer(), dnLen, hashType.GetBuffer(),
               hashLen, nullptr, &sigLen, nullptr, &certLen);
  if (dwRet != 0) return SetInt(result, dwRet);
  if (!UsableSize(sigLen) || !UsableSize(certLen)) return NoFunction(result);
  // The rooms from the size query bound the lengths the filling call may report; a length outside
  // 1 to its room answers -1102.
  const int sigRoom = sigLen, certRoom = certLen;
  std::vector<char> sig(static_cast<std::size_t>(sigLen) + 1, '\0');
  std::vector<char> cert(static_cast<std::size_t>(certLen) + 1, '\0');
  dwRet = sign(plainText.GetBuffer(), plainLen, dn.GetBuffer(), dnLen, hashType.GetBuffer(),
               hashLen, sig.data(), &sigLen, cert.data(), &certLen);
  if (dwRet != 0) return SetInt(result, dwRet);
  if (sigLen <= 0 || sigLen > sigRoom || certLen <= 0 || certLen > certRoom)
    return NoFunction(result);

  // With isAttach the signed text itself goes in as the attached content; plainText lives until
  // both pack calls are done.
  const char* attach = isAttach ? plainText.GetString() : nullptr;
  const int attachLen = isAttach ? plainLen : 0;
  // Checked only after signing, so a library without PackSignDataP7 still runs GetSignature twice
  // before answering -1102.
  if (pack == nullptr) return NoFunction(result);
  int outLen = 0;
  if (!pack(cert.data(), certLen, sig.data(), sigLen, nullptr, &outLen, attach, attachLen))
    return;  // no result; dwRet keeps the signature's 0
  if (!UsableSize(outLen)) return NoFunction(result);
  // Two zeroed bytes beyond the reported length, so the text SetArea measures ends inside the
  // area.
  char* area = BrowserArea(static_cast<std::size_t>(outLen) + 2);
  if (area == nullptr) return NoFunction(result);
  pack(cert.data(), certLen, sig.data(), sigLen, area, &outLen, attach, attachLen);
  SetArea(result, area);
}

void PackSignDataP7(const NPVariant* args, NPVariant* result) {
  // Its destructor runs on every way out of this method, exceptions included, so form and common
  // data never carry over into the next signing.
  struct ClearTexts {
    ~ClearTexts() {
      strCommonData.clear();
      strFormData.clear();
    }
  } clearAlways;
  PackSignature(args, result);
}

// Fixed texts; no plug-in is asked.
void GetManageCtrlVersion(const NPVariant*, NPVariant* result) { SetCopy(result, "1.1.1"); }
void CheckDriverEdition(const NPVariant*, NPVariant* result) { SetCopy(result, "9.0.5-43"); }
// Reports whatever the last method that set dwRet left there, including -1102.
void GetLastErrorNum(const NPVariant*, NPVariant* result) { SetInt(result, dwRet); }

// A script method: its name, its arguments ('s' string, 'b' bool, 'i' int32) and its work.
struct ScriptMethod {
  const char* const* name;
  const char* arguments;
  void (*run)(const NPVariant* args, NPVariant* result);
};

// ArgumentsFit checks only as many leading arguments as a pattern has letters; further arguments
// are accepted and never read.
const ScriptMethod kScriptMethods[] = {
    {&mKvro_GetMediaID, "s", GetMediaID},
    {&mKvro_GetAllMediaID, "", GetAllMediaID},
    {&mKvro_GetListNum, "s", GetListNum},
    {&mKvro_GetAllListNum, "", GetAllListNum},
    {&mKvro_CheckDriver, "s", CheckDriver},
    {&mKvro_CheckDevice, "s", CheckDevice},
    {&mKvro_GetDeviceSN, "ss", GetDeviceSN},
    {&mKvro_CheckWorkStatus, "", CheckWorkStatus},
    {&mKvro_GetAllCertDN, "ss", GetAllCertDN},
    {&mKvro_AddCommonData, "ss", AddCommonData},
    {&mKvro_AddFormData, "sbiss", AddFormData},
    {&mKvro_GetDataToKey, "s", GetDataToKey},
    {&mKvro_PackSignDataP7, "ssssb", PackSignDataP7},
    {&mKvro_GetManageCtrlVersion, "", GetManageCtrlVersion},
    {&mKvro_CheckDriverEdition, "", CheckDriverEdition},
    {&mKvro_GetLastErrorNum, "", GetLastErrorNum},
};

// Linear search by text; null for an unknown name.
const ScriptMethod* FindScriptMethod(const char* name) {
  for (const ScriptMethod& m : kScriptMethods) {
    if (std::strcmp(*m.name, name) == 0) return &m;
  }
  return nullptr;
}

bool ArgumentsFit(const char* wanted, const NPVariant* args, uint32_t argCount) {
  const std::size_t n = std::strlen(wanted);
  // Too few arguments, or a null array when any are wanted, fail the call.
  if (argCount < n || (n > 0 && args == nullptr)) return false;
  for (std::size_t i = 0; i < n; ++i) {
    // Any letter other than 's' or 'b' means int32, and types must match exactly: a number that
    // arrives as a double does not fit an 'i'.
    const NPVariantType type = wanted[i] == 's'   ? NPVariantType_String
                               : wanted[i] == 'b' ? NPVariantType_Bool
                                                  : NPVariantType_Int32;
    if (args[i].type != type) return false;
    // Caps string lengths at half of INT32_MAX, so the int conversion in Text cannot go negative.
    if (type == NPVariantType_String && args[i].value.stringValue.UTF8Length > INT32_MAX / 2)
      return false;
  }
  return true;
}

}  // namespace

bool IsScriptMethod(const char* name) { return FindScriptMethod(name) != nullptr; }

bool plugin_invoke(NPObject*, NPIdentifier name, const NPVariant* args, uint32_t argCount,
                   NPVariant* result) {
  try {
    // The name text comes from the browser's allocator; FreeText gives it back on every return
    // below.
    NPUTF8* text = npnfuncs->utf8fromidentifier(name);
    if (text == nullptr) return true;
    struct FreeText {
      NPUTF8* text;
      ~FreeText() { npnfuncs->memfree(text); }
    } owner{text};
    KRW_TRACE(g_PluginTrace, 5, "plugin_invoke name:%s\n", text);
    const ScriptMethod* method = FindScriptMethod(text);
    // Unknown names and mismatched arguments answer false and leave result unset.
    if (method == nullptr) return false;
    if (!ArgumentsFit(method->arguments, args, argCount)) return false;
    method->run(args, result);
    return true;
  } catch (...) {
    return false;
  }
}
