// The request loop of the native-messaging host, over the plug-ins in g_PluginMap and the
// protocol descriptors of Framing.
#ifndef NATIVEHOST_REQUESTDISPATCH_H
#define NATIVEHOST_REQUESTDISPATCH_H

// Reads one request after the other and serves each: the action its "type" names, over the
// plug-in its "strType" names, and its reply (see Reply.h) as one frame. Returns the host's exit
// status, 0, when the input ends, a frame is cut short or of a refused length, or a request
// makes the host stop (a plug-in or entry point that is not there, no media ID at all).
int ServeRequests();

#endif
