// The start of a user's PIN pad daemon as the client that asked for it sees it. The client runs
// the start script with a token: the write end of a pipe that only the processes of that start
// inherit (the shell, the script and what it runs, the daemon it starts). The daemon takes the
// token at the very start of its program, keeps it from everything it starts, and gives it up
// once it listens. The client's read end comes to its end of file once no process of the start
// holds the token any more: the daemon listens, or the start ended without one (a second copy
// that met the running daemon's lock, a script that started none, a daemon that could not start);
// a connection tells which. Until then the start is under way, however slow the part before the
// daemon's own program (the script and its shell, setsid, the exec, the loading of the toolkit's
// libraries). KavroPaths::kPinpadStartVariable names the token's descriptor to the start.
#ifndef PINPAD_START_H
#define PINPAD_START_H

// Runs "<script> once &" through /bin/sh, as system() would, with the token's write end (and the
// variable naming it) given to that shell alone (posix_spawn: no child another thread starts
// meanwhile inherits it) and no signal blocked; waits for the shell, which returns at once. The
// token's read end (close-on-exec, non-blocking), or -1 when no token could be made (the script
// still runs when only the pipe failed) or the shell could not be started.
int RunPinpadStartScript(const char* script);

// Whether the start behind the read end `token` is still under way: true until its end of file,
// which is waited for up to waitMs (0: a look).
bool PinpadStartUnderWay(int token, int waitMs = 0);

// For the daemon, first thing in its program: the token of the start that ran it, when its
// environment names one that is a pipe's write end, made close-on-exec; the variable is removed
// either way, so that nothing the daemon starts takes it for its own. The descriptor, which the
// daemon closes once it listens (or lets go with its end), or -1.
int TakePinpadStartToken();

#endif
