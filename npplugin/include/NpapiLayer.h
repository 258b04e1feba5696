// The browser plug-in interface (NPAPI) as far as nprnb_qvt_usbkey and its test host use it:
// the types, codes, the scripting types (NPString, NPVariant, NPObject, NPClass of version 3),
// the browser's function table and the plug-in's function table, in the C layout browsers use
// on x86-64 Linux. Written for this project; entries that nobody here calls are typed void*.
//
// No current browser loads NPAPI plug-ins; the test host in tests/npplugin plays the browser.
#ifndef NPPLUGIN_NPAPI_LAYER_H
#define NPPLUGIN_NPAPI_LAYER_H

#include <cstddef>
#include <cstdint>

extern "C" {

// The codes below are 16-bit, matching the int16_t that every entry answering an NPError returns.
typedef int16_t NPError;
typedef int16_t NPReason;
// A one-byte flag, unlike the C++ bool the scripting callbacks return.
typedef unsigned char NPBool;
typedef char* NPMIMEType;
typedef char NPUTF8;
// Opaque to the plug-in: script method names arrive as identifiers and become text only through
// utf8fromidentifier.
typedef void* NPIdentifier;

// Major version in the high byte, minor in the low byte of a table's version field.
enum : uint16_t { NP_VERSION_MAJOR = 0, NP_VERSION_MINOR = 27 };

// Each code must keep the number browsers use, so the gaps between them stay.
enum : NPError {
  NPERR_NO_ERROR = 0,
  NPERR_GENERIC_ERROR = 1,
  NPERR_INVALID_FUNCTABLE_ERROR = 3,
  NPERR_INCOMPATIBLE_VERSION_ERROR = 8,
  NPERR_INVALID_PARAM = 9,
};

// Instance modes and stream types.
enum : uint16_t { NP_EMBED = 1, NP_FULL = 2 };
enum : uint16_t { NP_NORMAL = 1, NP_SEEK = 2, NP_ASFILE = 3, NP_ASFILEONLY = 4 };

// What the browser asks of the plug-in.
typedef enum {
  // The numbers are those passed to the plug-in's getvalue; 15 asks for the scriptable object
  // whose invoke runs the script methods.
  NPPVpluginNameString = 1,
  NPPVpluginDescriptionString = 2,
  NPPVpluginNeedsXEmbed = 14,
  NPPVpluginScriptableNPObject = 15,
} NPPVariable;

// What the plug-in asks of the browser.
typedef enum {
  // Asked of the browser through its getvalue; this 15 belongs to a different enum from the 15 in
  // NPPVariable.
  NPNVWindowNPObject = 15,
} NPNVariable;

typedef struct _NPP {
  void* pdata;  // the plug-in's
  void* ndata;  // the browser's
} NPP_t;
// An instance travels as a pointer to this pair of pointers, 16 bytes as the check below requires.
typedef NPP_t* NPP;

// The 4-byte len is padded to 8 before buf, giving 16 bytes.
typedef struct _NPSavedData {
  int32_t len;
  void* buf;
} NPSavedData;

typedef struct _NPStream {
  void* pdata;
  void* ndata;
  const char* url;
  uint32_t end;
  uint32_t lastmodified;
  void* notifyData;
  const char* headers;
} NPStream;

typedef struct _NPWindow NPWindow;  // never looked into
// Declared only and used through pointers, so its size is never needed.
typedef struct _NPPrint NPPrint;

// Scripting.
typedef struct _NPString {
  const NPUTF8* UTF8Characters;  // not terminated
  // A count of bytes, not characters; no terminator follows the last one.
  uint32_t UTF8Length;
} NPString;

// Says which member of the value union holds the data; reading another member gives meaningless
// bits, which is why ArgumentsFit checks the type first.
typedef enum {
  NPVariantType_Void = 0,
  NPVariantType_Null = 1,
  NPVariantType_Bool = 2,
  NPVariantType_Int32 = 3,
  NPVariantType_Double = 4,
  NPVariantType_String = 5,
  NPVariantType_Object = 6,
} NPVariantType;

typedef struct NPObject NPObject;
typedef struct NPClass NPClass;

// The union starts at offset 8 because its pointer and double members need 8-byte alignment.
typedef struct _NPVariant {
  NPVariantType type;
  union {
    bool boolValue;
    int32_t intValue;
    double doubleValue;
    // The largest member, 16 bytes, which sets the union's size.
    NPString stringValue;
    NPObject* objectValue;
  } value;
} NPVariant;

typedef NPObject* (*NPAllocateFunctionPtr)(NPP npp, NPClass* aClass);
typedef void (*NPDeallocateFunctionPtr)(NPObject* npobj);
typedef void (*NPInvalidateFunctionPtr)(NPObject* npobj);
typedef bool (*NPHasMethodFunctionPtr)(NPObject* npobj, NPIdentifier name);
// The type plugin_invoke is declared to match.
typedef bool (*NPInvokeFunctionPtr)(NPObject* npobj, NPIdentifier name, const NPVariant* args,
                                    uint32_t argCount, NPVariant* result);
typedef bool (*NPInvokeDefaultFunctionPtr)(NPObject* npobj, const NPVariant* args,
                                           uint32_t argCount, NPVariant* result);
typedef bool (*NPHasPropertyFunctionPtr)(NPObject* npobj, NPIdentifier name);
typedef bool (*NPGetPropertyFunctionPtr)(NPObject* npobj, NPIdentifier name, NPVariant* result);
typedef bool (*NPSetPropertyFunctionPtr)(NPObject* npobj, NPIdentifier name,
                                         const NPVariant* value);
typedef bool (*NPRemovePropertyFunctionPtr)(NPObject* npobj, NPIdentifier name);
typedef bool (*NPEnumerationFunctionPtr)(NPObject* npobj, NPIdentifier** value, uint32_t* count);
typedef bool (*NPConstructFunctionPtr)(NPObject* npobj, const NPVariant* args, uint32_t argCount,
                                       NPVariant* result);

// Version 3 tables carry enumerate and construct, the last two fields of NPClass.
enum : uint32_t { NP_CLASS_STRUCT_VERSION = 3 };

// Every field after structVersion is a function pointer whose place the browser reads by offset;
// the assert below pins those offsets.
struct NPClass {
  uint32_t structVersion;
  NPAllocateFunctionPtr allocate;
  NPDeallocateFunctionPtr deallocate;
  NPInvalidateFunctionPtr invalidate;
  NPHasMethodFunctionPtr hasMethod;
  NPInvokeFunctionPtr invoke;
  NPInvokeDefaultFunctionPtr invokeDefault;
  NPHasPropertyFunctionPtr hasProperty;
  NPGetPropertyFunctionPtr getProperty;
  NPSetPropertyFunctionPtr setProperty;
  NPRemovePropertyFunctionPtr removeProperty;
  NPEnumerationFunctionPtr enumerate;
  NPConstructFunctionPtr construct;
};

// The header the browser reads on every scripting object: its class table and a reference count.
struct NPObject {
  NPClass* _class;
  uint32_t referenceCount;
};

// The browser's functions the plug-in calls.
typedef void* (*NPN_MemAllocProcPtr)(uint32_t size);
// Frees areas from memalloc and texts from utf8fromidentifier, as plugin_invoke does with method
// names.
typedef void (*NPN_MemFreeProcPtr)(void* ptr);
typedef NPError (*NPN_GetValueProcPtr)(NPP instance, NPNVariable variable, void* value);
typedef NPIdentifier (*NPN_GetStringIdentifierProcPtr)(const NPUTF8* name);
// The text returned belongs to the caller, who gives it back with memfree.
typedef NPUTF8* (*NPN_UTF8FromIdentifierProcPtr)(NPIdentifier identifier);
typedef NPObject* (*NPN_CreateObjectProcPtr)(NPP npp, NPClass* aClass);
typedef NPObject* (*NPN_RetainObjectProcPtr)(NPObject* obj);
typedef void (*NPN_ReleaseObjectProcPtr)(NPObject* obj);
typedef bool (*NPN_GetPropertyProcPtr)(NPP npp, NPObject* obj, NPIdentifier propertyName,
                                       NPVariant* result);
typedef void (*NPN_ReleaseVariantValueProcPtr)(NPVariant* variant);
typedef void (*NPN_SetExceptionProcPtr)(NPObject* obj, const NPUTF8* message);

// Entries nobody here calls stay as void*, which keeps each used one at its offset; removing or
// reordering any of them shifts every later entry, and the last assert below catches that.
typedef struct _NPNetscapeFuncs {
  // size and version take 2 bytes each; padding puts the first pointer at 8.
  uint16_t size;
  uint16_t version;
  void* geturl;
  void* posturl;
  void* requestread;
  void* newstream;
  void* write;
  void* destroystream;
  void* status;
  void* uagent;
  // BrowserArea takes every string result from here.
  NPN_MemAllocProcPtr memalloc;
  NPN_MemFreeProcPtr memfree;
  void* memflush;
  void* reloadplugins;
  void* getJavaEnv;
  void* getJavaPeer;
  void* geturlnotify;
  void* posturlnotify;
  NPN_GetValueProcPtr getvalue;
  void* setvalue;
  void* invalidaterect;
  void* invalidateregion;
  void* forceredraw;
  NPN_GetStringIdentifierProcPtr getstringidentifier;
  void* getstringidentifiers;
  void* getintidentifier;
  void* identifierisstring;
  NPN_UTF8FromIdentifierProcPtr utf8fromidentifier;
  void* intfromidentifier;
  NPN_CreateObjectProcPtr createobject;
  NPN_RetainObjectProcPtr retainobject;
  NPN_ReleaseObjectProcPtr releaseobject;
  void* invoke;
  void* invokeDefault;
  void* evaluate;
  NPN_GetPropertyProcPtr getproperty;
  void* setproperty;
  void* removeproperty;
  void* hasproperty;
  void* hasmethod;
  NPN_ReleaseVariantValueProcPtr releasevariantvalue;
  NPN_SetExceptionProcPtr setexception;
} NPNetscapeFuncs;

// The plug-in's functions the browser calls.
typedef NPError (*NPP_NewProcPtr)(NPMIMEType pluginType, NPP instance, uint16_t mode,
                                  int16_t argc, char* argn[], char* argv[], NPSavedData* saved);
typedef NPError (*NPP_DestroyProcPtr)(NPP instance, NPSavedData** save);
typedef NPError (*NPP_SetWindowProcPtr)(NPP instance, NPWindow* window);
typedef NPError (*NPP_NewStreamProcPtr)(NPP instance, NPMIMEType type, NPStream* stream,
                                        NPBool seekable, uint16_t* stype);
typedef NPError (*NPP_DestroyStreamProcPtr)(NPP instance, NPStream* stream, NPReason reason);
typedef void (*NPP_StreamAsFileProcPtr)(NPP instance, NPStream* stream, const char* fname);
typedef int32_t (*NPP_WriteReadyProcPtr)(NPP instance, NPStream* stream);
typedef int32_t (*NPP_WriteProcPtr)(NPP instance, NPStream* stream, int32_t offset, int32_t len,
                                    void* buffer);
typedef void (*NPP_PrintProcPtr)(NPP instance, NPPrint* platformPrint);
typedef int16_t (*NPP_HandleEventProcPtr)(NPP instance, void* event);
typedef void (*NPP_URLNotifyProcPtr)(NPP instance, const char* url, NPReason reason,
                                     void* notifyData);
typedef NPError (*NPP_GetValueProcPtr)(NPP instance, NPPVariable variable, void* value);
typedef NPError (*NPP_SetValueProcPtr)(NPP instance, NPNVariable variable, void* value);

// Passed to NP_Initialize alongside the browser's table.
typedef struct _NPPluginFuncs {
  uint16_t size;
  uint16_t version;
  NPP_NewProcPtr newp;
  NPP_DestroyProcPtr destroy;
  NPP_SetWindowProcPtr setwindow;
  NPP_NewStreamProcPtr newstream;
  NPP_DestroyStreamProcPtr destroystream;
  NPP_StreamAsFileProcPtr asfile;
  NPP_WriteReadyProcPtr writeready;
  NPP_WriteProcPtr write;
  NPP_PrintProcPtr print;
  NPP_HandleEventProcPtr event;
  NPP_URLNotifyProcPtr urlnotify;
  // Never used here, but it holds its 8 bytes at offset 96.
  void* javaClass;
  NPP_GetValueProcPtr getvalue;
  NPP_SetValueProcPtr setvalue;
} NPPluginFuncs;

// The plug-in library's exports (the Unix forms).
typedef NPError (*NP_InitializeFunc)(NPNetscapeFuncs* browserFuncs, NPPluginFuncs* pluginFuncs);
typedef NPError (*NP_ShutdownFunc)(void);
typedef const char* (*NP_GetMIMEDescriptionFunc)(void);
typedef NPError (*NP_GetValueFunc)(void* future, NPPVariable variable, void* value);

}  // extern "C"

