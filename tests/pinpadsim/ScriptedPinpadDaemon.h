// A scripted PIN pad daemon on the socket of its user's daemon (PinpadFolder.h), for tests that
// run in rnb-isolate.
// Each connection takes the next step of the script (the fallback step once the script is used
// up): the step says which worker count the daemon announces and how it answers; the daemon
// records everything the client sent. Connections are served on threads of their own, so a
// step that hangs does not hold up the next one.
#ifndef PINPADSIM_SCRIPTED_PINPAD_DAEMON_H
#define PINPADSIM_SCRIPTED_PINPAD_DAEMON_H

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RequestKey.h"

namespace pinpadsim {

using Bytes = std::vector<std::uint8_t>;

struct Step {
  enum class Action {
    Code,   // a 4-byte result: length 4, the code big-endian
    Raw,    // exactly these bytes after the request (the test frames them)
    None,   // no reply; the connection is closed once the request is in
    Close,  // the connection is closed right after the worker count
    Serve,  // function 1: the PIN hook; function 2: polls the lent key connection (pad type
            // 204 with the daemon's sign callback, glyphs first)
    Hang,   // no reply; the connection stays open until the client or Stop ends it
  };
  std::int32_t workerCount = 0;
  Action action = Action::Code;
  std::uint32_t code = 0;
  Bytes raw;
  // Serve, function 1: the PINs "typed" in turn, each handed to the PIN hook while it answers
  // a wrong-PIN code (0xE0110011 to 0xE011001E); when they run out the user cancels (-100).
  std::vector<std::string> pins;
  // Serve, function 2: the poll interval and the most polls before the dialog counts as
  // closed (0: no limit).
  unsigned pollIntervalMs = 500;
  unsigned maxPolls = 0;
  // Before answering, wait this long for bytes the protocol does not expect (recorded).
  unsigned trailingWaitMs = 0;

  static Step Code(std::uint32_t code, std::int32_t workers = 0);
  static Step Raw(Bytes bytes);
  // A reply of these bytes framed as the daemon frames one (u32 length in host order first).
  static Step Framed(const Bytes& payload);
  static Step None();
  static Step Close();
  static Step Busy(std::int32_t workers = 1);  // the count, then the client goes in-process
  static Step Serve(unsigned pollIntervalMs = 500);
  static Step Pins(std::vector<std::string> pins);
  static Step Hang();
};

// What one connection brought.
struct Record {
  std::int32_t workerCount = 0;
  bool requestComplete = false;  // all 243 bytes arrived
  Bytes request;                 // the bytes that arrived (up to 243)
  // The descriptor message, when byte 242 asked for one.
  bool descriptorMessage = false;
  std::size_t descriptorDataBytes = 0;
  std::uint8_t descriptorDataByte = 0xEE;
  std::size_t controlLength = 0;  // cmsg_len of the descriptor's control message
  bool descriptorReceived = false;
  // Pad type 204 with function type 2: the two block headers and the blocks.
  bool blocksRead = false;
  std::uint32_t insRecvHeader = 0;
  std::uint32_t fontMapHeader = 0;
  Bytes insRecv;
  Bytes fontMap;
  std::size_t trailingBytes = 0;  // bytes the client sent beyond the exchange
  pid_t peerPid = 0;
  uid_t peerUid = 0;
  // Serve: each PIN tried with the hook's answer; each poll's status word (0 for a text
  // confirmation, whose sign callback makes its own exchanges) and poll code.
  std::vector<std::string> pinsTried;
  std::vector<std::uint32_t> pinResults;
  std::vector<std::uint32_t> pollStatus;
  std::vector<std::uint32_t> pollCodes;
  bool replied = false;
  Bytes reply;  // what was written after the request

  std::uint32_t PadType() const;
  std::uint32_t FunctionType() const;
};

class ScriptedPinpadDaemon {
 public:
  // (slot, user type, PIN) -> the result the verify dialog's callback gives.
  using PinHook = std::function<std::uint32_t(std::uint32_t, std::uint32_t, const std::string&)>;

  explicit ScriptedPinpadDaemon(std::vector<Step> script = {},
                                Step fallback = Step::Code(0xE011FFFFu));
  ~ScriptedPinpadDaemon();
  ScriptedPinpadDaemon(const ScriptedPinpadDaemon&) = delete;
  ScriptedPinpadDaemon& operator=(const ScriptedPinpadDaemon&) = delete;

  // Binds the socket of this process's user's daemon, in the folder the daemon makes (or the path
  // SetSocketPath gave; mode 0666, backlog 5), and starts serving. False when the socket cannot
  // be made.
  bool Start();
  // Before Start: listen at path instead (a daemon planted at another user's name).
  void SetSocketPath(std::string path);
  // Stops accepting, ends every connection (hanging ones too) and waits for their threads.
  void Stop();

  void Append(Step step);
  void SetPinHook(PinHook hook);
  // As the real daemon binds its callbacks to the key a PIN request names (RequestKey.h): the
  // token library's KavroT_ManTokenParam, through which the hook's calls are bound while it runs
  // for a request that names one (none set: such a request is answered 0xE011FFFF).
  void SetTokenParam(pinpad_daemon::TokenParamFunction tokenParam);
  // Called after every finished connection with its record (also from the program).
  void SetRecordSink(std::function<void(const Record&)> sink);

  std::vector<Record> Records() const;
  std::size_t Connections() const;
  // Waits until n connections have finished; false after timeoutMs (stretched by the build's time
  // factor, tests/support/test_time.h).
  bool WaitForRecords(std::size_t n, unsigned timeoutMs = 10000) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

// The program scripted-pinpad-daemon (its path, since the test's build knows it) run as a child
// of the test with the given arguments: ready() once it printed "ready"; ended with SIGTERM and
// waited for when the object goes.
class ScriptedDaemonProgram {
 public:
  ScriptedDaemonProgram(const std::string& path, const std::vector<std::string>& args);
  ~ScriptedDaemonProgram();
  ScriptedDaemonProgram(const ScriptedDaemonProgram&) = delete;
  ScriptedDaemonProgram& operator=(const ScriptedDaemonProgram&) = delete;
  bool ready() const { return m_ready; }

 private:
  pid_t m_pid = -1;
  bool m_ready = false;
};

// The stub start script openPinpadDaemon.sh: writes it into the installation directory (the
// isolated overlay) so that each run, by any user, appends one line to a counter file in /tmp,
// which starts empty. With `then`, each run also runs that shell command line in the background
// (no input, output discarded), as a start script starts its daemon: "sleep 5; exec <daemon>"
// for a start slow before the daemon's program. False when it cannot be written.
bool InstallCountingStartScript(const std::string& then = "");
// Ends (SIGTERM) what the runs of the script installed last started in the background, and waits
// until each has gone (at most timeoutMs): true when all have.
bool EndStartScriptProcesses(unsigned timeoutMs = 20000);
// How often the stub start script has run (0 when never). The client runs it in the background,
// so a run may land shortly after the request: WaitForStartScriptRuns waits for at least n.
unsigned StartScriptRuns();
bool WaitForStartScriptRuns(unsigned n, unsigned timeoutMs = 20000);

}  // namespace pinpadsim

#endif
