// The text of a request: parsed into a document without recursion and with a bound on its
// nesting, and shown in the log without the text the customer signs.
#ifndef NATIVEHOST_REQUESTTEXT_H
#define NATIVEHOST_REQUESTTEXT_H

#include <string>

#include <rapidjson/document.h>

// Deepest nesting of objects and arrays a request may have (the request object itself is 1).
// Requests are flat objects; a deeper one is refused like any text that is not JSON.
constexpr int kMaxRequestDepth = 64;

// Parses text into doc. False for text that is not one JSON value, or that nests deeper than
// kMaxRequestDepth; doc is then of no use. The parse keeps its own stack: no depth of input can
// exhaust the host's.
bool ParseRequest(const std::string& text, rapidjson::Document& doc);

// The request as the log shows it: the text as received, except that every "plainText" string
// (the transaction to be signed) is replaced by its length, "<n bytes>". Text that ParseRequest
// refuses is shown only by its length as well.
std::string RequestForLog(const std::string& text);

#endif
