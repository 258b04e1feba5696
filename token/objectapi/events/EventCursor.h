// The process's event cursor: where its next event wait starts in the daemon's ring. Read and
// written under the object cache's lock.
#ifndef KAVRO_P11_EVENT_CURSOR_H
#define KAVRO_P11_EVENT_CURSOR_H

#include <cstdint>

extern std::uint32_t g_u32EventOffset;

#endif
