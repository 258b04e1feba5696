// INI-style settings files: an ordered list of sections, each an ordered list of key=value items,
// with the comment lines of the file kept beside the entries they precede so that a document
// can be written back with its comments.
//
// Failures are result codes; the document keeps the message of the last one (GetErrMsg).
// A document belongs to one thread at a time.
#ifndef KRW_INIFILE_H
#define KRW_INIFILE_H

#include <memory>
#include <string>
#include <vector>

namespace inifile {

// Line break used for reading and writing.
extern const char delim[];

// Result codes of the document's operations.
enum {
  RET_OK = 0,
  ERR_UNMATCHED_BRACKETS = 2,       // a section line without "]"
  ERR_SECTION_EMPTY = 3,            // nothing between "[" and "]"
  ERR_SECTION_ALREADY_EXISTS = 4,   // a section name the document already has
  ERR_PARSE_KEY_VALUE_FAILED = 5,   // neither comment, section nor key=value
  ERR_OPEN_FILE_FAILED = 6,         // the file cannot be opened for reading
  ERR_NOT_FOUND_KEY = 8,            // the section has no such key
  ERR_NOT_FOUND_SECTION = 9,        // no such section
  ERR_WRITE_FILE_FAILED = 10,       // the file cannot be written
  ERR_TEXT_NOT_STORABLE = 11,       // a section name, key or value that would not read back
};

// One key line.
struct IniItem {
  std::string key;
  std::string value;
  std::string comment;       // comment and blank lines before the key line, each with its break
  std::string rightComment;  // text after the comment delimiter on the key line itself
};

// One section; the unnamed section (keys before the first section line) has the empty name.
struct IniSection {
  typedef std::vector<IniItem>::iterator IniItem_it;
  IniItem_it begin() { return items.begin(); }
  IniItem_it end() { return items.end(); }

  std::string name;
  std::string comment;
  std::string rightComment;
  std::vector<IniItem> items;
};

// One document.
class IniFile {
 public:
  IniFile();
  ~IniFile();
  IniFile(const IniFile&) = delete;
  IniFile& operator=(const IniFile&) = delete;

  // Reads the file at path into the document: 0, 2, 3, 4, 5 or 6. On a failure the sections
  // and items read before it stay in the document.
  int Load(const std::string& path);
  // Writes the document to the path of the last Load / to path: 0, or 10 when it cannot be
  // written.
  int Save();
  int SaveAs(const std::string& path);

  // Getters: 0, 8 (no such key) or 9 (no such section). The out value stays as it was on 8 and
  // 9, except for the int and double getters, which store 0.
  int GetStringValue(const std::string& section, const std::string& key, std::string* value);
  int GetIntValue(const std::string& section, const std::string& key, int* value);
  int GetDoubleValue(const std::string& section, const std::string& key, double* value);
  // "true"/"1" and "false"/"0" in any case; any other text leaves *value unchanged.
  int GetBoolValue(const std::string& section, const std::string& key, bool* value);
  // The comment (right comment) of the item, or of the section itself when key is empty.
  int GetComment(const std::string& section, const std::string& key, std::string* comment);
  int GetRightComment(const std::string& section, const std::string& key,
                      std::string* rightComment);

  // Store the default when the section or the key is missing.
  void GetStringValueOrDefault(const std::string& section, const std::string& key,
                               std::string* value, const std::string& defaultValue);
  void GetIntValueOrDefault(const std::string& section, const std::string& key, int* value,
                            int defaultValue);
  void GetDoubleValueOrDefault(const std::string& section, const std::string& key,
                               double* value, double defaultValue);
  void GetBoolValueOrDefault(const std::string& section, const std::string& key, bool* value,
                             bool defaultValue);

  // Setters: create the section and the key as needed; 0. A text that would not read back the
  // same is refused with 11 and changes nothing: the comment delimiter or a line break anywhere,
  // "=" in a key or a key that begins with "[", "]" in a section name, blanks at either end.
  int SetStringValue(const std::string& section, const std::string& key,
                     const std::string& value);
  int SetIntValue(const std::string& section, const std::string& key, int value);
  int SetDoubleValue(const std::string& section, const std::string& key, double value);
  int SetBoolValue(const std::string& section, const std::string& key, bool value);
  // Replace the comment (right comment) of the item, or of the section when key is empty:
  // 0, 8 or 9.
  int SetComment(const std::string& section, const std::string& key, const std::string& comment);
  int SetRightComment(const std::string& section, const std::string& key,
                      const std::string& rightComment);

  void SetCommentDelimiter(const std::string& delimiter);

  // Values (and comments) of every item with the key, in order: 0, 8 or 9.
  int GetValues(const std::string& section, const std::string& key,
                std::vector<std::string>* values);
  int GetValues(const std::string& section, const std::string& key,
                std::vector<std::string>* values, std::vector<std::string>* comments);

  bool HasSection(const std::string& section);
  bool HasKey(const std::string& section, const std::string& key);

  int GetSections(std::vector<std::string>* sections);  // names in order; returns their number
  int GetSectionNum();

  // Remove the first section of that name / the first item of that key; nothing when absent.
  void DeleteSection(const std::string& section);
  void DeleteKey(const std::string& section, const std::string& key);

  const std::string& GetErrMsg();

  // Dumps the document to standard output.
  void print();

  // The first section with exactly that name, or null.
  IniSection* getSection(const std::string& section = "");

  // The first item with the key in the first section with that name: 0, 8 or 9.
  int getValue(const std::string& section, const std::string& key, std::string* value);
  int getValue(const std::string& section, const std::string& key, std::string* value,
               std::string* comment);
  // Sets value and comment (prefixed with the comment delimiter when not empty) of the item,
  // creating the section (the unnamed one at the front, others at the end) and the item; 0, or
  // 11 for a text the setters refuse.
  int setValue(const std::string& section, const std::string& key, const std::string& value,
               const std::string& comment = "");

  // Text helpers.
  static void trimleft(std::string& str, char c = ' ');
  static void trimright(std::string& str, char c = ' ');
  static void trim(std::string& str);  // leading and trailing white space
  // Splits at the first separator into the trimmed parts before and after it; without one the
  // whole trimmed line is the first part and the result is false.
  static bool split(const std::string& str, const std::string& sep, std::string* left,
                    std::string* right);
  static bool parse(const std::string& content, std::string* key, std::string* value);
  static bool StringCmpIgnoreCase(const std::string& str1, const std::string& str2);
  bool IsCommentLine(const std::string& str);
  bool StartWith(const std::string& str, const std::string& prefix);

  // Empties the file path and deletes every section.
  void release();

 private:
  int UpdateSection(const std::string& cleanLine, const std::string& comment,
                    const std::string& rightComment, IniSection** section);
  int AddKeyValuePair(const std::string& key, const std::string& value,
                      const std::string& comment, const std::string& rightComment,
                      IniSection* section);
  IniItem* findItem(const std::string& section, const std::string& key, int* code);
  std::string* commentField(const std::string& section, const std::string& key, bool right,
                            const char* noSection, int* code);
  void appendComment(std::string* text, const std::string& comment);
  // Whether the text would be written as it stands and read back the same: no comment delimiter,
  // no line break, none of the characters in `forbidden`, no blanks at either end.
  bool Storable(const std::string& text, const char* forbidden) const;
  std::string buildText();

  std::vector<std::unique_ptr<IniSection>> sections_vt;
  std::string iniFilePath;
  std::string commentDelimiter;
  std::string errMsg;
};

}  // namespace inifile

#endif
