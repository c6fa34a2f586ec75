// The Node-API face of stamp::Challenges (src/challenges.cpp), for addon.cpp to register and for
// its Verifier to take.
#ifndef STAMP_NODE_CHALLENGES_H
#define STAMP_NODE_CHALLENGES_H

#include <napi.h>

#include <memory>
#include <string_view>
#include <system_error>

#include "stamp.h"

namespace stamp_node {

// Adds the Challenges class to the addon's exports.
void registerChallenges(Napi::Env env, Napi::Object exports);

// The C++ object behind a native Challenges, or null for any other value.
std::shared_ptr<const stamp::Challenges> challengesOf(Napi::Value value);

// The Verifier's first refusal, made on the JavaScript thread with its other cheap ones: no error
// without challenges, else Challenges::check of the resource's part before its first ":".
std::error_code checkChallenge(const stamp::Challenges* challenges, std::string_view resource);

}  // namespace stamp_node

#endif
