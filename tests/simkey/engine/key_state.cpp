#include "key_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include "card_files.h"

namespace fs = std::filesystem;

namespace simkey {

namespace {

constexpr char kSettingsFile[] = "key.conf";
constexpr char kFilesDir[] = "files";
constexpr char kTransportKeyFile[] = "transport-key.pem";

std::string Trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

unsigned long Number(const std::string& name, const std::string& value, unsigned long max) {
  std::size_t used = 0;
  unsigned long v = 0;
  try {
    v = std::stoul(value, &used, 0);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != value.size() || v > max)
    throw Error("setting " + name + ": bad value \"" + value + "\"");
  return v;
}

std::string Text(const std::string& name, const std::string& value, std::size_t min,
                 std::size_t max) {
  if (value.size() < min || value.size() > max)
    throw Error("setting " + name + ": " + std::to_string(min) + " to " + std::to_string(max) +
                " characters expected");
  for (char c : value)
    if (c < 0x21 || c > 0x7E) throw Error("setting " + name + ": printable characters only");
  return value;
}

std::optional<std::uint16_t> ParseFileId(const std::string& text) {
  if (text.size() != 4) return std::nullopt;
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  return static_cast<std::uint16_t>(std::stoul(text, nullptr, 16));
}

void SetPolicyByte(KeyState& k, std::size_t offset, const Bytes& bytes) {
  const Bytes* a310 = k.FileData(cardfile::kPolicy);
  if (!a310 || a310->size() < offset + bytes.size())
    throw Error("file A310 is missing or too short for this setting");
  k.WriteFile(cardfile::kPolicy, offset, bytes);
}

// A count of PIN tries (0 to 15), kept as the setting of that name.
std::function<void(KeyState&, const std::string&)> PinTries(const char* name) {
  return [name](KeyState& k, const std::string& v) {
    Number(name, v, 15);
    k.SetSetting(name, v);
  };
}

// The settings a plug or the tool may give. A later command family adds its rows here.
struct SettingRule {
  const char* name;
  std::function<void(KeyState&, const std::string&)> apply;
};

const std::vector<SettingRule>& SettingRules() {
  static const std::vector<SettingRule> rules = {
      {"cos", [](KeyState& k, const std::string& v) { k.SetSetting("cos", Text("cos", v, 4, 4)); }},
      {"serial",
       [](KeyState& k, const std::string& v) { k.SetSetting("serial", Text("serial", v, 0, 16)); }},
      {"chip",
       [](KeyState& k, const std::string& v) { k.SetSetting("chip", Text("chip", v, 0, 16)); }},
      {"shell",
       [](KeyState& k, const std::string& v) { k.SetSetting("shell", Text("shell", v, 1, 16)); }},
      {"units",
       [](KeyState& k, const std::string& v) {
         if (Number("units", v, 127) == 0) throw Error("setting units: 1 to 127");
         k.SetSetting("units", v);
       }},
      {"info77", [](KeyState& k, const std::string& v) { Number("info77", v, 255); k.SetSetting("info77", v); }},
      {"info78", [](KeyState& k, const std::string& v) { Number("info78", v, 255); k.SetSetting("info78", v); }},
      {"info80", [](KeyState& k, const std::string& v) { Number("info80", v, 255); k.SetSetting("info80", v); }},
      {"channel",
       [](KeyState& k, const std::string& v) {
         if (v == "aes") k.SetSetting("channel.type", "1");
         else if (v == "des") k.SetSetting("channel.type", "0");
         else k.SetSetting("channel.type", std::to_string(Number("channel", v, 255)));
       }},
      {"kid",
       [](KeyState& k, const std::string& v) {
         k.SetSetting("channel.kid", std::to_string(Number("kid", v, 255)));
       }},
      {"model",
       [](KeyState& k, const std::string& v) {
         Text("model", v, 4, 4);
         SetPolicyByte(k, cardfile::kPolicyModelOffset, Bytes(v.begin(), v.end()));
       }},
      {"user_pin.max", PinTries("user_pin.max")},
      {"user_pin.left", PinTries("user_pin.left")},
      {"so_pin.max", PinTries("so_pin.max")},
      {"so_pin.left", PinTries("so_pin.left")},
      {"slots",
       [](KeyState& k, const std::string& v) {
         SetPolicyByte(k, cardfile::kPolicySlotsOffset,
                       {static_cast<std::uint8_t>(Number("slots", v, 255))});
       }},
  };
  return rules;
}

// The built-in template: a blank, initialised key with model 8417 and AES channel.
void WriteBuiltInTemplate(KeyState& k) {
  Bytes digits = crypto::RandomBytes(14);
  std::string shell = "92";
  for (auto b : digits) shell.push_back(static_cast<char>('0' + b % 10));
  k.SetSetting("cos", "SK01");
  k.SetSetting("serial", shell);
  k.SetSetting("chip", "0000000000000000");
  k.SetSetting("shell", shell);
  k.SetSetting("units", "2");
  k.SetSetting("info77", "0");
  k.SetSetting("info78", "0");
  k.SetSetting("info80", "0");
  k.SetSetting("channel.type", "1");
  k.SetSetting("channel.kid", "1");
  for (const char* pin : {"user_pin", "so_pin"}) {
    k.SetSetting(std::string(pin) + ".max", "6");
    k.SetSetting(std::string(pin) + ".left", "6");
  }
  for (const auto& [id, content] : cardfile::TemplateFiles(shell)) {
    if (content) k.CreateFile(id, *content);
    else k.CreateDirectory(id);
  }
}

bool DirectoryEmpty(const std::string& dir) {
  std::error_code ec;
  return !fs::exists(dir, ec) || fs::is_empty(dir, ec);
}

}  // namespace

void WriteFileAtomically(const std::string& path, const Bytes& data) {
  std::string tmp = path + ".new";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw Error("cannot write " + tmp + ": " + std::strerror(errno));
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<std::size_t>(w);
  }
  bool ok = done == data.size();
  ok = ::close(fd) == 0 && ok;
  if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    throw Error("cannot write " + path);
  }
}

