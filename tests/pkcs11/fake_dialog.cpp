// A PIN pad library that offers the select-certificate dialog, loaded under the name of this
// system's PIN pad library: it keeps what it was called with and picks the last entry; with no
// entries it answers a negative code.
#include <cstdint>
#include <cstring>

namespace {

struct SelectRecord {
  std::uint32_t selected;
  std::uint32_t count;
  char16_t** entries;
  std::uint32_t reserved;
};

std::uint32_t g_type = 0;
SelectRecord g_seen = {};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) std::uint32_t Pinpad_ShowDialog(std::uint32_t type,
                                                                        void* data) {
  auto* record = static_cast<SelectRecord*>(data);
  g_type = type;
  std::memcpy(&g_seen, record, sizeof g_seen);
  if (record->count == 0) return 0x80000005u;
  record->selected = record->count - 1;
  return 0;
}

// The dialog type and the record as the last call gave them.
__attribute__((visibility("default"))) std::uint32_t FakeDialog_Last(void* record) {
  std::memcpy(record, &g_seen, sizeof g_seen);
  return g_type;
}

}  // extern "C"
