// Bytes that hold a secret (a PIN, its digest, a cache key): wiped when they go.
#ifndef KAVRO_TOKEN_SECRET_H
#define KAVRO_TOKEN_SECRET_H

#include "devcmd/Secret.h"

namespace kavrot {

using devcmd::CSecretBuffer;
using devcmd::CSecretBytes;

}  // namespace kavrot

#endif
