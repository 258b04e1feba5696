// Where the PIN pad daemon of a user keeps its socket and its single-instance lock: a folder in
// which no other user can create a name, so that nobody else can plant a listener, a file or a
// link at that daemon's names. The daemon, its clients and ZizeWatch's home-page request (root)
// all find it here, by one rule, taking the first of these that is a private folder of the user:
//   1. for the process's own effective user only: the folder $XDG_RUNTIME_DIR names (read with
//      secure_getenv, so that a set-user-id program does not take it from whoever started it);
//   2. /run/user/<uid>, the runtime folder the login manager makes;
//   3. in /tmp: /tmp/.KavroPinPad_RNB-<uid>; when something else holds that name (anyone can
//      make names in /tmp), the first by name of the user's /tmp/.KavroPinPad_RNB-<uid>-XXXXXX.
// A private folder of the user: lstat finds a directory (not a link) that the user owns, that
// gives group and others no access and the user full access (mode 0700), and whose socket's path
// fits a Unix socket address. The socket and the lock are KavroPaths::kPinpadSocketName and
// kPinpadLockFileName in it. Only the daemon creates a folder, and only in /tmp (runtime folders
// belong to the login session); clients look and never create.
#ifndef PINPAD_FOLDER_H
#define PINPAD_FOLDER_H

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

// The folder of user uid's PIN pad daemon (no trailing slash), or "" when the user has none.
// create (the daemon of the running user): the /tmp folder is made when no private folder of
// the user is found: /tmp/.KavroPinPad_RNB-<uid> (mode 0700), or, when another file holds that
// name, a fresh /tmp/.KavroPinPad_RNB-<uid>-XXXXXX.
std::string PinpadDaemonFolder(uid_t uid, bool create = false);

// The socket and the lock in a folder of PinpadDaemonFolder ("" for an empty folder).
std::string PinpadSocketIn(const std::string& folder);
std::string PinpadLockIn(const std::string& folder);
// The socket and the lock of user uid's daemon, found without creating anything; "" when the user
// has no folder.
std::string PinpadSocketPath(uid_t uid);
std::string PinpadLockPath(uid_t uid);

// The daemon's single-instance lock: a write lock on the whole of the lock file, held by the
// daemon from the start of its program (before its toolkit starts, which may take seconds on a
// busy machine) to its end. It is an open file description's lock (F_OFD_SETLK): a look at it
// from a process that holds it (the daemon runs clients too) neither misses it nor lets it go.
// Whether user uid's daemon holds it: a daemon of that user is starting or running. False when
// the user has no folder or no lock file, the file is not the user's plain file, or nobody holds
// it.
bool PinpadDaemonHoldsLock(uid_t uid);

// True when path is a private folder of user uid (see above).
bool IsPrivateFolderOf(const std::string& path, uid_t uid);

// The users who may have a PIN pad daemon's folder, for root's home-page request: the users that
// the names in /run/user and the /tmp folders' names give, each once, in no particular order.
std::vector<uid_t> PinpadFolderUsers();
// The same users, each with the folder of its daemon by the rule above (without $XDG_RUNTIME_DIR,
// "" when it has none), /tmp read once for all of them: the cost grows with the number of names
// there, not with its square.
std::map<uid_t, std::string> PinpadUserFolders();

#endif
