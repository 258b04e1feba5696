// The PIN pad daemon client: runs the daemon's start script, connects to the daemon of this
// process's user (the socket in the folder PinpadFolder.h finds for the effective user id, where
// no other user can create names), runs one request of the exchange in PinpadProtocol.h and
// returns the daemon's 32-bit result; when the daemon is busy it shows the PIN pad library's
// confirmation in this process instead. Also the exact-count reads
// and writes, descriptor passing and the raw command exchange on a key connection that the PIN
// pad daemon shares. Internal to every deliverable that compiles it in: nothing here is exported.
//
// Trust: a request goes only to a daemon running as this process's user or as root
// (SO_PEERCRED), whatever stands at the socket's name; only the wait dialog, which lends nothing
// and reads no answer, is sent without that check.
//
// Root's home-page request (ZizeWatch asks for the bank's home page as root): root starts no
// daemon for it; it goes to the daemon of a user who runs one (connectToUserPinpadDaemon), with
// every wait bounded, and without one ends with 0xE011FFFF.
#ifndef PINPAD_CLIENT_H
#define PINPAD_CLIENT_H

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "KavroProtocol.h"
#include "PinpadFolder.h"
#include "PinpadProtocol.h"

// Runs one request (a tagPinpadDaemonParam of `length` >= 243 bytes) lending the key connection
// `descriptor` when it is > 0 (-1: none). Returns the daemon's result; 0xE011FFFF when the daemon
// cannot be reached or trusted, its worker count cannot be read, or its reply is not exactly 4
// bytes; 0xFFFFFFFF when writing the request failed. A button confirmation first tells the
// monitor daemon on the key connection that a PIN pad polls it (11 11 0A): a connection lost there
// (no answer within the key-reply bound included) is 0xA0120008 and one the monitor daemon ended
// 0xE0110063, as the first poll would give, without the PIN pad. Such a confirmation whose PIN
// pad is still on its way when the time for its first poll is up has the key's wait ended here
// (FD 09 1B 00 00, no PIN try spent) and comes to 0xE0110063 as well (0xA0120008 when the
// connection is lost there), so that its operation is begun again. The key connection stays open
// and is marked close-on-exec. Byte 242 of the request is set to 1 when a connection is lent, else
// 0.
int sendToAndRecvFromPinpadDaemon(int descriptor, unsigned char* request, unsigned int length);

// Opens a wait dialog (function type 3): starts the daemon, connects, reads and ignores the worker
// count, writes the request and closes. The number of request bytes written, or -1.
int sendToPinpadDaemonForOpenWaitDlg(unsigned char* request, unsigned int length);

// Function types 5 and 6: runs the request without a key connection; when the reply's first byte
// is nonzero, the reply's other bytes (at most 1,023) are copied to `path`. Returns that byte.
int sendToAndRecvFromPinpadDaemonForChooseFile(unsigned char* request, unsigned int length,
                                               char* path);

// For root's home-page request: a connection to the PIN pad daemon of a user who runs one. The
// candidates are the users of PinpadFolderUsers other than root, lowest user id first, then root
// (this process's own user, who is always asked). Each one's socket is found in that user's
// folder by the rule every client follows (PinpadDaemonFolder; another user's $XDG_RUNTIME_DIR is
// not known here, so a daemon in a runtime folder other than /run/user/<uid> is not found). One
// is taken only when it is a socket owned by that user and the process that accepts the
// connection runs as that user. A daemon runs only inside its user's desktop session. A
// candidate whose queue is full is passed over (the connect never waits). The socket
// (close-on-exec), or -1 when no user's daemon answers.
int connectToUserPinpadDaemon();
// Time a user's daemon has, in all, to give its count and answer root's home-page request.
inline constexpr int kHomePageReplyMs = 10000;

// Runs "<installation directory>/openPinpadDaemon.sh once &" through the shell with the start's
// token (PinpadStart.h); the outcome is not checked. The token's read end, which the caller
// closes, or -1 when none could be made.
int startPinpadDaemon();
// Marks a descriptor close-on-exec; descriptors below 1 (none, standard input) are left alone.
void setFileFdNoInherit(int descriptor);
// How long the connection tries of a request go on in all while a daemon of this user is on its
// way (the start the request made is under way, or a daemon holds its lock, PinpadFolder.h) and
// does not listen yet: a slow start on a cold or busy machine, the part before the daemon's
// program (script, shell, loading of the toolkit's libraries) as well as the toolkit's start.
inline constexpr int kPinpadStartingMs = 30000;
// A connected stream socket to the daemon of this process's user (close-on-exec, SO_REUSEADDR):
// connection tries with 300 ms after each failed one, each finding the user's folder anew; up to
// `tries` of them (10 unless given) while no daemon of the user is on its way. While one is (the
// start behind the token `start`, the read end startPinpadDaemon gave, is under way, or a daemon
// holds its lock), the tries go on up to startingMs in all; the start's end ends a pause early. A
// daemon seen holding its lock that lets it go without having listened ends the tries at once
// (it cannot start), unless the request's own start is still under way. The socket, or -1.
int tryToConnectToServer(unsigned tries = 10, int startingMs = kPinpadStartingMs, int start = -1);
// The tries for a confirmation the monitor daemon was told a PIN pad polls, and their time in
// all: as long as the daemon gives its first poll, less a second for the dialog to open (a daemon
// the client has just started may take seconds on a loaded machine). A PIN pad later than that
// has its confirmation ended and begun again (sendToAndRecvFromPinpadDaemon).
inline constexpr unsigned kPinpadStartTries = (KAVRO_PINPAD_START_MS - 1000) / 300;
// connect(): 0 or -1.
int connectToServer(int socket, sockaddr* address, int addressLength);
// The daemon's worker count (4 bytes, host order), or -1 when it cannot be read or does not come
// within kWorkerCountMs (the daemon writes it as it accepts the connection, so one that does not
// in that time cannot serve the request).
int getWorkNum(int socket);
inline constexpr int kWorkerCountMs = 30000;
// Worker count 0: sendInfo. Otherwise (the caller has closed the socket) the request runs in
// this process: function type 1 (PIN and home page, which the library serves only in the
// daemon) gives 0xE011FFFF without loading the library; a text confirmation (pad type 204 with
// display text) needs the glyph-sending poll (SetInProcessSignPollCallback) and gives 0xE011FFFF
// without it; every other request goes to Pinpad_CreateKeyEx through CKavroPinpad, polled by
// X_ButtonCoordinate over the key connection.
int handleInfoFromWorkNum(int socket, int descriptor, int count, unsigned char* request,
                          unsigned int length, unsigned char* reply, unsigned int* replyLength);
