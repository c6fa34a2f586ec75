// The Node-API face of stamp::Verifier, for addon.cpp to register.
#ifndef STAMP_NODE_VERIFIER_H
#define STAMP_NODE_VERIFIER_H

#include <napi.h>

namespace stamp_node {

// The Verifier class: new Verifier(options); check(stamp, resource, client, onDone);
// status(onDone); close().
Napi::Function defineVerifier(Napi::Env env);

}  // namespace stamp_node

#endif