// The layout browsers and plug-ins share on x86-64.
static_assert(sizeof(void*) == 8, "the layout below is that of x86-64");
// An 8-byte pointer, a 4-byte length and 4 bytes of padding: 16.
static_assert(sizeof(NPString) == 16, "NPString");
// Example: a 4-byte type, 4 bytes of padding, then a 16-byte union (NPString): 24, with the value
// at 8.
static_assert(sizeof(NPVariant) == 24 && offsetof(NPVariant, value) == 8, "NPVariant");
// An 8-byte class pointer, a 4-byte count and 4 bytes of padding: 16.
static_assert(sizeof(NPObject) == 16, "NPObject");
// structVersion padded to 8, then 12 pointers of 8 bytes: 104; allocate sits at 8, so hasMethod,
// the fourth pointer, is at 32, invoke at 40 and getProperty, the eighth, at 64.
static_assert(sizeof(NPClass) == 104 && offsetof(NPClass, hasMethod) == 32 &&
                  offsetof(NPClass, invoke) == 40 && offsetof(NPClass, getProperty) == 64,
              "NPClass");
// NPStream holds five pointers and two 4-byte fields: url at 16, end and lastmodified sharing 24
// to 31, notifyData at 32, headers at 40, 48 in all.
static_assert(sizeof(NPP_t) == 16 && sizeof(NPSavedData) == 16 && sizeof(NPStream) == 48,
              "NPP, NPSavedData, NPStream");
