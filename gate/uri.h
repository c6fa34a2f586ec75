// The URI handling the gate's decisions rest on: the path a rule is matched against, and the
// return URL a visitor is sent back to.
#ifndef STAMP_GATE_URI_H
#define STAMP_GATE_URI_H

#include <optional>
#include <string>
#include <string_view>

namespace gate {

// The path of a request target as the proxy routes it: query dropped, %XX decoded, runs of "/"
// merged, "." and ".." segments resolved. Nothing when it cannot name a path (not starting with
// "/", a bad escape, %00 or a control character, ".." above the root): such a URI gets no
// exemption. Matching the decoded form keeps "/.well-known/../admin" from passing as exempt.
std::optional<std::string> normalisePath(std::string_view target);

// The return URL after the work, or nothing when it is not a path on this host: it must start
// with one "/" (not "//" or "/\\", which browsers take for another host), hold no control
// characters, spaces or backslashes, be at most 2048 bytes, and not lead back to the gate's own
// pages under /.stamp/.
std::optional<std::string> safeReturn(std::string_view url);

// The return URL in /.stamp/'s query. The proxy writes it raw (nginx's $request_uri, its own "?"
// and "&" included) after "return=", or percent-encoded ("return=%2F..."): a value starting with
// "%2F" is decoded once, any other is taken as written.
std::string returnFromQuery(std::string_view query);

// A field of an application/x-www-form-urlencoded body, decoded ("+" is a space).
std::optional<std::string> formField(std::string_view body, std::string_view name);

std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace);
std::string percentEncode(std::string_view text);
std::string htmlEscape(std::string_view text);

}  // namespace gate

#endif
