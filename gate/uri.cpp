/*
 * Decodes, normalises and escapes the text of URLs, queries and form bodies. percentDecode serves
 * the path, query and form readers, and each turns its failure on a bad escape into its own
 * refusal, skip or fallback. normalisePath builds a form to compare, while safeReturn uses that
 * form only as a test and hands back the URL as written. returnFromQuery picks out a candidate
 * without judging it; safeReturn holds the rules for that.
 */
#include "gate/uri.h"

#include <vector>

namespace gate {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Only `s` is lowered, so `prefix` must already be lower case.
bool iequalsPrefix(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
    return true;
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // Two characters must follow the "%": "%41" passes (0 + 2 < 3), "%4" fails (2 >= 2).
            if (i + 2 >= text.size()) return std::nullopt;
            int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string percentEncode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, so that bytes from 0x80 up index `hex` within 0 to 15. "/" (0x2F) is escaped too,
    // as "%2F".
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

std::optional<std::string> normalisePath(std::string_view target) {
    // Cut before decoding, so that an escaped "%3F" stays in the path instead of starting a query.
    target = target.substr(0, target.find_first_of("?#"));
    if (target.empty() || target[0] != '/') return std::nullopt;
    auto decoded = percentDecode(target, false);
    if (!decoded) return std::nullopt;
    // Tested on the decoded bytes, so "%00" and "%0A" are refused like the raw characters.
    for (unsigned char c : *decoded)
        if (c < 0x20 || c == 0x7f) return std::nullopt;
    // These views point into `decoded`, which must outlive them. An escaped "%2F" is a plain slash
    // by now and splits segments too.
    std::vector<std::string_view> segments;
    std::string_view rest = *decoded;
    bool trailing = false;
    while (!rest.empty()) {
        auto slash = rest.find('/');
        std::string_view seg = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
        trailing = slash != std::string_view::npos && rest.empty();
        if (seg.empty() || seg == ".") {
            // A final "." or ".." names a directory, so the result keeps a closing slash:
            // "/a/b/.." gives "/a/".
            if (slash == std::string_view::npos) trailing = true;
            continue;
        }
        if (seg == "..") {
            if (segments.empty()) return std::nullopt;
            segments.pop_back();
            if (slash == std::string_view::npos) trailing = true;
            continue;
        }
        segments.push_back(seg);
    }
    std::string out;
    for (auto s : segments) {
        out.push_back('/');
        out.append(s);
    }
    if (out.empty() || trailing) out.push_back('/');
    return out;
}

std::optional<std::string> safeReturn(std::string_view url) {
    if (url.empty() || url.size() > 2048 || url[0] != '/') return std::nullopt;
    if (url.size() > 1 && (url[1] == '/' || url[1] == '\\')) return std::nullopt;
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f || c == '\\') return std::nullopt;
    auto path = normalisePath(url);
    if (path && path->starts_with("/.stamp/")) return std::nullopt;
    return std::string(url);
}

std::string returnFromQuery(std::string_view query) {
    std::size_t at = 0;
    // Looks only at the start of each parameter, so "xreturn=" does not match.
    while (true) {
        if (query.substr(at).starts_with("return=")) break;
        auto amp = query.find('&', at);
        if (amp == std::string_view::npos) return "/";
        at = amp + 1;
    }
    std::string_view value = query.substr(at + 7);
    if (iequalsPrefix(value, "%2f")) {
        // An encoded value ends at the next "&", since its own are escaped. A raw one runs to the
        // end: "return=/x?p=1&q=2" gives "/x?p=1&q=2".
        value = value.substr(0, value.find('&'));
        auto decoded = percentDecode(value, true);
        return decoded ? *decoded : "/";
    }
    return std::string(value);
}

std::optional<std::string> formField(std::string_view body, std::string_view name) {
    while (!body.empty()) {
        auto amp = body.find('&');
        std::string_view pair = body.substr(0, amp);
        body = amp == std::string_view::npos ? "" : body.substr(amp + 1);
        auto eq = pair.find('=');
        auto key = percentDecode(pair.substr(0, eq), true);
        // A name with a bad escape is skipped, but the first match decides: if its value fails to
        // decode, no later field is tried.
        if (!key || *key != name) continue;
        return percentDecode(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
    }
    return std::nullopt;
}

// Both quote characters are replaced, so the result also fits inside a quoted attribute.
std::string htmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

}  // namespace gate
