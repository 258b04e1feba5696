// nprnb_qvt_usbkey: the NPAPI entry points, the instance functions and the scriptable class.
// The script methods themselves are carried out by plugin_invoke (UsbKeyTool.cpp).
#include "npp.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "KavroPaths.h"
#include "UsbKeyTool.h"
#include "krwexport.h"

// The browser's function table, null until NP_Initialize passes its version and size checks; every
// function below dereferences it without a null test, so none may run before that.
NPNetscapeFuncs* npnfuncs = nullptr;
// Shared by all instances: the first NPP_New creates it while it is null, NPP_Destroy of any
// instance releases it and sets it back to null, and the next NPP_New then creates a fresh one.
NPObject* so = nullptr;
KRW::CTraceCategory g_PluginTrace(20, 0, "RNB_QVT_NP_PLUGIN", KavroPaths::kDaemonTraceFile);

namespace {

const char kMimeDescription[] = "application/nprnb_qvt_usbkey::QVTSign plugin";
const char kPluginName[] = "RNB_QVT_NP_Plug_in";
const char kPluginDescription[] = "RNB_QVT_NP_Plug_in (RNB_QVT_NP_Plug_in_Signature_SDK)";
// NP_Initialize rejects a plug-in table whose size field is smaller than this.
constexpr uint16_t kPluginFuncsLeast = 120;
// The browser's table must reach the last entry the plug-in calls.
constexpr std::size_t kBrowserFuncsLeast =
    offsetof(NPNetscapeFuncs, setexception) + sizeof(NPNetscapeFuncs::setexception);

// The browser calls in on its own stack: nothing thrown may leave the plug-in.
template <typename R, typename Body>
R Guarded(R onFailure, Body body) noexcept {
  // Covers std::bad_alloc from the strings and vectors of the origin check, among others, so an
  // exception becomes onFailure instead of unwinding into the browser.
  try {
    return body();
  } catch (...) {
    return onFailure;
  }
}

// A text the browser allocated, given back with NPN_MemFree.
class BrowserText {
 public:
  // Takes ownership of text, which may be null; copying is deleted so the text is freed exactly
  // once.
  explicit BrowserText(NPUTF8* text) : m_text(text) {}
  ~BrowserText() {
    if (m_text != nullptr) npnfuncs->memfree(m_text);
  }
  BrowserText(const BrowserText&) = delete;
  BrowserText& operator=(const BrowserText&) = delete;
  const char* Get() const { return m_text; }

