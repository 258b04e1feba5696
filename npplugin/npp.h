// The NPAPI plug-in's side of the browser: its exported entry points, its instance functions and
// the one scriptable object all instances share.
#ifndef NPPLUGIN_NPP_H
#define NPPLUGIN_NPP_H

#include "NpapiLayer.h"
#include "krwtrace.h"

// The browser's function table, kept by NP_Initialize.
extern NPNetscapeFuncs* npnfuncs;
// The one scriptable object, or null.
extern NPObject* so;
extern NPClass scriptablePluginClass;
// "RNB_QVT_NP_PLUGIN": level 0, so its lines (all at level 5) are never written.
extern KRW::CTraceCategory g_PluginTrace;

// Hands a copy of message to the browser as the object's script exception (code unused).
void ThrowException(NPObject* object, const char* message, int code);

#endif
