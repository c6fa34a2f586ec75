// The Node-API face of stamp::Challenges (src/challenges.cpp), for addon.cpp to register and for
// its Verifier to take.
#ifndef STAMP_NODE_CHALLENGES_H
#define STAMP_NODE_CHALLENGES_H

#include <napi.h>

#include <memory>

#include "stamp.h"

namespace stamp_node {

// Adds the Challenges class to the addon's exports.
void registerChallenges(Napi::Env env, Napi::Object exports);

// The C++ object behind a native Challenges, or null for any other value.
std::shared_ptr<const stamp::Challenges> challengesOf(Napi::Value value);

}  // namespace stamp_node

#endif