 private:
  NPUTF8* m_text;
};

std::string Lower(std::string text) {
  // The cast to unsigned char keeps bytes above 0x7F from reaching std::tolower as negative
  // values, which would be undefined.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// "scheme://host[:port]" of a URL, scheme and host in lower case; empty when it has none.
std::string OriginOf(const std::string& url) {
  const std::string::size_type sep = url.find("://");
  // sep 0 means the URL has no scheme before "://", so it has no origin.
  if (sep == std::string::npos || sep == 0) return std::string();
  const std::string::size_type start = sep + 3;
  const std::string::size_type end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? end : end - start);
  const std::string::size_type at = authority.rfind('@');
  // The last '@' is used, so only the text after it counts as the host, even when user information
  // itself contains '@'.
  if (at != std::string::npos) authority.erase(0, at + 1);
  if (authority.empty()) return std::string();
  return Lower(url.substr(0, sep)) + "://" + Lower(authority);
}

// The origins of the settings file, one a line (blank lines and "#" comments skipped).
std::vector<std::string> AllowedOrigins() {
  std::vector<std::string> origins;
  // When the file is missing or unreadable the loop never runs and the list stays empty, which
  // makes PageMayScript refuse every page.
  std::ifstream in(KavroPaths::kNpPluginOriginsFile);
  for (std::string line; std::getline(in, line);) {
    const std::string::size_type first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;
    // Each line is trimmed at both ends, then passed through OriginOf, so a path after the host is
    // dropped and a line without "://" is skipped.
    const std::string origin = OriginOf(line.substr(first, line.find_last_not_of(" \t\r") - first + 1));
    if (!origin.empty()) origins.push_back(origin);
  }
  return origins;
}

// The page's address: window.location (its href, or the location itself when it is a text).
bool PageLocation(NPP instance, std::string& href) {
  NPObject* window = nullptr;
  if (npnfuncs->getvalue(instance, NPNVWindowNPObject, &window) != NPERR_NO_ERROR ||
      window == nullptr)
    return false;
  NPVariant location{};
  const bool found =
      npnfuncs->getproperty(instance, window, npnfuncs->getstringidentifier("location"), &location);
  // The window object from getvalue comes retained and is released whether or not the property was
  // found.
  npnfuncs->releaseobject(window);
  if (!found) return false;
  NPVariant text{};
  bool ok = false;
  if (location.type == NPVariantType_String) {
    text = location;
    // The string now belongs to text; marking location void keeps the release below from freeing
    // it a second time.
    location.type = NPVariantType_Void;
    ok = true;
  } else if (location.type == NPVariantType_Object) {
    ok = npnfuncs->getproperty(instance, location.value.objectValue,
                               npnfuncs->getstringidentifier("href"), &text);
  }
  npnfuncs->releasevariantvalue(&location);
  if (!ok) return false;
  ok = text.type == NPVariantType_String;
  // NPString is not NUL-terminated, so its length is used explicitly.
  if (ok) href.assign(text.value.stringValue.UTF8Characters, text.value.stringValue.UTF8Length);
  npnfuncs->releasevariantvalue(&text);
  return ok;
}

// Only pages of the bank's origins, listed in the installation directory, reach the keys.
bool PageMayScript(NPP instance) {
  // The settings file is read again on every request, so edits take effect without restarting the
  // browser.
  const std::vector<std::string> allowed = AllowedOrigins();
  if (allowed.empty()) return false;
  std::string href;
  if (!PageLocation(instance, href)) return false;
  const std::string origin = OriginOf(href);
  // An exact comparison of normalized origins: scheme, host and any port must all match a listed
  // line.
  return !origin.empty() && std::find(allowed.begin(), allowed.end(), origin) != allowed.end();
}

NPError NPP_New(NPMIMEType, NPP instance, uint16_t, int16_t, char**, char**, NPSavedData*) {
  KRW_TRACE(g_PluginTrace, 5, "plugin_invoke NPP_New\n");
  // Later instances reuse the existing object, so they share it.
  if (so == nullptr) so = npnfuncs->createobject(instance, &scriptablePluginClass);
  return NPERR_NO_ERROR;
}

NPError NPP_Destroy(NPP, NPSavedData**) {
  KRW_TRACE(g_PluginTrace, 5, "NPP_Destroy begin\n");
  if (so != nullptr) {
    npnfuncs->releaseobject(so);
    so = nullptr;
  }
  return NPERR_NO_ERROR;
}

NPError NPP_GetValue(NPP instance, NPPVariable variable, void* value) {
  return Guarded<NPError>(NPERR_GENERIC_ERROR, [&]() -> NPError {
    switch (variable) {
      case NPPVpluginNeedsXEmbed:
        *static_cast<NPBool*>(value) = 1;
        return NPERR_NO_ERROR;
      case NPPVpluginScriptableNPObject: {
        NPObject* granted = nullptr;
        // The browser releases the object it is handed, hence the extra retain; a refused page
        // receives null together with NPERR_NO_ERROR.
        if (so != nullptr && PageMayScript(instance)) granted = npnfuncs->retainobject(so);
        *static_cast<NPObject**>(value) = granted;
        return NPERR_NO_ERROR;
      }
      default:
        return NPERR_GENERIC_ERROR;
    }
  });
}

NPError NPP_SetValue(NPP, NPNVariable, void*) { return NPERR_GENERIC_ERROR; }
NPError NPP_SetWindow(NPP, NPWindow*) { return NPERR_NO_ERROR; }
NPError NPP_NewStream(NPP, NPMIMEType, NPStream*, NPBool, uint16_t* stype) {
  *stype = NP_ASFILEONLY;
  return NPERR_NO_ERROR;
}
NPError NPP_DestroyStream(NPP, NPStream*, NPReason) { return NPERR_NO_ERROR; }
void NPP_StreamAsFile(NPP, NPStream*, const char*) {}
// Returning 0 tells the browser that no stream data can be accepted.
int32_t NPP_WriteReady(NPP, NPStream*) { return 0; }
int32_t NPP_Write(NPP, NPStream*, int32_t, int32_t, void*) { return 0; }
void NPP_Print(NPP, NPPrint*) {}
int16_t NPP_HandleEvent(NPP, void*) { return 0; }
void NPP_URLNotify(NPP, const char*, NPReason, void*) {}

bool plugin_has_method(NPObject*, NPIdentifier name) {
  return Guarded(false, [&] {
    // The name is freed with NPN_MemFree when text goes out of scope, on every return path.
    BrowserText text(npnfuncs->utf8fromidentifier(name));
    if (text.Get() == nullptr) return false;
    KRW_TRACE(g_PluginTrace, 5, "plugin_has_method name:%s\n", text.Get());
    // A name is a method when IsScriptMethod accepts it or when the usbKeyTool lookup returns a
    // nonzero value.
    return IsScriptMethod(text.Get()) || usbKeyTool.isFunctionExitFromDesc(text.Get()) != 0;
  });
}

// Reports success without setting the result.
bool plugin_invoke_default(NPObject*, const NPVariant*, uint32_t, NPVariant*) { return true; }
bool hasProperty(NPObject*, NPIdentifier) { return false; }
bool getProperty(NPObject*, NPIdentifier, NPVariant*) { return false; }

}  // namespace

