// The PIN pad daemon's single-instance lock, one per user: a write lock (an open file
// description's) on the whole of .KavroPinPad_RNB.lock in the folder of the effective user's
// daemon (PinpadFolder.h), taken as the program starts and held for the life of the process.
#ifndef PINPAD_DAEMON_SINGLE_INSTANCE_H
#define PINPAD_DAEMON_SINGLE_INSTANCE_H

#include <string>

namespace pinpad_daemon {

// Opens the lock file (created with mode 0600 and set to it, never through a symbolic link, only
// a plain file of this user) and asks for the lock without waiting. Granted: the descriptor,
// which the caller keeps open. Refused with a write lock held by another process, or the file
// cannot be opened or is not this user's: -1. Refused for another reason (no write lock
// reported): the descriptor, unlocked.
int checkSingleProcess(const std::string& folder);

}  // namespace pinpad_daemon

#endif
