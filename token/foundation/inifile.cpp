// INI documents: loading, queries, changes and writing back with comments.
#include "inifile.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <iostream>
#include <memory>
#include <sys/stat.h>

#include "unix/krwunix.fd.h"

namespace inifile {

// The line break is used both to split a loaded file into lines and to end each written line;
// delim[0] is its only character.
const char delim[] = "\n";

namespace {

// The character is cast to unsigned char first, because isspace of a negative char value is
// undefined.
bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

bool EndsWithBreak(const std::string& text) {
  return !text.empty() && text.compare(text.size() - 1, 1, delim) == 0;
}

// Reads a whole regular file; false when it cannot be opened or read, or is something else (a
// FIFO, opened without waiting for a writer, is refused rather than waited on).
bool ReadWholeFile(const std::string& path, std::string* text) {
  KRW::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return false;
  struct stat st;
  // fstat runs on the opened descriptor, so the file that passes the regular-file check is the one
  // that is read.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  text->clear();
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A read of zero bytes means end of file, so the whole text is now in hand.
    if (n == 0) return true;
    text->append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace

// '#' is the default comment delimiter; SetCommentDelimiter changes it for later loads and writes.
IniFile::IniFile() : commentDelimiter("#") {}

IniFile::~IniFile() { release(); }

// Clearing sections_vt destroys every section along with its items, because the vector owns them
// through unique_ptr.
void IniFile::release() {
  iniFilePath.clear();
  sections_vt.clear();
}

// ---- text helpers ----

void IniFile::trimleft(std::string& str, char c) {
  // npos means the string is made up entirely of c, so all of it is erased; with 'x', "xxab"
  // becomes "ab".
  size_t pos = str.find_first_not_of(c);
  str.erase(0, pos == std::string::npos ? str.size() : pos);
}

void IniFile::trimright(std::string& str, char c) {
  size_t pos = str.find_last_not_of(c);
  // As in trimleft, a string made up only of c becomes empty.
  str.erase(pos == std::string::npos ? 0 : pos + 1);
}

void IniFile::trim(std::string& str) {
  // The leading pass stops at a NUL character as well as at the first non-space; the trailing pass
  // has no NUL check. For example, "  a b \r" becomes "a b".
  size_t begin = 0;
  while (begin < str.size() && str[begin] != '\0' && IsSpace(str[begin])) ++begin;
  str.erase(0, begin);
  size_t end = str.size();
  while (end > 0 && IsSpace(str[end - 1])) --end;
  str.erase(end);
}

bool IniFile::split(const std::string& str, const std::string& sep, std::string* left,
                    std::string* right) {
  // Only the first separator splits, so "k=a=b" gives key "k" and value "a=b".
  size_t pos = str.find(sep);
  // Without a separator, the whole trimmed string goes to left, right is emptied, and the false
  // result tells parse that the line has no key/value pair.
  if (pos == std::string::npos) {
    *left = str;
    trim(*left);
    right->clear();
    return false;
  }
  std::string first = str.substr(0, pos);
  std::string second = str.substr(pos + sep.size());
  trim(first);
  trim(second);
  *left = first;
  *right = second;
  return true;
}

bool IniFile::parse(const std::string& content, std::string* key, std::string* value) {
  return split(content, "=", key, value);
}

bool IniFile::StringCmpIgnoreCase(const std::string& str1, const std::string& str2) {
  // Strings of different lengths are unequal without comparing their characters.
  if (str1.size() != str2.size()) return false;
  for (size_t i = 0; i < str1.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(str1[i])) !=
        std::toupper(static_cast<unsigned char>(str2[i])))
      return false;
  }
  return true;
}

bool IniFile::StartWith(const std::string& str, const std::string& prefix) {
  // When prefix is longer than str, compare clamps the count to str's size and reports a mismatch,
  // so no bounds check is needed.
  return str.compare(0, prefix.size(), prefix) == 0;
}

// Load calls this on trimmed lines, so an indented comment is still recognised.
bool IniFile::IsCommentLine(const std::string& str) { return StartWith(str, commentDelimiter); }

// ---- loading ----

int IniFile::UpdateSection(const std::string& cleanLine, const std::string& comment,
                           const std::string& rightComment, IniSection** section) {
  // The first ']' ends the name, and any text after it on the line is ignored.
  size_t index = cleanLine.find(']');
  if (index == std::string::npos) {
    errMsg = "no matched ] found";
    return ERR_UNMATCHED_BRACKETS;
  }
  // "[]" puts ']' at index 1.
  if (index == 1) {
    errMsg = "section name is empty";
    return ERR_SECTION_EMPTY;
  }
  // "[ net ]" gives the name "net".
  std::string name = cleanLine.substr(1, index - 1);
  trim(name);
  // Duplicate names are refused. So is "[ ]", whose name trims to "", because the unnamed section
  // that Load creates first already has that name.
  if (getSection(name) != nullptr) {
    errMsg = "section " + name + "already exist";
    return ERR_SECTION_ALREADY_EXISTS;
  }
  std::unique_ptr<IniSection> created(new IniSection);
  created->name = name;
  created->comment = comment;
  created->rightComment = rightComment;
  *section = created.get();
  sections_vt.push_back(std::move(created));
  return RET_OK;
}

// The item is always appended, so Load keeps repeated keys: GetValues returns all of them, while
// findItem finds only the first.
int IniFile::AddKeyValuePair(const std::string& key, const std::string& value,
                             const std::string& comment, const std::string& rightComment,
                             IniSection* section) {
  IniItem item;
  item.key = key;
  item.value = value;
  item.comment = comment;
  item.rightComment = rightComment;
  section->items.push_back(item);
  return RET_OK;
}

int IniFile::Load(const std::string& path) {
  // Earlier content is dropped even when the read then fails, leaving an empty document whose path
  // is the new one.
  release();
  iniFilePath = path;

  std::string text;
  if (!ReadWholeFile(path, &text)) {
    errMsg = "open" + path + " file failed";
    return ERR_OPEN_FILE_FAILED;
  }

  // An unnamed section heads the document and takes the keys that come before any header; it
  // exists even for an empty file.
  sections_vt.emplace_back(new IniSection);
  IniSection* current = sections_vt.back().get();
  std::string comment;
  std::string rightComment;

  size_t begin = 0;
  while (begin < text.size()) {
    // Lines are split on '\n' only; a '\r' before it is removed by trim.
    size_t end = text.find(delim[0], begin);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(begin, end - begin);
    // This steps past the break; the last line need not end with one.
    begin = end + 1;

    trim(line);
    // Blank lines and comment lines collect in comment, which is attached to the next section or
    // key and then cleared.
    if (line.empty()) {
      comment += delim;
      continue;
    }
    if (IsCommentLine(line)) {
      comment += line + delim;
      continue;
    }

    std::string content;
    // Text after the first comment delimiter becomes the right comment: "k = v # note" gives
    // content "k = v" and right comment "note".
    split(line, commentDelimiter, &content, &rightComment);
    int code;
    // A line starting with '[' is a header; any other line must contain '='.
    if (content.compare(0, 1, "[") == 0) {
      code = UpdateSection(content, comment, rightComment, &current);
    } else {
      std::string key;
      std::string value;
      if (parse(content, &key, &value)) {
        code = AddKeyValuePair(key, value, comment, rightComment, current);
      } else {
        errMsg = "parse line failed:" + content;
        code = ERR_PARSE_KEY_VALUE_FAILED;
      }
    }
    // The first bad line stops loading, and the sections and keys read before it stay.
    if (code != RET_OK) return code;
    comment.clear();
    rightComment.clear();
  }
  return RET_OK;
}

// ---- writing ----

// Appends a comment so that it reads back as comment lines: each line that is neither blank nor
// already a comment line gets the delimiter, and the comment ends with a line break.
void IniFile::appendComment(std::string* text, const std::string& comment) {
  // An empty comment adds nothing, not even a line break.
  if (comment.empty()) return;
  size_t begin = 0;
  while (begin < comment.size()) {
    size_t end = comment.find(delim[0], begin);
    bool hasBreak = end != std::string::npos;
    if (!hasBreak) end = comment.size();
    std::string line = comment.substr(begin, end - begin);
    std::string trimmed = line;
    trim(trimmed);
    // Loaded comment lines keep their '#' and blank lines stay blank, while a comment set as plain
    // "note" is written as "#note".
    if (!trimmed.empty() && !IsCommentLine(trimmed)) *text += commentDelimiter;
    *text += line;
    // Only the breaks inside the comment are copied here; the final check below ends the last
    // piece.
    if (hasBreak) *text += delim;
    begin = end + 1;
  }
  // This makes the header or key that follows start on its own line.
  if (!EndsWithBreak(*text)) *text += delim;
}

// The whole file is rebuilt from the sections in order, in a form Load reads back into the same
// sections, keys, values and comments.
std::string IniFile::buildText() {
  std::string text;
  for (const auto& section : sections_vt) {
    appendComment(&text, section->comment);
    if (!section->name.empty()) {
      text += "[" + section->name + "]";
      // The right comment is written after a space, as in "[net] #note"; Load trims it back to
      // "note".
      if (!section->rightComment.empty()) text += " " + commentDelimiter + section->rightComment;
      text += delim;
    } else if (!section->rightComment.empty()) {
      // The unnamed section has no header line: its right comment becomes a comment line.
      text += commentDelimiter + section->rightComment + delim;
    }
    for (const IniItem& item : section->items) {
      appendComment(&text, item.comment);
      text += item.key + "=" + item.value;
      if (!item.rightComment.empty()) text += " " + commentDelimiter + item.rightComment;
      if (!EndsWithBreak(text)) text += delim;
    }
  }
  return text;
}

// This writes to the path given to the last Load, which is empty before any load.
int IniFile::Save() { return SaveAs(iniFilePath); }

namespace {

// The process's file-creation mask, read without changing it (umask() would, for every thread).
mode_t CurrentUmask() {
  // 022 is used when /proc/self/status can't be read or has no Umask line.
  mode_t mask = 022;
  if (FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[128];
    unsigned int value = 0;
    while (std::fgets(line, sizeof(line), f) != nullptr) {
      // %o reads the mask as octal, which is how the status file shows it.
      if (std::sscanf(line, "Umask: %o", &value) == 1) {
        mask = static_cast<mode_t>(value);
        break;
      }
    }
    std::fclose(f);
  }
  return mask;
}

// Opens path for writing, emptied (created when missing), and writes text into it.
bool WriteInPlace(const std::string& path, const std::string& text) {
  // As the kernel creates a missing file, it reduces 0666 by the umask.
  KRW::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  bool ok = fd.valid() && KRW::WriteAll(fd.get(), text.data(), text.size());
  // reset runs before ok is checked, so the descriptor is closed even after a failed write, and a
  // close error also counts as failure.
  return fd.reset() && ok;
}

// Writes text to path as a whole or not at all: into a new file beside it, which then replaces
// the old one, so a failed write (a full disk) leaves the old settings untouched. The new file
// takes the old one's mode and, where allowed, its owner. A symbolic link is written through:
// the file it names is replaced and the link stays. A path that names something other than a
// regular file (a device), and a file in a folder where the writer may not place a new file
// (a file it may write in a folder it may not), are written in place.
bool ReplaceFileContents(const std::string& given, const std::string& text) {
  std::string path = given;
  struct stat link {};
  // lstat looks at the link itself, not the file it names.
  if (::lstat(given.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(given.c_str(), nullptr),
                                                     &std::free);
    // A link to nothing yet: opening through it creates the file it names.
    if (!real) return WriteInPlace(given, text);
    // realpath resolves every link along the way, so the temporary file sits beside the final
    // target and rename replaces the target, not the link.
    path = real.get();
  }
  struct stat old {};
  const bool exists = ::stat(path.c_str(), &old) == 0;
  if (exists && !S_ISREG(old.st_mode)) return WriteInPlace(path, text);
  // mkostemp replaces the six X's with a unique suffix. The file is in the target's folder, so
  // rename stays on one file system.
  std::string temp = path + ".XXXXXX";
  KRW::UniqueFd fd(::mkostemp(&temp[0], O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == EACCES || errno == EPERM) return WriteInPlace(path, text);
    return false;
  }
  bool ok = KRW::WriteAll(fd.get(), text.data(), text.size());
  if (exists) {
    // 07777 keeps the permission bits, including the setuid, setgid and sticky bits, and drops the
    // file-type bits.
    ok = ok && ::fchmod(fd.get(), old.st_mode & 07777) == 0;
    if (ok && ::fchown(fd.get(), old.st_uid, old.st_gid) != 0) {
      // not allowed to give it the old owner: it stays the writer's, as a new file would be
    }
  } else {
    // mkostemp creates the file with mode 0600, so it is set to what open with O_CREAT would have
    // given: 0666 less the umask.
    ok = ok && ::fchmod(fd.get(), 0666 & ~CurrentUmask()) == 0;
  }
  // fsync runs before rename, so the new contents reach the disk before they replace the old file.
  ok = ok && ::fsync(fd.get()) == 0;
  ok = fd.reset() && ok;
  ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
  // On any failure the temporary file is removed and the file at path is left as it was.
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

}  // namespace

int IniFile::SaveAs(const std::string& path) {
  if (!ReplaceFileContents(path, buildText())) {
    errMsg = "write " + path + " file failed";
    return ERR_WRITE_FILE_FAILED;
  }
  return RET_OK;
}

// ---- queries ----

IniSection* IniFile::getSection(const std::string& section) {
  // The match is exact and case-sensitive and returns the first section with the name; "" finds
  // the unnamed section.
  for (const auto& s : sections_vt) {
    if (s->name == section) return s.get();
  }
  return nullptr;
}

// code is set on every path, so callers may return it unchecked.
IniItem* IniFile::findItem(const std::string& section, const std::string& key, int* code) {
  IniSection* sect = getSection(section);
  if (sect == nullptr) {
    errMsg = "not find the section " + section;
    *code = ERR_NOT_FOUND_SECTION;
    return nullptr;
  }
  for (IniItem& item : sect->items) {
    if (item.key == key) {
      *code = RET_OK;
      return &item;
    }
  }
  errMsg = "not find the key " + key;
  *code = ERR_NOT_FOUND_KEY;
  return nullptr;
}

int IniFile::getValue(const std::string& section, const std::string& key, std::string* value) {
  int code;
  IniItem* item = findItem(section, key, &code);
  // The code is returned even when value is null, so a null value turns this into a presence
  // check.
  if (item != nullptr && value != nullptr) *value = item->value;
  return code;
}

int IniFile::getValue(const std::string& section, const std::string& key, std::string* value,
                      std::string* comment) {
  int code;
  IniItem* item = findItem(section, key, &code);
  if (item != nullptr) {
    if (value != nullptr) *value = item->value;
    if (comment != nullptr) *comment = item->comment;
  }
  return code;
}

int IniFile::GetStringValue(const std::string& section, const std::string& key,
                            std::string* value) {
  return getValue(section, key, value);
}

int IniFile::GetIntValue(const std::string& section, const std::string& key, int* value) {
  std::string text;
  int code = getValue(section, key, &text);
  // atoi gives 0 for the empty text of a missing key and for non-numeric text, so a bad number
  // still returns RET_OK with value 0.
  if (value != nullptr) *value = std::atoi(text.c_str());
  return code;
}

int IniFile::GetDoubleValue(const std::string& section, const std::string& key, double* value) {
  std::string text;
  int code = getValue(section, key, &text);
  if (value != nullptr) *value = std::atof(text.c_str());
  return code;
}

int IniFile::GetBoolValue(const std::string& section, const std::string& key, bool* value) {
  std::string text;
  int code = getValue(section, key, &text);
  // Text other than true, false, 1 or 0 (in any case) leaves value unchanged, yet RET_OK is still
  // returned.
  if (code != RET_OK || value == nullptr) return code;
  if (StringCmpIgnoreCase(text, "true") || StringCmpIgnoreCase(text, "1")) {
    *value = true;
  } else if (StringCmpIgnoreCase(text, "false") || StringCmpIgnoreCase(text, "0")) {
    *value = false;
  }
  return code;
}

void IniFile::GetStringValueOrDefault(const std::string& section, const std::string& key,
                                      std::string* value, const std::string& defaultValue) {
  // The default is applied only when the lookup fails, not when the text is empty.
  if (GetStringValue(section, key, value) != RET_OK && value != nullptr) *value = defaultValue;
}

void IniFile::GetIntValueOrDefault(const std::string& section, const std::string& key,
                                   int* value, int defaultValue) {
  if (GetIntValue(section, key, value) != RET_OK && value != nullptr) *value = defaultValue;
}

void IniFile::GetDoubleValueOrDefault(const std::string& section, const std::string& key,
                                      double* value, double defaultValue) {
  if (GetDoubleValue(section, key, value) != RET_OK && value != nullptr) *value = defaultValue;
}

void IniFile::GetBoolValueOrDefault(const std::string& section, const std::string& key,
                                    bool* value, bool defaultValue) {
  // A bool that is present but not recognised leaves value untouched, and the default is not
  // applied.
  if (GetBoolValue(section, key, value) != RET_OK && value != nullptr) *value = defaultValue;
}

int IniFile::GetValues(const std::string& section, const std::string& key,
                       std::vector<std::string>* values) {
  return GetValues(section, key, values, nullptr);
}

// The vectors are appended to, not cleared, and receive every item with the key in file order.
int IniFile::GetValues(const std::string& section, const std::string& key,
                       std::vector<std::string>* values, std::vector<std::string>* comments) {
  IniSection* sect = getSection(section);
  if (sect == nullptr) {
    errMsg = "not find the section " + section;
    return ERR_NOT_FOUND_SECTION;
  }
  bool found = false;
  for (const IniItem& item : sect->items) {
    if (item.key != key) continue;
    found = true;
    if (values != nullptr) values->push_back(item.value);
    if (comments != nullptr) comments->push_back(item.comment);
  }
  if (!found) {
    errMsg = "not find the key " + key;
    return ERR_NOT_FOUND_KEY;
  }
  return RET_OK;
}

bool IniFile::HasSection(const std::string& section) { return getSection(section) != nullptr; }

bool IniFile::HasKey(const std::string& section, const std::string& key) {
  IniSection* sect = getSection(section);
  if (sect == nullptr) return false;
  for (const IniItem& item : sect->items) {
    if (item.key == key) return true;
  }
  return false;
}

// Every name is pushed, including "" for the unnamed section, and the section count is returned
// either way.
int IniFile::GetSections(std::vector<std::string>* sections) {
  if (sections != nullptr) {
    for (const auto& s : sections_vt) sections->push_back(s->name);
  }
  return static_cast<int>(sections_vt.size());
}

int IniFile::GetSectionNum() { return static_cast<int>(sections_vt.size()); }

const std::string& IniFile::GetErrMsg() { return errMsg; }

// ---- comments ----

// The comment or right comment of the item, or of the section when key is empty; null with
// the code and error text set when there is none. The setters' message for a missing section
// begins with a capital.
std::string* IniFile::commentField(const std::string& section, const std::string& key,
                                   bool right, const char* noSection, int* code) {
  IniSection* sect = getSection(section);
  if (sect == nullptr) {
    errMsg = noSection + section;
    *code = ERR_NOT_FOUND_SECTION;
    return nullptr;
  }
  // An empty key addresses the section's own comments.
  if (key.empty()) {
    *code = RET_OK;
    return right ? &sect->rightComment : &sect->comment;
  }
  IniItem* item = findItem(section, key, code);
  if (item == nullptr) return nullptr;
  return right ? &item->rightComment : &item->comment;
}

int IniFile::GetComment(const std::string& section, const std::string& key,
                        std::string* comment) {
  int code;
  std::string* field = commentField(section, key, false, "not find the section ", &code);
  if (field != nullptr && comment != nullptr) *comment = *field;
  return code;
}

int IniFile::GetRightComment(const std::string& section, const std::string& key,
                             std::string* rightComment) {
  int code;
  std::string* field = commentField(section, key, true, "not find the section ", &code);
  if (field != nullptr && rightComment != nullptr) *rightComment = *field;
  return code;
}

int IniFile::SetComment(const std::string& section, const std::string& key,
                        const std::string& comment) {
  int code;
  std::string* field = commentField(section, key, false, "Not find the section ", &code);
  if (field != nullptr) *field = comment;
  return code;
}

int IniFile::SetRightComment(const std::string& section, const std::string& key,
                             const std::string& rightComment) {
  int code;
  std::string* field = commentField(section, key, true, "Not find the section ", &code);
  if (field != nullptr) *field = rightComment;
  return code;
}

void IniFile::SetCommentDelimiter(const std::string& delimiter) { commentDelimiter = delimiter; }

// ---- changes ----

bool IniFile::Storable(const std::string& text, const char* forbidden) const {
  // Line breaks are always forbidden, along with the caller's characters: "]" in a section name,
  // "=" in a key.
  if (text.find_first_of(std::string("\r\n") + forbidden) != std::string::npos) return false;
  // A value such as "a#b" would read back as "a" with the right comment "b".
  if (!commentDelimiter.empty() && text.find(commentDelimiter) != std::string::npos) return false;
  std::string trimmed = text;
  trim(trimmed);
  // Leading or trailing spaces would be lost to trim on load, so " v" is refused.
  return trimmed == text;
}

int IniFile::setValue(const std::string& section, const std::string& key,
                      const std::string& value, const std::string& comment) {
  // Refused before anything changes: the text would be written in a form that reads back as
  // something else (a cut value, a comment, another key or section) or not at all.
  const char* refused = nullptr;
  if (!Storable(section, "]")) {
    refused = "section name";
  } else if (!Storable(key, "=") || StartWith(key, "[")) {
    refused = "key";
  } else if (!Storable(value, "")) {
    refused = "value";
  }
  if (refused != nullptr) {
    errMsg = std::string("cannot store the ") + refused + " of " + section + "/" + key;
    return ERR_TEXT_NOT_STORABLE;
  }
  // The delimiter is prefixed so that appendComment writes the comment unchanged: "note" is stored
  // as "#note".
  std::string fullComment = comment.empty() ? comment : commentDelimiter + comment;

  IniSection* sect = getSection(section);
  if (sect == nullptr) {
    std::unique_ptr<IniSection> created(new IniSection);
    created->name = section;
    sect = created.get();
    // The unnamed section goes first because it is written without a header, and its keys must
    // come before any header to load back into it.
    if (section.empty()) {
      sections_vt.insert(sections_vt.begin(), std::move(created));
    } else {
      sections_vt.push_back(std::move(created));
    }
  }
  for (IniItem& item : sect->items) {
    if (item.key == key) {
      item.value = value;
      // Updating a key replaces its comment, so the Set*Value calls, which pass "", erase any
      // comment it had.
      item.comment = fullComment;
      return RET_OK;
    }
  }
  // A new key goes at the end of its section, with no right comment.
  AddKeyValuePair(key, value, fullComment, "", sect);
  return RET_OK;
}

int IniFile::SetStringValue(const std::string& section, const std::string& key,
                            const std::string& value) {
  return setValue(section, key, value, "");
}

int IniFile::SetIntValue(const std::string& section, const std::string& key, int value) {
  char text[32];
  std::snprintf(text, sizeof text, "%d", value);
  return setValue(section, key, text, "");
}

int IniFile::SetDoubleValue(const std::string& section, const std::string& key, double value) {
  // "%f" of the largest doubles runs to some 320 characters.
  char text[512];
  // %f gives six decimal places, so small values lose precision: 1e-7 is written as "0.000000".
  std::snprintf(text, sizeof text, "%f", value);
  return setValue(section, key, text, "");
}

int IniFile::SetBoolValue(const std::string& section, const std::string& key, bool value) {
  // "true" and "false" are forms GetBoolValue reads back.
  return setValue(section, key, value ? "true" : "false", "");
}

void IniFile::DeleteSection(const std::string& section) {
  for (auto it = sections_vt.begin(); it != sections_vt.end(); ++it) {
    if ((*it)->name == section) {
      // Only the first section with the name is removed. Its items go with it, and pointers to it
      // from getSection become invalid.
      sections_vt.erase(it);
      return;
    }
  }
}

void IniFile::DeleteKey(const std::string& section, const std::string& key) {
  IniSection* sect = getSection(section);
  if (sect == nullptr) return;
  for (auto it = sect->items.begin(); it != sect->items.end(); ++it) {
    if (it->key == key) {
      // Only the first item with the key is removed; any later duplicates stay.
      sect->items.erase(it);
      return;
    }
  }
}

// Dumps the document to stdout, with brackets marking the exact extent of each field.
void IniFile::print() {
  std::cout << "############ print start ############" << delim;
  std::cout << "filePath:[" << iniFilePath << "]" << delim;
  std::cout << "commentDelimiter:[" << commentDelimiter << "]" << delim;
  for (const auto& section : sections_vt) {
    std::cout << "comment :[" << section->comment << "]" << delim;
    std::cout << "section :[" << section->name << "]" << delim;
    if (!section->rightComment.empty())
      std::cout << "rComment:[" << section->rightComment << "]" << delim;
    for (const IniItem& item : section->items) {
      std::cout << "    comment :[" << item.comment << "]" << delim;
      std::cout << "    parm    :" << item.key << "=" << item.value << delim;
      if (!item.rightComment.empty())
        std::cout << "    rcomment:[" << item.rightComment << "]" << delim;
    }
  }
  std::cout << "############ print end ############" << delim;
  std::cout.flush();
}

}  // namespace inifile
