// new Challenges(secret, ttlSeconds, previousSecret or undefined, rotationWindowSeconds);
// issue(difficulty) -> string; check(challenge) -> the difficulty it demands (a number), or the
// refusal's name. Both calls run on the JavaScript thread: a check is a BLAKE2b or two (about a
// microsecond), less than handing it to another thread would cost. challenges.js checks the
// arguments and turns a refusal into an Error.
#include "challenges.h"

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <system_error>
#include <tuple>

namespace stamp_node {
namespace {

// Marks the objects this file made, so that a Verifier can tell one from a look-alike.
constexpr napi_type_tag kTag = {0x7374616d70636861ULL, 0x6c6c656e67657331ULL};

std::span<const std::uint8_t> bytesOf(const Napi::Value& value) {
    const auto bytes = value.As<Napi::Uint8Array>();
    return {bytes.Data(), bytes.ByteLength()};
}

Napi::Error errorOf(Napi::Env env, const std::error_code& err) {
    Napi::Error error = Napi::Error::New(env, err.message());
    const char* code = err == std::errc::not_enough_memory  ? "ENOMEM"
                       : err == std::errc::invalid_argument ? "EINVAL"
                                                            : "EIO";
    error.Set("code", code);
    return error;
}

class ChallengesWrap final : public Napi::ObjectWrap<ChallengesWrap> {
  public:
    static Napi::Function define(Napi::Env env) {
        return DefineClass(env, "Challenges",
                           {InstanceMethod<&ChallengesWrap::issue>("issue"),
                            InstanceMethod<&ChallengesWrap::check>("check")});
    }

    explicit ChallengesWrap(const Napi::CallbackInfo& info)
        : Napi::ObjectWrap<ChallengesWrap>(info) {
        Napi::Env env = info.Env();
        std::span<const std::uint8_t> previous;
        if (info[2].IsTypedArray()) previous = bytesOf(info[2]);
        auto [made, err] = stamp::Challenges::make(
            bytesOf(info[0]), std::chrono::seconds(info[1].As<Napi::Number>().Int64Value()),
            previous, {}, std::chrono::seconds(info[3].As<Napi::Number>().Int64Value()));
        if (err) throw errorOf(env, err);
        challenges_ = std::move(made);
        info.This().As<Napi::Object>().TypeTag(&kTag);
    }

    const std::shared_ptr<const stamp::Challenges>& challenges() const { return challenges_; }

  private:
    Napi::Value issue(const Napi::CallbackInfo& info) {
        const auto difficulty = static_cast<std::uint64_t>(info[0].As<Napi::Number>().Int64Value());
        auto [text, err] = challenges_->issue(difficulty);
        if (err) throw errorOf(info.Env(), err);
        return Napi::String::New(info.Env(), text);
    }

    Napi::Value check(const Napi::CallbackInfo& info) {
        Napi::Env env = info.Env();
        // A challenge is ASCII of one length; any other length in UTF-8 is refused without being
        // copied, and a character beyond ASCII is bytes the check refuses.
        std::size_t length = 0;
        if (napi_get_value_string_utf8(env, info[0], nullptr, 0, &length) != napi_ok)
            throw Napi::Error::New(env, "challenge must be a string");
        char text[stamp::Challenges::kChars + 1];
        std::uint64_t difficulty = 0;
        std::error_code err = stamp::errc::challenge_invalid;
        if (length == stamp::Challenges::kChars) {
            napi_get_value_string_utf8(env, info[0], text, sizeof text, &length);
            std::tie(difficulty, err) = challenges_->difficultyOf({text, length});
        }
        if (!err) return Napi::Number::New(env, static_cast<double>(difficulty));
        return Napi::String::New(
            env, err == stamp::errc::challenge_expired ? "challenge_expired" : "challenge_invalid");
    }

    std::shared_ptr<const stamp::Challenges> challenges_;
};

}  // namespace

void registerChallenges(Napi::Env env, Napi::Object exports) {
    exports.Set("Challenges", ChallengesWrap::define(env));
}

std::shared_ptr<const stamp::Challenges> challengesOf(Napi::Value value) {
    if (!value.IsObject()) return nullptr;
    Napi::Object object = value.As<Napi::Object>();
    if (!object.CheckTypeTag(&kTag)) return nullptr;
    return ChallengesWrap::Unwrap(object)->challenges();
}

std::error_code checkChallenge(const stamp::Challenges* challenges, std::string_view resource) {
    if (!challenges) return {};
    return challenges->check(resource.substr(0, resource.find(':')));
}

}  // namespace stamp_node
