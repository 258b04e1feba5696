// The device command layer reading what comes back from a key and from the daemon: the input is
// a run of replies, each a 16-bit big-endian length and its bytes, that a stand-in peer answers
// the command layer's commands with, one reply per command (a packet socket keeps them apart).
// Every operation either works on the replies or fails with its code; none reads outside a
// reply or writes outside the caller's buffers.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "devcmd/KavroSocketIns.h"
#include "krwexception.h"

namespace {

// Runs one operation; a failure may throw the layer's exceptions, nothing else.
template <typename Operation>
void Run(Operation operation) {
  try {
    operation();
  } catch (const KRW::CKrwException&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  const int bufferSize = 1 << 20;
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof(bufferSize));
  for (std::size_t at = 0; at + 2 <= size;) {
    const std::size_t length = (std::size_t{data[at]} << 8 | data[at + 1]);
    at += 2;
    const std::size_t n = length < size - at ? length : size - at;
    if (::send(fds[1], data + at, n, MSG_DONTWAIT | MSG_NOSIGNAL) < 0) break;
    at += n;
  }
  // No more replies: a command beyond them finds the end of the stream, not a wait.
  ::shutdown(fds[1], SHUT_WR);

  {
    CKavroSocketIns key(static_cast<unsigned int>(fds[0]));
    key.Init(1);
    _S_DEV_CONFIG config;
    std::memset(&config, 0, sizeof(config));
    Run([&] { key.Kavro_LoadConfig(&config); });
    std::uint64_t index = 0;
    unsigned char cryptogram[32], keyBlock[128];
    unsigned int pinLength = 0, keyLength = sizeof(keyBlock);
    Run([&] {
      key.Kavro_GetPinFromServer(&index, cryptogram, &pinLength, keyBlock, &keyLength);
    });
    Run([&] { key.Kavro_GetRemotePinIndexFromServer(&index); });
    std::vector<unsigned char> file(3000);
    Run([&] { key.Kavro_ReadBin(0xA311, 0x10, static_cast<unsigned int>(file.size()), file.data()); });
    Run([&] { key.Kavro_UpdateBin(0, 0x20, 2100, file.data()); });
    unsigned char random[64];
    Run([&] { key.Kavro_GetRandBytes(random, sizeof(random)); });
    Run([&] { key.SelectICFile(0, 0xDDFF); });
    const unsigned char command[] = {0xF0, 0xF6, 0x00, 0x00, 0x00};
    unsigned char reply[100];
    unsigned int replyLength = sizeof(reply);
    Run([&] { key.Execute(command, sizeof(command), reply, &replyLength); });
    Run([&] {
      key.Execute(command, sizeof(command));
      unsigned char all[64];
      unsigned int room = sizeof(all);
      key.GetAllData(all, &room);
      key.GetData(all, 10, 40);
    });

    // The daemon's control messages over the same connection.
    key.Init(0);
    unsigned int offset = 0, slots[4], count = 0;
    Run([&] { key.Kavro_ContextInit(&offset); });
    Run([&] { key.Kavro_GetReaderList(slots, &count, 4); });
    Run([&] { key.Kavro_DeviceExists(1); });
    _KAVRO_EVENT_INFO event;
    Run([&] { key.Kavro_WaitForEvent(1, 0, &event, &offset); });
  }
  ::close(fds[0]);
  ::close(fds[1]);
  return 0;
}