std::unique_ptr<KeyState> KeyState::Open(const std::string& dir, const std::string& template_dir) {
  if (dir.empty()) throw Error("key directory not given");
  std::unique_ptr<KeyState> k(new KeyState(fs::absolute(dir).lexically_normal().string()));
  std::error_code ec;
  if (DirectoryEmpty(k->dir_)) {
    fs::create_directories(k->dir_ + "/" + kFilesDir, ec);
    if (ec) throw Error("cannot create " + k->dir_ + ": " + ec.message());
    if (!template_dir.empty()) {
      if (!fs::exists(fs::path(template_dir) / kSettingsFile))
        throw Error("template " + template_dir + " holds no key");
      fs::copy(template_dir, k->dir_,
               fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
      if (ec) throw Error("cannot copy template " + template_dir + ": " + ec.message());
      k->Load();
    } else {
      WriteBuiltInTemplate(*k);
    }
  } else {
    if (!fs::exists(k->Path(kSettingsFile))) throw Error(k->dir_ + " holds no key (no key.conf)");
    k->Load();
  }
  if (!fs::exists(k->Path(kTransportKeyFile))) {
    crypto::PKey key = crypto::GenerateRsa(1024);
    crypto::WritePrivateKeyPem(k->Path(kTransportKeyFile), key.get());
  }
  k->transport_key_ = crypto::ReadPrivateKeyPem(k->Path(kTransportKeyFile));
  return k;
}

void KeyState::Load() {
  std::ifstream in(Path(kSettingsFile));
  if (!in) throw Error("cannot read " + Path(kSettingsFile));
  for (std::string line; std::getline(in, line);) {
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) throw Error(Path(kSettingsFile) + ": bad line \"" + line + "\"");
    settings_[Trim(line.substr(0, eq))] = Trim(line.substr(eq + 1));
  }
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(Path(kFilesDir), ec)) {
    auto id = ParseFileId(entry.path().filename().string());
    if (!id) continue;
    CardFile f;
    if (entry.is_directory()) {
      f.directory = true;
    } else {
      std::ifstream file(entry.path(), std::ios::binary);
      f.data.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    files_[*id] = std::move(f);
  }
  if (ec) throw Error("cannot read " + Path(kFilesDir) + ": " + ec.message());
}

void KeyState::Apply(const std::string& name, const std::string& value) {
  if (name.rfind("file.", 0) == 0) {
    auto id = ParseFileId(name.substr(5));
    if (!id) throw Error("setting " + name + ": file.<4 hex digits> expected");
    if (value.empty()) RemoveFile(*id);
    else if (value == "dir") CreateDirectory(*id);
    else CreateFile(*id, FromHex(value));
    return;
  }
  for (const auto& rule : SettingRules())
    if (name == rule.name) {
      rule.apply(*this, value);
      return;
    }
  throw Error("unknown key setting \"" + name + "\"");
}

std::string KeyState::Setting(const std::string& name) const {
  auto it = settings_.find(name);
  return it == settings_.end() ? "" : it->second;
}

void KeyState::SetSetting(const std::string& name, const std::string& value) {
  settings_[name] = value;
  SaveSettings();
}

void KeyState::SaveSettings() const {
  std::ostringstream out;
  out << "# simulated key\n";
  for (const auto& [name, value] : settings_) out << name << " = " << value << "\n";
  std::string text = out.str();
  WriteFileAtomically(Path(kSettingsFile), Bytes(text.begin(), text.end()));
}

std::string KeyState::FilePath(std::uint16_t id) const {
  char name[8];
  std::snprintf(name, sizeof name, "%04X", id);
  return Path(kFilesDir) + "/" + name;
}

bool KeyState::IsDirectory(std::uint16_t id) const {
  auto it = files_.find(id);
  return it != files_.end() && it->second.directory;
}

const Bytes* KeyState::FileData(std::uint16_t id) const {
  auto it = files_.find(id);
  return it == files_.end() || it->second.directory ? nullptr : &it->second.data;
}

void KeyState::WriteFile(std::uint16_t id, std::size_t offset, const Bytes& data) {
  auto it = files_.find(id);
  if (it == files_.end() || it->second.directory) throw Error("no such EF");
  Bytes& content = it->second.data;
  if (offset > content.size() || data.size() > content.size() - offset)
    throw Error("write outside the file");
  std::copy(data.begin(), data.end(), content.begin() + static_cast<std::ptrdiff_t>(offset));
  SaveFile(id);
}

void KeyState::CreateFile(std::uint16_t id, const Bytes& content) {
  RemoveFile(id);
  files_[id] = CardFile{false, content};
  SaveFile(id);
}

void KeyState::CreateDirectory(std::uint16_t id) {
  RemoveFile(id);
  files_[id] = CardFile{true, {}};
  std::error_code ec;
  fs::create_directories(FilePath(id), ec);
  if (ec) throw Error("cannot create " + FilePath(id) + ": " + ec.message());
}

void KeyState::RemoveFile(std::uint16_t id) {
  files_.erase(id);
  std::error_code ec;
  fs::remove_all(FilePath(id), ec);
}

void KeyState::SaveFile(std::uint16_t id) const {
  WriteFileAtomically(FilePath(id), files_.at(id).data);
}

}  // namespace simkey
