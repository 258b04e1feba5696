// Reply texts of the native-messaging host. Every reply is a JSON object with the members
// "action" and "responseData" in one of two spacings; inserted values are JSON-escaped, so a
// value with quotes, backslashes, control characters or bytes that are not UTF-8 still gives
// valid JSON, and an ordinary value gives the template's text unchanged.
#ifndef NATIVEHOST_REPLY_H
#define NATIVEHOST_REPLY_H

#include <string>
#include <string_view>

// The contents of a JSON string for text: '"' and '\\' escaped, control characters as \b, \f,
// \n, \r, \t or \u00XX, each byte sequence that is not UTF-8 replaced by U+FFFD.
std::string JsonEscape(std::string_view text);

// {"action": "<action>","responseData":"<value>"}
std::string ReplyText(std::string_view action, std::string_view value);
// {"action": "<action>","responseData": "<value>"}
std::string ReplyTextSpaced(std::string_view action, std::string_view value);

#endif
