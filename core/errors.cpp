// stamp::errc's category, from core's table: apart from stamp.cpp so that every build that
// reports the library's refusals (the Node package's WebAssembly server module too) has it.
#include <string>
#include <system_error>

#include "core/codes.h"
#include "stamp.h"

namespace stamp {

namespace {

class Category final : public std::error_category {
  public:
    const char* name() const noexcept override { return "stamp"; }
    std::string message(int value) const override { return std::string(detail::messageOf(value)); }
};

}  // namespace

const std::error_category& category() noexcept {
    static const Category instance;
    return instance;
}

std::error_code make_error_code(errc e) noexcept { return {static_cast<int>(e), category()}; }

std::string_view name(errc e) noexcept { return detail::nameOf(static_cast<int>(e)); }

}  // namespace stamp
