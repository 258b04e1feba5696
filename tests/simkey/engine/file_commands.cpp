// SELECT, READ BINARY and UPDATE BINARY on the key's flat namespace of card files.
#include "card_files.h"
#include "families.h"
#include "pin_policy.h"

namespace simkey {

namespace {

// Reads the low 7 bits of the "units" setting in 128-byte units, 2 units (256 bytes) when the
// setting is empty: units=0x84 gives 4 × 128 = 512 bytes.
std::size_t BufferSize(const KeyState& state) {
  std::string units = state.Setting("units");
  return (units.empty() ? 2 : std::stoul(units, nullptr, 0) & 0x7F) * 128;
}

class FileCommands : public CommandFamily {
 public:
  void Register(Dispatcher& d) override {
    d.Add(0x00, 0xA4, [](KeyContext& k, const Apdu& a) { return Select(k, a); });
    d.Add(0x00, 0xB0, [](KeyContext& k, const Apdu& a) { return ReadBinary(k, a); });
    d.Add(0x00, 0xD6, [](KeyContext& k, const Apdu& a) { return UpdateBinary(k, a); });
  }

 private:
  // 00 A4 00 00 02 HI LO
  static std::optional<Reply> Select(KeyContext& k, const Apdu& a) {
    // Only the P1 = P2 = 0 form with a two-byte file id is served.
    if (a.p1() != 0 || a.p2() != 0) return Reply::Status(sw::kWrongP1P2);
    auto data = a.ShortData();
    if (!data || data->size() != 2) return Reply::Status(sw::kWrongLength);
    auto id = static_cast<std::uint16_t>(GetBe16(data->data()));
    if (!k.state.Exists(id)) return Reply::Status(sw::kFileNotFound);  // current file unchanged
    k.session.current_file = id;
    return Reply::Ok();
  }

  // The selected EF, or the status that says why there is none.
  static const Bytes* CurrentEf(KeyContext& k, std::uint16_t& status) {
    // The default status when nothing is selected.
    status = sw::kNoCurrentEf;
    if (!k.session.current_file) return nullptr;
    // The private-objects file can be read or written only once UserPinRequired no longer asks for
    // the user PIN.
    if (*k.session.current_file == cardfile::kPrivateObjects && UserPinRequired(k)) {
      status = sw::kSecurityNotSatisfied;
      return nullptr;
    }
    return k.state.FileData(*k.session.current_file);
  }

  // 00 B0 OH OL Le, or 00 B0 OH OL 00 LH LL
  static std::optional<Reply> ReadBinary(KeyContext& k, const Apdu& a) {
    // The short Le form is tried first, then the extended one.
    auto length = a.ShortLe();
    if (!length) length = a.ExtendedLe();
    if (!length) return Reply::Status(sw::kWrongLength);
    // The buffer limit is checked before the file, so an oversized Le answers wrong length even
    // with no EF selected.
    if (*length > BufferSize(k.state)) return Reply::Status(sw::kWrongLength);
    std::uint16_t status;
    const Bytes* file = CurrentEf(k, status);
    if (!file) return Reply::Status(status);
    // The offset is P1 P2 read big-endian, 0 to 65535.
    std::size_t offset = static_cast<std::size_t>(a.p1()) << 8 | a.p2();
    if (offset >= file->size()) return Reply::Status(sw::kOffsetOutsideFile);
    std::size_t n = std::min(*length, file->size() - offset);
    Bytes data(file->begin() + static_cast<std::ptrdiff_t>(offset),
               file->begin() + static_cast<std::ptrdiff_t>(offset + n));
    // A read past the end returns what there is with kEndOfFile: file 10 bytes, offset 8, Le 4
    // gives 2 bytes. The short-read fault is used only on full reads.
    if (n < *length) return Reply{data, sw::kEndOfFile};
    if (auto f = k.faults.Take("short-read"))
      data.resize(data.size() - std::min<std::size_t>(data.size(), static_cast<std::size_t>(f->Int("by", 1))));
    return Reply::Ok(data);
  }

  // 00 D6 OH OL Lc data, or 00 D6 OH OL 00 LH LL data
  static std::optional<Reply> UpdateBinary(KeyContext& k, const Apdu& a) {
    auto data = a.ShortData();
    if (!data) data = a.ExtendedData();
    if (!data || data->size() > BufferSize(k.state)) return Reply::Status(sw::kWrongLength);
    std::uint16_t status;
    const Bytes* file = CurrentEf(k, status);
    if (!file) return Reply::Status(status);
    std::size_t offset = static_cast<std::size_t>(a.p1()) << 8 | a.p2();
    if (offset >= file->size()) return Reply::Status(sw::kOffsetOutsideFile);
    // Writes never extend a file: 3 bytes at offset 8 of a 10-byte file are refused and nothing is
    // written.
    if (data->size() > file->size() - offset) return Reply::Status(sw::kNotEnoughMemory);
    // Writes the file named by current_file, which Select only sets to an id the state reported as
    // existing.
    k.state.WriteFile(*k.session.current_file, offset, *data);
    return Reply::Ok();
  }
};

}  // namespace

std::unique_ptr<CommandFamily> MakeFileCommands() { return std::make_unique<FileCommands>(); }

}  // namespace simkey
