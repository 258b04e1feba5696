/*
 * Turns a raw USB configuration descriptor into a libusb_config_descriptor tree of interfaces,
 * alternate settings and endpoints. A first pass splits the bytes into bounds-checked descriptors.
 * A second pass builds the tree, groups alternate settings by interface number and attaches each
 * run of other descriptors as `extra` bytes. All storage lives in a ParsedConfig held in a
 * mutex-guarded global map keyed by the returned pointer, and FreeConfig releases it by that key.
 */
#include "config_parser.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace simkey::fakeusb {

namespace {

// Owns everything one parsed configuration points into.
struct ParsedConfig {
  // This member's address is what the caller receives and what g_parsed is keyed by.
  libusb_config_descriptor config{};
  std::vector<libusb_interface> interfaces;
  // Indexed by interface slot, in order of first appearance; endpoints[n][a] belongs to
  // altsettings[n][a].
  std::vector<std::vector<libusb_interface_descriptor>> altsettings;
  std::vector<std::vector<std::vector<libusb_endpoint_descriptor>>> endpoints;
  // Extra bytes are copied, so the tree never points into the caller's raw buffer.
  std::vector<std::unique_ptr<std::uint8_t[]>> extras;

  const unsigned char* KeepExtra(const std::uint8_t* p, std::size_t n) {
    // An empty run gives a null pointer with length 0.
    if (n == 0) return nullptr;
    extras.emplace_back(new std::uint8_t[n]);
    std::memcpy(extras.back().get(), p, n);
    return extras.back().get();
  }
};

std::mutex g_mutex;
std::unordered_map<const libusb_config_descriptor*, std::unique_ptr<ParsedConfig>> g_parsed;

constexpr std::uint8_t kConfig = LIBUSB_DT_CONFIG, kInterface = LIBUSB_DT_INTERFACE,
                       kEndpoint = LIBUSB_DT_ENDPOINT;

std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

}  // namespace

