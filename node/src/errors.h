// The addon's errors as JavaScript sees them, and the values it takes from JavaScript.
#ifndef STAMP_NODE_ERRORS_H
#define STAMP_NODE_ERRORS_H

#include <napi.h>

#include <initializer_list>
#include <string>
#include <system_error>

namespace stamp_node {

// An Error for `err`: its message, `code` the library's name for it (stamp::codeName; "ENOTSUP"
// for Linux's EOPNOTSUPP too, as Node says), and `errno` for a system error, as Node's own carry.
Napi::Error makeError(Napi::Env env, const std::error_code& err);
// That Error, or null for no error.
napi_value errorOrNull(Napi::Env env, const std::error_code& err);

// table() -> the library's table of codes, messages and limits (stamp::TableJson), parsed.
Napi::Value Table(const Napi::CallbackInfo& info);
// errorNames() -> [[library name, code], ...], from the table.
Napi::Value ErrorNames(const Napi::CallbackInfo& info);

// A stamp's text, converted only as far as it could be a stamp.
std::string stampOf(const Napi::Value& value);
// A Uint8Array's bytes.
std::string bytesOf(const Napi::Value& value);

// Calls a JavaScript function from a thread-safe function's callback, where a thrown exception
// must become a pending JavaScript one rather than leave through Node's C code.
void callSafely(Napi::Function fn, std::initializer_list<napi_value> args);

}  // namespace stamp_node

#endif