// Two 16-bit fields padded to 8, then 14 pointer-sized entries: 8 + 14 × 8 = 120, with newp, the
// first, at 8 and setvalue, the last, at 112.
static_assert(sizeof(NPPluginFuncs) == 120 && offsetof(NPPluginFuncs, newp) == 8 &&
                  offsetof(NPPluginFuncs, urlnotify) == 88 &&
                  offsetof(NPPluginFuncs, javaClass) == 96 &&
                  offsetof(NPPluginFuncs, getvalue) == 104 &&
                  offsetof(NPPluginFuncs, setvalue) == 112,
              "NPPluginFuncs");
// The same sum for the browser's table: 40 pointer entries after the 8-byte head give 328, and
// memalloc, the ninth, sits at 8 + 8 × 8 = 72.
static_assert(offsetof(NPNetscapeFuncs, memalloc) == 72 &&
                  offsetof(NPNetscapeFuncs, memfree) == 80 &&
                  offsetof(NPNetscapeFuncs, getvalue) == 136 &&
                  offsetof(NPNetscapeFuncs, getstringidentifier) == 176 &&
                  offsetof(NPNetscapeFuncs, utf8fromidentifier) == 208 &&
                  offsetof(NPNetscapeFuncs, createobject) == 224 &&
                  offsetof(NPNetscapeFuncs, retainobject) == 232 &&
                  offsetof(NPNetscapeFuncs, releaseobject) == 240 &&
                  offsetof(NPNetscapeFuncs, getproperty) == 272 &&
                  offsetof(NPNetscapeFuncs, releasevariantvalue) == 312 &&
                  offsetof(NPNetscapeFuncs, setexception) == 320 &&
                  sizeof(NPNetscapeFuncs) == 328,
              "NPNetscapeFuncs");

#endif
