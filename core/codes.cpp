#include "core/codes.h"

#include <new>

namespace stamp::detail {

namespace {

// The names and messages are plain ASCII without quotes or backslashes (the test of the table
// says so), so they go into the JSON as they are.
void appendQuoted(std::string& out, std::string_view text) {
    out += '"';
    out += text;
    out += '"';
}

std::string makeTableJson() {
    std::string out = "{\"codes\":[";
    for (const Code& c : kCodes) {
        if (c.value != kCodes[0].value) out += ',';
        out += "{\"value\":";
        appendDecimal(out, c.value);
        out += ",\"name\":";
        appendQuoted(out, c.name);
        out += ",\"message\":";
        appendQuoted(out, c.message);
        out += '}';
    }
    out += "],\"system\":[";
    for (const SystemCode& s : kSystemCodes) {
        if (&s != kSystemCodes) out += ',';
        out += "{\"errc\":";
        appendQuoted(out, s.errc);
        out += ",\"code\":";
        appendQuoted(out, s.code);
        out += '}';
    }
    out += "],\"limits\":{";
    for (const Limit& l : kLimits) {
        if (&l != kLimits) out += ',';
        appendQuoted(out, l.name);
        out += ':';
        appendDecimal(out, l.value);
    }
    out += "}}";
    return out;
}

}  // namespace

std::string_view tableJson() noexcept {
    try {
        static const std::string table = makeTableJson();
        return table;
    } catch (const std::bad_alloc&) {
        return {};  // a later call tries again: a static whose initialiser threw is not made
    }
}

}  // namespace stamp::detail
