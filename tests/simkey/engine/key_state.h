// What a simulated key keeps while it is unplugged, in a directory of its own:
//   key.conf            settings, one "name = value" a line (identity, buffer units, channel,
//                       PIN tries, provisioning values), each checked when the key is opened
//   files/<ID>          card files by 4-digit hex id: a regular file is an EF, a directory a DF
//   transport-key.pem   key 27, the RSA-1024 key of the secure channel and of PIN transport
//   display.txt         what the display shows (written by the engine, never read back)
// Every change is written through at once (write and rename) before the key takes it, so the
// directory always holds a whole key that tests can inspect, and a change that cannot be
// written (StateWriteError) leaves the key as it was. Later command families keep their state
// here too.
#ifndef SIMKEY_ENGINE_KEY_STATE_H
#define SIMKEY_ENGINE_KEY_STATE_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "crypto.h"
#include "simkey/types.h"

namespace simkey {

// A change of the key's state could not be written to its directory.
class StateWriteError : public Error {
 public:
  using Error::Error;
};

class KeyState {
 public:
  // Opens the key in `dir`. A missing or empty directory becomes a fresh key: a copy of
  // `template_dir` when one is given, else the built-in template. Throws Error (key.conf with
  // an unknown setting or a bad value names it).
  static std::unique_ptr<KeyState> Open(const std::string& dir,
                                        const std::string& template_dir = "");

  // Checks plug settings without a key (before any directory is touched); throws Error.
  static void Check(const Settings& settings);
  // Applies one setting ("model", "units", "file.A316", ... see the README); throws Error.
  void Apply(const std::string& name, const std::string& value);

  const std::string& dir() const { return dir_; }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  std::string Setting(const std::string& name) const;  // "" when unset
  // The settings whose names start with `prefix`, in name order.
  std::vector<std::pair<std::string, std::string>> SettingsStartingWith(
      const std::string& prefix) const;
  // Sets a key.conf setting (which must have a row in the key's table of stored settings).
  void SetSetting(const std::string& name, const std::string& value);
  // A number setting, `fallback` when unset.
  unsigned long Number(const std::string& name, unsigned long fallback) const;

  // Card files, one flat namespace of 16-bit ids.
  bool Exists(std::uint16_t id) const { return files_.count(id) != 0; }
  bool IsDirectory(std::uint16_t id) const;
  const Bytes* FileData(std::uint16_t id) const;  // null for a DF or a missing file
  // Writes inside the file's fixed size; throws Error when outside.
  void WriteFile(std::uint16_t id, std::size_t offset, const Bytes& data);
  void CreateFile(std::uint16_t id, const Bytes& content);
  void CreateDirectory(std::uint16_t id);
  void RemoveFile(std::uint16_t id);

  EVP_PKEY* TransportKey() const { return transport_key_.get(); }

 private:
  struct CardFile {
    bool directory = false;
    Bytes data;
  };
  explicit KeyState(std::string dir) : dir_(std::move(dir)) {}
  void Load();
  void SaveSettings(const std::map<std::string, std::string>& settings) const;
  std::string FilePath(std::uint16_t id) const;

  std::string dir_;
  std::map<std::string, std::string> settings_;
  std::map<std::uint16_t, CardFile> files_;
  crypto::PKey transport_key_;
};

// Writes `data` to `path` through a temporary file and a rename. Throws StateWriteError.
void WriteFileAtomically(const std::string& path, const Bytes& data);

}  // namespace simkey

#endif
