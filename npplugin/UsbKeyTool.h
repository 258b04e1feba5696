// The NPAPI plug-in's link to the bank plug-ins: UsbKeyTool loads librnbsQVTK72.so and
// librnbsQVTK73.so from the installation directory when the plug-in library is loaded and keeps
// a table of their entry points, registered per library tag ("72", "73") and method name.
// plugin_invoke carries out the scriptable object's methods through it.
#ifndef NPPLUGIN_USBKEYTOOL_H
#define NPPLUGIN_USBKEYTOOL_H

#include <cstdint>
#include <string>
#include <vector>

#include "NpapiLayer.h"

// A loaded bank plug-in (handle null when loading failed) and its tag.
struct HandleInfo {
  void* handle;
  std::string tag;
};

// A registered entry point: the method name it is registered under, its exported name and its
// address (null when the library lacks the symbol).
struct FunctionInfo {
  std::string tag;
  std::string desc;
  std::string symbol;
  void* address;
};

class UsbKeyTool {
 public:
  UsbKeyTool();
  ~UsbKeyTool();
  UsbKeyTool(const UsbKeyTool&) = delete;
  UsbKeyTool& operator=(const UsbKeyTool&) = delete;

  // Registers desc under tag, looked up as symbol in the library of that tag; registered also
  // when it is not found.
  void addFunction(const char* desc, const char* symbol, const char* tag);
  // The address of the first registration of desc under tag; null when there is none or its
  // symbol was not found.
  void* getFunctionFromDesc(const char* desc, const char* tag) const;
  // 1 when desc is registered (under tag, or under any tag), found or not; else 0.
  int isFunctionExitFromDesc(const char* desc, const char* tag) const;
  int isFunctionExitFromDesc(const char* desc) const;

 private:
  std::vector<FunctionInfo> m_functions;
  std::vector<HandleInfo> m_handles;
};

// The two library paths, in order, and the tag of a path: the two characters in front of its
// last ".". The texts that live as long as the library are standard strings: they are destroyed
// when it is unloaded, possibly after the foundation's buffer manager.
extern std::string strSoPath[2];
std::string TagOfPath(const std::string& path);

extern UsbKeyTool usbKeyTool;
extern std::string strFormData;
extern std::string strCommonData;
// Result of the last bank plug-in call that sets it; what "GetLastErrorNum" answers.
extern int32_t dwRet;

// The script methods' names (and "GetSignature", registered but not a script method).
extern const char* const mKvro_GetMediaID;
extern const char* const mKvro_GetAllMediaID;
extern const char* const mKvro_GetListNum;
extern const char* const mKvro_GetAllListNum;
extern const char* const mKvro_CheckDriver;
extern const char* const mKvro_CheckDevice;
extern const char* const mKvro_GetDeviceSN;
extern const char* const mKvro_CheckWorkStatus;
extern const char* const mKvro_GetAllCertDN;
extern const char* const mKvro_AddCommonData;
extern const char* const mKvro_AddFormData;
extern const char* const mKvro_GetDataToKey;
extern const char* const mKvro_GetSignature;
extern const char* const mKvro_PackSignDataP7;
extern const char* const mKvro_GetManageCtrlVersion;
extern const char* const mKvro_CheckDriverEdition;
extern const char* const mKvro_GetLastErrorNum;

// Registers the eleven entry points of each library path under its tag (on every call).
void addFunctions();

// True when name is one of the 16 script methods.
bool IsScriptMethod(const char* name);

// The scriptable object's invoke: runs a script method.
bool plugin_invoke(NPObject* object, NPIdentifier name, const NPVariant* args, uint32_t argCount,
                   NPVariant* result);

// The browser's function table kept by NP_Initialize (npp.cpp).
extern NPNetscapeFuncs* npnfuncs;

#endif