// Writes the request (byte 242 = 1 when descriptor > 0), lends the descriptor, sends the two
// blocks of a text confirmation and reads the reply into reply (*replyLength: its room on entry,
// the bytes read on return). The result: the reply's big-endian value when it is exactly 4
// bytes, else 0xE011FFFF; -1 when the request could not be written.
int sendInfo(int socket, int descriptor, unsigned char* request, unsigned int length,
             unsigned char* reply, unsigned int* replyLength);
// The two blocks of a text confirmation: pbInsRecv (204/212), then pbFontMap (216/224), each a
// u32 length in host order and, when not 0, the bytes. The result of the last write (-1 ends it).
int sendSigInfo(int socket, unsigned char* request, unsigned int length);
// Lends a descriptor: one data byte 00 and one SCM_RIGHTS control message (control length 20).
// 0 when exactly the one byte went out, else -1.
int sendShareSocketFd(int socket, int descriptor);
// Receives a lent descriptor (close-on-exec in this process): 0, or -1 when the receive fails
// or its control data is shorter than 20 bytes or carries no descriptor.
int recvShareSocketFd(int socket, int* descriptor);
// Reads a reply: a u32 length in host order, then that many bytes into buffer. A length above
// `capacity` is refused before anything is allocated or read (-1). *length gets the bytes read.
// The result of the last read (>= 0), or -1.
int ReadResultFromPinpadDaemon(int socket, unsigned char* buffer, unsigned int* length,
                               unsigned int capacity);
// Exactly `count` bytes, repeating short and interrupted transfers (and waiting on a non-blocking
// descriptor). count, or -1 on a failure or (Readn) an early end of the stream. Writen raises
// no SIGPIPE on a socket whose peer has gone.
int Readn(int descriptor, void* buffer, unsigned long count);
int Writen(int descriptor, const void* data, unsigned long count);
// Waits until the descriptor can be read, at most until the deadline (steady clock); an
// interrupted wait goes on. False on a time-out or a failed wait.
bool ReadableBefore(int descriptor, std::chrono::steady_clock::time_point deadline);
// Exactly count bytes before the deadline: count, or -1 on a time-out, a failure or an early end
// of the stream.
int ReadnBefore(int descriptor, void* buffer, unsigned long count,
                std::chrono::steady_clock::time_point deadline);

// One command on a key connection and one read of its reply (at most 1,024 bytes), both within
// the key-reply bound (KAVRO_KEY_REPLY_TIMEOUT_MS; SetKeyReplyTimeout). Returns the reply's status
// word (its last two bytes; *replyLength = the data bytes before it), the monitor daemon's code for
// its 6-byte error reply (bytes 0-3 big-endian, last two FF FF; *replyLength = 6), or 0xFFFFFFFF
// when the write or the read failed or did not end within the bound (a key connection lost, which
// ends a confirmation with 0xA0120008) or the reply had no status word. When reply
// is given, *replyLength is its room on entry and that many bytes are copied; data longer than
// the room is not copied and gives 0xE011FFFF with *replyLength = 0.
unsigned int sendToAndRecvFromSocket(int descriptor, unsigned char* command,
                                     unsigned int commandLength, unsigned char* reply,
                                     unsigned int* replyLength);
// The bound of the key exchange above, in milliseconds; KAVRO_KEY_REPLY_TIMEOUT_MS unless a test
// shortens it (the programs never change it).
void SetKeyReplyTimeout(unsigned int ms);
// The poll of an in-process confirmation: FD 00 00 00 00 on the key connection, the status
// mapped by PinpadPollCodeFromStatus.
unsigned int X_ButtonCoordinate(unsigned int descriptor, unsigned char* keyInfo,
                                unsigned int keyInfoLength);
// X_ButtonCoordinate in the shape the confirmation dialog calls.
std::uint32_t X_ButtonCoordinatePoll(std::uint32_t device, unsigned char* keyInfo,
                                     std::uint32_t keyInfoLength, std::uint8_t displayByte,
                                     std::int8_t codeForm, std::uint32_t fontGroups,
                                     unsigned char* insRecv, std::uint32_t* insRecvLength,
                                     unsigned char* fontMap, std::uint32_t fontMapLength);

// The glyph-sending poll that confirms a display text in this process when the daemon is busy;
// null (the default) refuses such confirmations with 0xE011FFFF, since the key would otherwise
// ask for its button without showing the text.
void SetInProcessSignPollCallback(PinpadButtonPollCallback callback);

// Diagnostic hooks of the client; they write nothing.
void LogMsgPinpadDaemon(const char* tag, const char* format, ...);
void LogHexPinpadDaemon(const char* tag, const void* data, int length);

#endif