int ParseConfig(const std::uint8_t* raw, std::size_t size, libusb_config_descriptor** out) {
  if (!raw || size < LIBUSB_DT_CONFIG_SIZE || raw[0] < LIBUSB_DT_CONFIG_SIZE ||
      raw[1] != kConfig)
    return LIBUSB_ERROR_IO;
  std::size_t total = Le16(raw + 2);
  // wTotalLength must fit the given buffer and cover at least the configuration header.
  if (total > size || total < raw[0]) return LIBUSB_ERROR_IO;

  // First pass: the descriptors in order, each checked to lie inside the total length.
  struct Desc { std::size_t at; std::uint8_t len, type; };
  std::vector<Desc> descs;
  for (std::size_t at = raw[0]; at < total;) {
    // Each descriptor needs its 2 header bytes, a bLength of at least 2 so the loop advances, and
    // must end within total; for example, total 32 at offset 30 with bLength 4 fails.
    if (total - at < 2 || raw[at] < 2 || raw[at] > total - at) return LIBUSB_ERROR_IO;
    descs.push_back({at, raw[at], raw[at + 1]});
    at += raw[at];
  }

  auto parsed = std::make_unique<ParsedConfig>();
  libusb_config_descriptor& c = parsed->config;
  c.bLength = raw[0];
  c.bDescriptorType = raw[1];
  c.wTotalLength = static_cast<std::uint16_t>(total);
  c.bNumInterfaces = raw[4];
  c.bConfigurationValue = raw[5];
  c.iConfiguration = raw[6];
  c.bmAttributes = raw[7];
  c.MaxPower = raw[8];

  // Class-specific descriptors from descs[i] on, up to the next interface (or endpoint), become
  // the extra bytes of what they follow; `i` moves past them.
  std::size_t i = 0;
  // `from` is a byte offset while `i` indexes descs. The bytes from `from` to the next interface
  // descriptor (or endpoint, when endpoints_end) or to total become the extra.
  auto take_extra = [&](std::size_t from, bool endpoints_end, const unsigned char*& extra,
                        int& length) {
    while (i < descs.size() && descs[i].type != kInterface &&
           !(endpoints_end && descs[i].type == kEndpoint))
      ++i;
    std::size_t to = i < descs.size() ? descs[i].at : total;
    extra = parsed->KeepExtra(raw + from, to - from);
    length = static_cast<int>(to - from);
  };
  // With endpoints not ending the run, endpoint descriptors before the first interface become part
  // of the configuration's extra.
  take_extra(raw[0], false, c.extra, c.extra_length);

  // Interfaces: every interface descriptor opens an alternate setting of its interface number.
  std::vector<int> numbers;  // interface numbers in order of first appearance
  while (i < descs.size()) {
    const Desc& d = descs[i];
    // After take_extra, descs[i] is an interface or an endpoint, so an endpoint here or a short
    // interface descriptor fails.
    if (d.type != kInterface || d.len < LIBUSB_DT_INTERFACE_SIZE) return LIBUSB_ERROR_IO;
    const std::uint8_t* p = raw + d.at;
    libusb_interface_descriptor alt{};
    alt.bLength = p[0];
    alt.bDescriptorType = p[1];
    alt.bInterfaceNumber = p[2];
    alt.bAlternateSetting = p[3];
    alt.bNumEndpoints = p[4];
    alt.bInterfaceClass = p[5];
    alt.bInterfaceSubClass = p[6];
    alt.bInterfaceProtocol = p[7];
    alt.iInterface = p[8];
    ++i;
    take_extra(d.at + d.len, true, alt.extra, alt.extra_length);

    std::vector<libusb_endpoint_descriptor> eps;
    while (i < descs.size() && descs[i].type == kEndpoint) {
      const Desc& e = descs[i];
      if (e.len < LIBUSB_DT_ENDPOINT_SIZE) return LIBUSB_ERROR_IO;
      const std::uint8_t* q = raw + e.at;
      libusb_endpoint_descriptor ep{};
      ep.bLength = q[0];
      ep.bDescriptorType = q[1];
      ep.bEndpointAddress = q[2];
      ep.bmAttributes = q[3];
      ep.wMaxPacketSize = Le16(q + 4);
      ep.bInterval = q[6];
      // Only audio-sized endpoints carry bRefresh and bSynchAddress; otherwise these stay zero
      // from value-initialisation.
      if (e.len >= LIBUSB_DT_ENDPOINT_AUDIO_SIZE) {
        ep.bRefresh = q[7];
        ep.bSynchAddress = q[8];
      }
      ++i;
      take_extra(e.at + e.len, true, ep.extra, ep.extra_length);
      eps.push_back(ep);
    }
    if (eps.size() != alt.bNumEndpoints) return LIBUSB_ERROR_IO;

    // A linear search means alternate settings with the same number share one slot even when they
    // are not adjacent.
    std::size_t slot = 0;
    while (slot < numbers.size() && numbers[slot] != alt.bInterfaceNumber) ++slot;
    if (slot == numbers.size()) {
      numbers.push_back(alt.bInterfaceNumber);
      parsed->altsettings.emplace_back();
      parsed->endpoints.emplace_back();
    }
    parsed->altsettings[slot].push_back(alt);
    parsed->endpoints[slot].push_back(std::move(eps));
  }
  // The count of distinct interface numbers must match bNumInterfaces.
  if (numbers.size() != c.bNumInterfaces) return LIBUSB_ERROR_IO;

  // Wire the pointers only now that no vector grows any more.
  parsed->interfaces.resize(numbers.size());
  for (std::size_t n = 0; n < numbers.size(); ++n) {
    auto& alts = parsed->altsettings[n];
    for (std::size_t a = 0; a < alts.size(); ++a)
      alts[a].endpoint = parsed->endpoints[n][a].empty() ? nullptr : parsed->endpoints[n][a].data();
    parsed->interfaces[n].altsetting = alts.data();
    parsed->interfaces[n].num_altsetting = static_cast<int>(alts.size());
  }
  c.interface = parsed->interfaces.empty() ? nullptr : parsed->interfaces.data();

  // Only the map insertion is locked; everything before it works on local storage.
  std::lock_guard<std::mutex> lock(g_mutex);
  *out = &parsed->config;
  g_parsed.emplace(&parsed->config, std::move(parsed));
  return LIBUSB_SUCCESS;
}

void FreeConfig(libusb_config_descriptor* config) {
  if (!config) return;
  // Declared before the lock, so the moved-out ParsedConfig is destroyed after the mutex is
  // released.
  std::unique_ptr<ParsedConfig> gone;
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_parsed.find(config);
  // An unknown pointer, including one already freed, is ignored.
  if (it == g_parsed.end()) return;
  gone = std::move(it->second);
  g_parsed.erase(it);
}

}  // namespace simkey::fakeusb
