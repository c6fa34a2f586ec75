#include "errors.h"

#include <errno.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "stamp.h"

namespace stamp_node {

namespace {

// ---- Errors -----------------------------------------------------------------------------------

// The name JavaScript sees as `code` for a library error, and whether it is a system error (which
// also carries `errno`, as Node's own system errors do): the library's own spelling
// (stamp::codeName), which every binding uses; the POSIX symbols of system errors are the ones
// Node's system errors carry, with ENOTSUP for Linux's EOPNOTSUPP too, as Node says.
struct CodeName {
    std::string name;
    bool system = false;
};

CodeName codeName(const std::error_code& err) {
    const bool system =
        err.category() == std::generic_category() || err.category() == std::system_category();
    if (system && err.value() == ENOTSUP) return {"ENOTSUP", true};
    const std::string_view name = stamp::codeName(err);
    if (!name.empty()) return {std::string(name), system};
    std::string other(err.category().name());
    other += ':';
    other += std::to_string(err.value());
    return {other, false};
}

}  // namespace

Napi::Error makeError(Napi::Env env, const std::error_code& err) {
    Napi::Error error = Napi::Error::New(env, err.message());
    const CodeName code = codeName(err);
    error.Set("code", code.name);
    if (code.system) error.Set("errno", static_cast<double>(err.value()));
    return error;
}

// table() -> the library's table of codes, messages and limits (stamp::TableJson), parsed.
Napi::Value Table(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    const std::string_view json = stamp::TableJson();
    if (json.empty())
        return makeError(env, std::make_error_code(std::errc::not_enough_memory)).Value();
    Napi::Object JSON = env.Global().Get("JSON").As<Napi::Object>();
    return JSON.Get("parse").As<Napi::Function>().Call(
        JSON, {Napi::String::New(env, json.data(), json.size())});
}

// errorNames() -> [[library name, code], ...]: every stamp::errc, then the system errors the
// library's calls document, each with the `code` a rejection carries for it, from the library's
// table. It is what the package's `codes` table is made of, so that table cannot differ from what
// the calls reject with.
Napi::Value ErrorNames(const Napi::CallbackInfo& info) {
    Napi::Env env = info.Env();
    const Napi::Value parsed = Table(info);
    if (parsed.IsNull() || !parsed.IsObject()) return parsed;
    const Napi::Object table = parsed.As<Napi::Object>();
    auto list = Napi::Array::New(env);
    auto add = [&](const Napi::Value& key, const Napi::Value& code) {
        auto pair = Napi::Array::New(env, 2);
        pair.Set(0u, key);
        pair.Set(1u, code);
        list.Set(list.Length(), pair);
    };
    const Napi::Array codes = table.Get("codes").As<Napi::Array>();
    for (std::uint32_t i = 0; i < codes.Length(); ++i) {
        const Napi::Object c = codes.Get(i).As<Napi::Object>();
        add(c.Get("name"), c.Get("name"));
    }
    const Napi::Array system = table.Get("system").As<Napi::Array>();
    for (std::uint32_t i = 0; i < system.Length(); ++i) {
        const Napi::Object c = system.Get(i).As<Napi::Object>();
        add(c.Get("errc"), c.Get("code"));
    }
    return list;
}

// A stamp's text, converted only as far as it could be a stamp: longer text is refused as
// malformed by the library whatever follows, so a 100 MB string costs no more than a short one.
// (A stamp is at most 121 characters; 256 bytes of UTF-8 hold any text of that many.)
std::string stampOf(const Napi::Value& value) {
    char text[257];
    std::size_t length = 0;
    napi_status status = napi_get_value_string_utf8(value.Env(), value, text, sizeof text, &length);
    NAPI_THROW_IF_FAILED(value.Env(), status, std::string());
    return {text, length};
}

std::string bytesOf(const Napi::Value& value) {
    const auto bytes = value.As<Napi::Uint8Array>();
    return {reinterpret_cast<const char*>(bytes.Data()), bytes.ByteLength()};
}

// Calls a JavaScript function from a thread-safe function's callback, where a thrown exception
// must become a pending JavaScript one rather than leave through Node's C code.
void callSafely(Napi::Function fn, std::initializer_list<napi_value> args) {
    try {
        fn.Call(args);
    } catch (const Napi::Error& e) {
        try {
            e.ThrowAsJavaScriptException();
        } catch (const Napi::Error&) {
            // A worker being terminated runs no JavaScript and takes no exception (napi_throw
            // fails, and the wrapper throws again): nothing is left to tell.
        }
    }
}

napi_value errorOrNull(Napi::Env env, const std::error_code& err) {
    return err ? makeError(env, err).Value() : env.Null();
}

}  // namespace stamp_node
