// What the PIN pad daemon accepts from a client before any dialog or callback runs: the peers it
// serves, how many at once, how long a request may take to arrive, how large its blocks may be,
// and which combinations of function type, pad type and request type it dispatches.
//
// A request that passes these checks reaches the PIN pad library with a callback of the shape
// its pad type calls; anything else is answered E0 11 FF FF (a wait request: closed) with no
// dialog shown and nothing sent to a key.
#ifndef PINPAD_DAEMON_REQUEST_RULES_H
#define PINPAD_DAEMON_REQUEST_RULES_H

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "PinpadProtocol.h"

namespace pinpad_daemon {

// Connections served at once; a client beyond them is closed without its worker count.
inline constexpr int kMaxWorkers = 32;
// Requests handed to the main thread and not yet answered (each may hold a dialog open there, a
// later one nested in an earlier one's loop). One beyond them is answered E0 11 FF FF, the busy
// code, at once; a client that reads the worker count sends none while any is in progress.
inline constexpr int kMaxRequestsInProgress = 8;
// Time a client has to deliver its request, descriptor message and blocks, in all.
inline constexpr int kRequestPhaseMs = 10000;
// The display text block is read into a buffer of this size; a longer one ends the connection.
inline constexpr std::uint32_t kMaxTextBlock = PINPAD_INSRECV_MAX;
// The font block is the whole font file (903,328 bytes); a block above this ends the connection.
inline constexpr std::uint32_t kMaxFontBlock = 4u * 1024u * 1024u;

// A connection of this user may be served: the daemon's own user, or root.
bool IsServedPeer(uid_t peerUid);

// Function type 1: nPadType is one of the five PIN and home-page pad types, and the request type
// at offset 24, by which the library chooses its dialog, is the same.
bool IsServablePinRequest(const tagPinpadDaemonParam& request);
// Function type 2: nPadType 999 (plain confirmation) or 201 to 299 (confirmation of a text).
bool IsServableButtonRequest(const tagPinpadDaemonParam& request);
// Function type 3: nPadType 301.
bool IsServableWaitRequest(const tagPinpadDaemonParam& request);

// The daemon's copy of a received request: pointers of the client's process are dropped (192,
// 204, 216 null) and the block lengths (212, 224) are 0 until the worker has received blocks of
// its own and points the copy at them.
void DropForeignPointers(tagPinpadDaemonParam& request);

// Zeroes both PIN buffers of a block (41 to 168) and their lengths (39, 40).
void WipePins(tagPADPARAM& block);

// Receives a request as a client sends it once it has read the worker count: the record; when
// bHasDescriptor is set, the descriptor message (none usable: the request runs without a key
// connection, descriptor -1); for a text confirmation (function type 2, pad type 204) the text
// block, at most kMaxTextBlock bytes into text (PINPAD_INSRECV_MAX bytes), then the font block, at
// most kMaxFontBlock bytes into font, each a u32 length in host order and its bytes. The record
// is the daemon's copy (DropForeignPointers); a text confirmation's points at text and font with
// the lengths received. False when anything fails to arrive whole before the deadline or a block
// is over its limit: the connection ends without reply (a descriptor received is still handed
// back, for the caller to close).
bool ReceiveRequest(int client, std::chrono::steady_clock::time_point deadline,
                    tagPinpadDaemonParam& request, int& descriptor, unsigned char* text,
                    std::vector<unsigned char>& font);

}  // namespace pinpad_daemon

#endif