NPClass scriptablePluginClass = {
    NP_CLASS_STRUCT_VERSION,
    nullptr,  // allocate: the browser allocates a plain NPObject
    nullptr,  // deallocate
    nullptr,  // invalidate
    plugin_has_method,
    plugin_invoke,
    plugin_invoke_default,
    hasProperty,
    getProperty,
    nullptr,  // setProperty
    nullptr,  // removeProperty
    nullptr,  // enumerate
    nullptr,  // construct
};

// The message is copied into browser-allocated memory; when that allocation fails no exception is
// set and the caller is not told.
void ThrowException(NPObject* object, const char* message, int) {
  const std::size_t n = std::strlen(message) + 1;
  void* copy = npnfuncs->memalloc(static_cast<uint32_t>(n));
  if (copy == nullptr) return;
  std::memcpy(copy, message, n);
  npnfuncs->setexception(object, static_cast<NPUTF8*>(copy));
}

extern "C" {

RNB_EXPORT NPError NP_Initialize(NPNetscapeFuncs* browserFuncs, NPPluginFuncs* pluginFuncs) {
  return Guarded<NPError>(NPERR_GENERIC_ERROR, [&]() -> NPError {
    if (browserFuncs == nullptr || pluginFuncs == nullptr) return NPERR_INVALID_FUNCTABLE_ERROR;
    // The high byte of the version is the major version; a browser with a newer major version is
    // refused.
    if ((browserFuncs->version >> 8) > NP_VERSION_MAJOR) return NPERR_INCOMPATIBLE_VERSION_ERROR;
    // Checked before the table is kept, so every entry up to setexception can be called.
    if (browserFuncs->size < kBrowserFuncsLeast) return NPERR_INVALID_FUNCTABLE_ERROR;
    // Kept before the plug-in table is checked, so it stays set even when the check below fails.
    npnfuncs = browserFuncs;
    if (pluginFuncs->size < kPluginFuncsLeast) return NPERR_INVALID_FUNCTABLE_ERROR;
    pluginFuncs->newp = NPP_New;
    pluginFuncs->destroy = NPP_Destroy;
    pluginFuncs->setwindow = NPP_SetWindow;
    pluginFuncs->newstream = NPP_NewStream;
    pluginFuncs->destroystream = NPP_DestroyStream;
    pluginFuncs->asfile = NPP_StreamAsFile;
    pluginFuncs->writeready = NPP_WriteReady;
    pluginFuncs->write = NPP_Write;
    pluginFuncs->print = NPP_Print;
    pluginFuncs->event = NPP_HandleEvent;
    pluginFuncs->urlnotify = NPP_URLNotify;
    pluginFuncs->getvalue = NPP_GetValue;
    pluginFuncs->setvalue = NPP_SetValue;
    // Runs only when both tables passed their checks.
    addFunctions();
    return NPERR_NO_ERROR;
  });
}

// Leaves so untouched; it is released only by NPP_Destroy.
RNB_EXPORT NPError NP_Shutdown(void) {
  KRW_TRACE(g_PluginTrace, 5, "NP_Shutdown\n");
  return NPERR_NO_ERROR;
}

RNB_EXPORT const char* NP_GetMIMEDescription(void) { return kMimeDescription; }

// Not wrapped in Guarded; only the name and description are answered, and any other variable is
// NPERR_INVALID_PARAM.
RNB_EXPORT NPError NP_GetValue(void*, NPPVariable variable, void* value) {
  switch (variable) {
    case NPPVpluginNameString:
      *static_cast<const char**>(value) = kPluginName;
      return NPERR_NO_ERROR;
    case NPPVpluginDescriptionString:
      *static_cast<const char**>(value) = kPluginDescription;
      return NPERR_NO_ERROR;
    default:
      return NPERR_INVALID_PARAM;
  }
}

}  // extern "C"
