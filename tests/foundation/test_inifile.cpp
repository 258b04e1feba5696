// INI documents: parsing into the model, error codes and texts, getters and setters, writing
// back with comments, and failed writes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "inifile.h"
#include "other_user.h"

using inifile::IniFile;
using inifile::IniSection;

namespace {

class IniTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp creates a fresh, private directory per test. TearDown removes it with rm -rf,
    // quoting the path in single quotes.
    char templ[] = "/tmp/initest.XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)std::system(cmd.c_str());
  }
  std::string Write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    // Binary mode keeps CR LF and other bytes exactly as the test gives them.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string dir_;
};

// The names in a folder, but those that begin with ".".
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      // Skipping names that begin with '.' drops "." and "..", and any other dot-named entry with
      // them.
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    }
    ::closedir(d);
  }
  return names;
}

std::string Notes(const std::string& comment, const std::string& right) {
  std::string out;
  // Empty comments are left out, so an entry without comments prints as plain key=value.
  if (!comment.empty()) out += "{c:" + comment + "}";
  if (!right.empty()) out += "{r:" + right + "}";
  return out;
}

// The document as one line: "[name]{c:..}{r:..} key=value{c:..}{r:..} [next] ...".
std::string Model(IniFile& ini) {
  // Sections are listed in GetSections order, each followed by its items in stored order. The
  // unnamed section prints as "[]".
  std::vector<std::string> names;
  ini.GetSections(&names);
  std::string out;
  for (const std::string& name : names) {
    IniSection* s = ini.getSection(name);
    if (!out.empty()) out += " ";
    out += "[" + name + "]" + Notes(s->comment, s->rightComment);
    for (const auto& item : s->items)
      out += " " + item.key + "=" + item.value + Notes(item.comment, item.rightComment);
  }
  return out;
}

// code is Load's return, error is GetErrMsg's exact text, and model is what the document holds
// afterwards.
struct LoadCase {
  const char* what;
  const char* text;
  int code;
  const char* error;
  const char* model;
};

// Where parsing fails, the model keeps only what came before the bad line, as "[] a=1" shows.
// Blanks between brackets trim to an empty name, which then collides with the unnamed section and
// is reported with code 4.
const LoadCase kLoadCases[] = {
    {"sections and keys", "a=1\n[s]\nb = 2\n", 0, "", "[] a=1 [s] b=2"},
    {"second '=' stays in the value", "k = v=w = x\n", 0, "", "[] k=v=w = x"},
    {"'#' ends the value", "k = v # note  here \n", 0, "", "[] k=v{r:note  here}"},
    {"CR LF line ends", "a=1\r\n[s]\r\nb=2\r\n", 0, "", "[] a=1 [s] b=2"},
    {"last line without a break", "[s]\nk=v", 0, "", "[] [s] k=v"},
    {"empty file", "", 0, "", "[]"},
    {"blanks and tabs around", "\t  k\t=\tv  \n", 0, "", "[] k=v"},
    {"text after ']' ignored", "[ s ] trailing\nk=v\n", 0, "", "[] [s] k=v"},
    {"first ']' ends the name", "[a]b]\n", 0, "", "[] [a]"},
    {"comments before entries, trailing ones dropped",
     "# top\n\n[s] # rc\n  # c2\nk=v\n# tail\n", 0, "", "[] [s]{c:# top\n\n}{r:rc} k=v{c:# c2\n}"},
    {"empty key and repeated keys", "=v\nk=1\nk=2\n", 0, "", "[] =v k=1 k=2"},
    {"bytes above 0x7F kept", "k=\xe4\xb8\xad\xa0\n", 0, "", "[] k=\xe4\xb8\xad\xa0"},
    {"no ']'", "a=1\n[s\nb=2\n", 2, "no matched ] found", "[] a=1"},
    {"'#' inside the brackets", "[s # c]\n", 2, "no matched ] found", "[]"},
    {"nothing between the brackets", "a=1\n[]\n", 3, "section name is empty", "[] a=1"},
    {"only blanks between the brackets", "[  ]\n", 4, "section already exist", "[]"},
    {"repeated section", "[s]\nk=v\n[s]\nx=y\n", 4, "section salready exist", "[] [s] k=v"},
    {"plain text", "a=1\nplain text # c\nb=2\n", 5, "parse line failed:plain text", "[] a=1"},
    {"other comment marks are text", "; x\n", 5, "parse line failed:; x", "[]"},
};

TEST_F(IniTest, LoadTable) {
  for (const LoadCase& c : kLoadCases) {
    SCOPED_TRACE(c.what);
    IniFile ini;
    // Each case overwrites the same t.ini before loading it into a fresh IniFile.
    EXPECT_EQ(ini.Load(Write("t.ini", c.text)), c.code);
    EXPECT_EQ(ini.GetErrMsg(), c.error);
    EXPECT_EQ(Model(ini), c.model);
  }
}

TEST_F(IniTest, MissingFileLeavesEmptyDocument) {
  IniFile ini;
  ASSERT_EQ(ini.Load(Write("a.ini", "[s]\nk=v\n")), 0);
  std::string missing = dir_ + "/none.ini";
  // The failed Load also empties the document, so the [s] loaded just before is gone.
  EXPECT_EQ(ini.Load(missing), inifile::ERR_OPEN_FILE_FAILED);
  EXPECT_EQ(ini.GetErrMsg(), "open" + missing + " file failed");
  EXPECT_EQ(ini.GetSectionNum(), 0);
  EXPECT_FALSE(ini.HasSection("s"));
  // A directory cannot be read as a file either.
  EXPECT_EQ(ini.Load(dir_), inifile::ERR_OPEN_FILE_FAILED);
}

TEST_F(IniTest, Getters) {
  IniFile ini;
  ASSERT_EQ(ini.Load(Write("g.ini", "top=1\n[s]\nk=first\nk=second\nn=42\nx=abc\nd=1.5\n")), 0);

  std::string text = "old";
  // With the key repeated, GetStringValue returns the first value.
  EXPECT_EQ(ini.GetStringValue("s", "k", &text), 0);
  EXPECT_EQ(text, "first");
  EXPECT_EQ(ini.GetStringValue("", "top", &text), 0);
  EXPECT_EQ(text, "1");
  text = "old";
  EXPECT_EQ(ini.GetStringValue("s", "missing", &text), inifile::ERR_NOT_FOUND_KEY);
  EXPECT_EQ(ini.GetErrMsg(), "not find the key missing");
  EXPECT_EQ(text, "old");
  // Section names are compared case-sensitively, and on failure the string output is left as it
  // was.
  EXPECT_EQ(ini.GetStringValue("S", "k", &text), inifile::ERR_NOT_FOUND_SECTION);
  EXPECT_EQ(ini.GetErrMsg(), "not find the section S");
  EXPECT_EQ(text, "old");

  int n = 99;
  EXPECT_EQ(ini.GetIntValue("s", "n", &n), 0);
  EXPECT_EQ(n, 42);
  n = 99;
  // "abc" converts to 0 and still counts as success. For a missing key or section, the int and
  // double getters set the output to 0 as well as returning the error.
  EXPECT_EQ(ini.GetIntValue("s", "x", &n), 0);
  EXPECT_EQ(n, 0);
  n = 99;
  EXPECT_EQ(ini.GetIntValue("s", "missing", &n), inifile::ERR_NOT_FOUND_KEY);
  EXPECT_EQ(n, 0);
  n = 99;
  EXPECT_EQ(ini.GetIntValue("none", "n", &n), inifile::ERR_NOT_FOUND_SECTION);
  EXPECT_EQ(n, 0);
  double d = 7;
  EXPECT_EQ(ini.GetDoubleValue("s", "d", &d), 0);
  EXPECT_DOUBLE_EQ(d, 1.5);
  d = 7;
  EXPECT_EQ(ini.GetDoubleValue("s", "missing", &d), inifile::ERR_NOT_FOUND_KEY);
  EXPECT_DOUBLE_EQ(d, 0);

  ini.GetIntValueOrDefault("s", "missing", &n, 300);
  EXPECT_EQ(n, 300);
  // The default applies only when the lookup fails. "x" exists and converts to 0, so 0 is kept
  // rather than 300.
  ini.GetIntValueOrDefault("s", "x", &n, 300);
  EXPECT_EQ(n, 0);
  ini.GetIntValueOrDefault("s", "n", &n, 300);
  EXPECT_EQ(n, 42);
  ini.GetDoubleValueOrDefault("none", "d", &d, 2.5);
  EXPECT_DOUBLE_EQ(d, 2.5);
  ini.GetStringValueOrDefault("s", "missing", &text, "dflt");
  EXPECT_EQ(text, "dflt");
  ini.GetStringValueOrDefault("s", "k", &text, "dflt");
  EXPECT_EQ(text, "first");

  std::vector<std::string> values, comments;
  // GetValues collects every value of a repeated key in file order, with one comment per value.
  EXPECT_EQ(ini.GetValues("s", "k", &values, &comments), 0);
  EXPECT_EQ(values, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(comments.size(), 2u);
  EXPECT_EQ(ini.GetValues("s", "none", &values), inifile::ERR_NOT_FOUND_KEY);
  EXPECT_EQ(ini.GetValues("none", "k", &values), inifile::ERR_NOT_FOUND_SECTION);

  EXPECT_TRUE(ini.HasSection("s"));
  EXPECT_TRUE(ini.HasSection(""));
  EXPECT_FALSE(ini.HasSection("S"));
  EXPECT_TRUE(ini.HasKey("s", "n"));
  EXPECT_FALSE(ini.HasKey("s", "N"));
  EXPECT_FALSE(ini.HasKey("none", "n"));
}

TEST_F(IniTest, BoolValues) {
  struct Case {
    const char* text;
    bool before;
    bool after;
  };
  // Only "true" or "1" and "false" or "0", in any case, are recognised. Any other text returns 0
  // and leaves the value as it was. Because the key exists, the OrDefault form leaves it as well
  // instead of using its default.
  const Case cases[] = {
      {"true", false, true},  {"TrUe", false, true},   {"1", false, true},
      {"false", true, false}, {"FALSE", true, false},  {"0", true, false},
      {"yes", true, true},    {"yes", false, false},   {"", true, true},
      {"2", false, false},    {"true1", false, false},
  };
  IniFile ini;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ini.SetStringValue("s", "b", c.text);
    bool value = c.before;
    EXPECT_EQ(ini.GetBoolValue("s", "b", &value), 0);
    EXPECT_EQ(value, c.after);
    value = c.before;
    ini.GetBoolValueOrDefault("s", "b", &value, !c.before);
    EXPECT_EQ(value, c.after);
  }
  bool value = false;
  ini.GetBoolValueOrDefault("s", "missing", &value, true);
  EXPECT_TRUE(value);
  value = true;
  EXPECT_EQ(ini.GetBoolValue("none", "b", &value), inifile::ERR_NOT_FOUND_SECTION);
  // A missing section leaves the bool unchanged, unlike the int and double getters, which zero
  // theirs.
  EXPECT_TRUE(value);
}

TEST_F(IniTest, Setters) {
  IniFile ini;
  ASSERT_EQ(ini.Load(Write("s.ini", "[a]\n# old\nk = v # keep\n[b]\n")), 0);

  // Overwriting an existing key keeps its right comment. Doubles are written with six decimals,
  // bools as true or false, and the comment setValue takes is stored with '#' in front. New
  // sections are appended at the end.
  EXPECT_EQ(ini.SetStringValue("a", "k", "new"), 0);
  EXPECT_EQ(ini.SetStringValue("c", "k", "v"), 0);
  EXPECT_EQ(ini.SetIntValue("a", "n", -12), 0);
  EXPECT_EQ(ini.SetDoubleValue("a", "d", 1.5), 0);
  EXPECT_EQ(ini.SetBoolValue("a", "t", true), 0);
  EXPECT_EQ(ini.SetBoolValue("a", "f", false), 0);
  EXPECT_EQ(ini.setValue("b", "x", "y", "note"), 0);
  EXPECT_EQ(Model(ini),
            "[] [a] k=new{r:keep} n=-12 d=1.500000 t=true f=false [b] x=y{c:#note} [c] k=v");

  // The unnamed section, once deleted, comes back at the front.
  ini.DeleteSection("");
  // Setting a key in the deleted unnamed section recreates it at the front of the section list,
  // not at the end.
  EXPECT_EQ(ini.SetStringValue("", "top", "1"), 0);
  std::vector<std::string> names;
  EXPECT_EQ(ini.GetSections(&names), 4);
  EXPECT_EQ(names, (std::vector<std::string>{"", "a", "b", "c"}));

  // Deleting a missing key, or a key in a missing section, changes nothing.
  ini.DeleteKey("a", "n");
  ini.DeleteKey("a", "missing");
  ini.DeleteKey("missing", "k");
  ini.DeleteSection("b");
  ini.DeleteSection("missing");
  EXPECT_EQ(Model(ini), "[] top=1 [a] k=new{r:keep} d=1.500000 t=true f=false [c] k=v");
  EXPECT_EQ(ini.GetSectionNum(), 3);
}

TEST_F(IniTest, Comments) {
  IniFile ini;
  ASSERT_EQ(ini.Load(Write("c.ini", "# sc\n[s] # src\n# ic\nk=v # irc\n")), 0);
  std::string text;
  // An empty key addresses the section itself. Its comment lines keep the '#' and the trailing
  // break, and its right comment is kept without delimiter or blanks.
  EXPECT_EQ(ini.GetComment("s", "", &text), 0);
  EXPECT_EQ(text, "# sc\n");
  EXPECT_EQ(ini.GetRightComment("s", "", &text), 0);
  EXPECT_EQ(text, "src");
  EXPECT_EQ(ini.GetComment("s", "k", &text), 0);
  EXPECT_EQ(text, "# ic\n");
  EXPECT_EQ(ini.GetRightComment("s", "k", &text), 0);
  EXPECT_EQ(text, "irc");
  EXPECT_EQ(ini.GetComment("s", "x", &text), inifile::ERR_NOT_FOUND_KEY);
  EXPECT_EQ(ini.GetRightComment("x", "k", &text), inifile::ERR_NOT_FOUND_SECTION);
  EXPECT_EQ(ini.GetErrMsg(), "not find the section x");

  EXPECT_EQ(ini.SetComment("s", "k", "#new ic\n"), 0);
  EXPECT_EQ(ini.SetRightComment("s", "k", "new irc"), 0);
  EXPECT_EQ(ini.SetRightComment("s", "", "new src"), 0);
  EXPECT_EQ(ini.SetComment("s", "x", "c"), inifile::ERR_NOT_FOUND_KEY);
  EXPECT_EQ(ini.GetErrMsg(), "not find the key x");
  EXPECT_EQ(ini.SetComment("x", "k", "c"), inifile::ERR_NOT_FOUND_SECTION);
  // The setters' error text for a missing section starts with a capital "Not", unlike the
  // getters'. Both are compared exactly.
  EXPECT_EQ(ini.GetErrMsg(), "Not find the section x");
  EXPECT_EQ(ini.SetRightComment("x", "", "c"), inifile::ERR_NOT_FOUND_SECTION);
  EXPECT_EQ(ini.GetErrMsg(), "Not find the section x");
  EXPECT_EQ(Model(ini), "[] [s]{c:# sc\n}{r:new src} k=v{c:#new ic\n}{r:new irc}");
}

TEST_F(IniTest, OtherCommentDelimiter) {
  IniFile ini;
  // The delimiter is set before Load, so ';' marks comments and '#' becomes ordinary text inside
  // the value "a#b".
  ini.SetCommentDelimiter(";");
  ASSERT_EQ(ini.Load(Write("d.ini", "; c\n[s] ; r\nk = a#b ; r2\n")), 0);
  EXPECT_EQ(Model(ini), "[] [s]{c:; c\n}{r:r} k=a#b{r:r2}");
  std::string out = dir_ + "/d2.ini";
  ASSERT_EQ(ini.SaveAs(out), 0);
  // On writing, a right comment follows as " ;text" and the key and value lose their blanks.
  EXPECT_EQ(Read(out), "; c\n[s] ;r\nk=a#b ;r2\n");
}

TEST_F(IniTest, WriteBackRoundTrips) {
  struct Case {
    const char* what;
    const char* text;
    const char* written;
  };
  // Writing back trims blanks, drops text after ']' and comments after the last entry, and turns
  // CR LF into LF.
  const Case cases[] = {
      {"layout normalised, comments kept",
       "# head\ntop = 1   # r0\n\n[ s1 ] junk # sc\n# c2\n\nk = a=b\n# tail\n",
       "# head\ntop=1 #r0\n\n[s1] #sc\n# c2\n\nk=a=b\n"},
      {"CR LF file", "[s]\r\nk=v\r\n", "[s]\nk=v\n"},
      {"empty value and empty key", "[s]\nk=\n=v\n", "[s]\nk=\n=v\n"},
      {"empty file", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IniFile ini;
    std::string path = Write("r.ini", c.text);
    ASSERT_EQ(ini.Load(path), 0);
    std::string model = Model(ini);
    // Save writes to the path given to the last Load.
    ASSERT_EQ(ini.Save(), 0);
    EXPECT_EQ(Read(path), c.written);
    // What was written reads back to the same document and writes the same text again.
    IniFile again;
    ASSERT_EQ(again.Load(path), 0);
    EXPECT_EQ(Model(again), model);
    std::string second = dir_ + "/r2.ini";
    ASSERT_EQ(again.SaveAs(second), 0);
    EXPECT_EQ(Read(second), c.written);
  }
}

TEST_F(IniTest, WrittenCommentsReadBack) {
  // Comments set by the caller, without delimiter or final break, are still written as comment
  // lines; the unnamed section's right comment becomes a comment line of its own.
  IniFile ini;
  ini.SetStringValue("", "top", "1");
  // Each line of a multi-line comment is written with its own '#' in front.
  ini.setValue("s", "k", "v", "two\nlines");
  ini.SetComment("s", "", "raw section comment");
  // A right comment on the unnamed section cannot follow a "[...]" line, so it is written as the
  // comment line "#unnamed" ahead of top.
  ini.SetRightComment("", "", "unnamed");
  std::string path = dir_ + "/w.ini";
  ASSERT_EQ(ini.SaveAs(path), 0);
  EXPECT_EQ(Read(path), "#unnamed\ntop=1\n#raw section comment\n[s]\n#two\n#lines\nk=v\n");
  IniFile back;
  EXPECT_EQ(back.Load(path), 0) << back.GetErrMsg();
  EXPECT_EQ(Model(back),
            "[] top=1{c:#unnamed\n} [s]{c:#raw section comment\n} k=v{c:#two\n#lines\n}");
}

TEST_F(IniTest, FailedWriteIsReported) {
  IniFile ini;
  std::string path = Write("f.ini", "[s]\nk=v\n");
  ASSERT_EQ(ini.Load(path), 0);
  // A missing directory, a directory, and /dev/full, which opens but fails every write, must each
  // give the write error.
  const std::string targets[] = {dir_ + "/no/such/dir.ini", dir_, "/dev/full"};
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    EXPECT_EQ(ini.SaveAs(target), inifile::ERR_WRITE_FILE_FAILED);
    EXPECT_EQ(ini.GetErrMsg(), "write " + target + " file failed");
  }
  IniFile never_loaded;
  never_loaded.SetStringValue("s", "k", "v");
  // A document never loaded has no path to save to, so Save fails, and the file on disk is
  // untouched.
  EXPECT_NE(never_loaded.Save(), 0);
  EXPECT_EQ(Read(path), "[s]\nk=v\n");
}

// A save replaces the file whole or not at all: a full disk leaves the old settings as they were
// (and no temporary file behind), and a saved file keeps the old one's mode.
TEST_F(IniTest, SaveIsAllOrNothing) {
  const std::string small = dir_ + "/small";
  ASSERT_EQ(::mkdir(small.c_str(), 0755), 0);
  // A 16 KiB tmpfs makes the 64 KiB value below too big to fit. Mounting it needs the privileges
  // of the isolated run.
  ASSERT_EQ(::mount("rnb-small", small.c_str(), "tmpfs", 0, "size=16k"), 0) << "needs the isolated run";
  const std::string path = small + "/f.ini";
  {
    std::ofstream(path) << "[s]\nk=v\n";
  }
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  IniFile ini;
  ASSERT_EQ(ini.Load(path), 0);
  ini.SetStringValue("s", "k", "w");
  ASSERT_EQ(ini.Save(), 0) << ini.GetErrMsg();
  EXPECT_EQ(Read(path), "[s]\nk=w\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The replaced file keeps the 0640 mode set before the save.
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  ini.SetStringValue("s", "big", std::string(64 * 1024, 'x'));  // more than the disk holds
  EXPECT_EQ(ini.Save(), inifile::ERR_WRITE_FILE_FAILED);
  EXPECT_EQ(Read(path), "[s]\nk=w\n");
  // Only f.ini remains among the names that do not begin with '.'.
  EXPECT_EQ(Names(small), std::vector<std::string>{"f.ini"});
  ::umount2(small.c_str(), MNT_DETACH);
}

// A text the file format cannot carry is refused with its own code, and the document and the
// file stay as they were; what is accepted reads back the same.
TEST_F(IniTest, TextsThatWouldNotReadBackAreRefused) {
  struct Case {
    const char* what;
    std::string section, key, value;
    bool stored;
  };
  // A text is storable only if reading it back gives it unchanged. '#' would start a comment, a
  // line break would split the line, and blanks would be trimmed away. '=' in a key, or '[' at its
  // start, changes how the line parses, and ']' ends a section name early. '=' in a value passes,
  // because the first '=' splits.
  const Case cases[] = {
      {"comment delimiter in a value", "s", "k", "a#b", false},
      {"comment delimiter in a key", "s", "#k", "v", false},
      {"comment delimiter in a section name", "s#", "k", "v", false},
      {"line break in a value", "s", "k", "a\nb", false},
      {"carriage return in a key", "s", "k\r", "v", false},
      {"line break in a section name", "a\nb", "k", "v", false},
      {"= in a key", "s", "k=x", "v", false},
      {"key read as a section line", "s", "[k", "v", false},
      {"] in a section name", "s]x", "k", "v", false},
      {"blanks around a value", "s", "k", " v ", false},
      {"blank ahead of a section name", " s", "k", "v", false},
      {"= in a value", "s", "k", "a=b", true},
      {"[ in a section name", "s[", "k", "v", true},
      {"the unnamed section", "", "k", "v", true},
      {"empty value", "s", "k", "", true},
  };
  const std::string original = "[s]\nk=old\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = Write("t.ini", original);
    IniFile ini;
    ASSERT_EQ(ini.Load(path), 0);
    const std::string before = Model(ini);
    const int code = ini.SetStringValue(c.section, c.key, c.value);
    if (!c.stored) {
      EXPECT_EQ(code, inifile::ERR_TEXT_NOT_STORABLE);
      EXPECT_FALSE(ini.GetErrMsg().empty());
      EXPECT_EQ(Model(ini), before);
      // After a refused set, Save writes the original text unchanged.
      ASSERT_EQ(ini.Save(), 0);
      EXPECT_EQ(Read(path), original);
      continue;
    }
    ASSERT_EQ(code, 0);
    ASSERT_EQ(ini.Save(), 0);
    IniFile back;
    ASSERT_EQ(back.Load(path), 0) << back.GetErrMsg();
    std::string value = "unset";
    EXPECT_EQ(back.GetStringValue(c.section, c.key, &value), 0);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(Model(back), Model(ini));
  }
}

// Loading takes regular files only: a FIFO would otherwise hold the reader until a writer came.
TEST_F(IniTest, LoadTakesRegularFilesOnly) {
  const std::string fifo = dir_ + "/fifo.ini";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A FIFO, the character device /dev/null and a directory are all refused, and the document stays
  // empty.
  for (const std::string& path : {fifo, std::string("/dev/null"), dir_}) {
    SCOPED_TRACE(path);
    IniFile ini;
    EXPECT_EQ(ini.Load(path), inifile::ERR_OPEN_FILE_FAILED);
    EXPECT_EQ(ini.GetSectionNum(), 0);
  }
}

// Loads args[0], sets s.k = w and saves it.
RNB_BODY(SavesAValue) {
  // The step that saves a value, shared by both cases below. It runs directly for the link case
  // and, through AsOtherUser, in a process with uid 65534 for the folder case.
  IniFile ini;
  return rnbtest::Pass(ini.Load(call.Text(0)) == 0 && ini.SetStringValue("s", "k", "w") == 0 &&
                       ini.Save() == 0);
}

// Where the saved file lies: behind a symbolic link (the file it names is written and the link
// stays a link), or in a folder the writer may not change, holding a file it may write (written
// in place, there being nowhere to put a new file).
TEST_F(IniTest, SaveWritesWhereTheFileLies) {
  // mkdtemp makes the directory 0700, so it is opened to 0755 for the other user to reach the
  // files below it.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  const std::string other = dir_ + "/other";
  const std::string locked = dir_ + "/locked";
  ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(locked.c_str(), 0755), 0);
  const std::string target = Write("other/target.ini", "[s]\nk=v\n");
  const std::string link = dir_ + "/link.ini";
  // The relative target resolves against the link's own directory, reaching other/target.ini.
  ASSERT_EQ(::symlink("other/target.ini", link.c_str()), 0);
  const std::string shared = Write("locked/shared.ini", "[s]\nk=v\n");
  // The file is writable by anyone, while its 0755 folder lets no other user create files in it.
  ASSERT_EQ(::chmod(shared.c_str(), 0666), 0);

  struct Case {
    const char* what;
    std::string path;     // loaded and saved
    std::string written;  // where the text must arrive
    bool asOtherUser;
  };
  const Case cases[] = {
      {"symbolic link", link, target, false},
      {"folder of another user", shared, shared, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.asOtherUser) {
      const long long result = rnbtest::AsOtherUser(65534, "SavesAValue", {c.path});
      // A negative result means no other user could be taken, so the test is skipped rather than
      // failed.
      if (result < 0) GTEST_SKIP() << "no other user can be taken here";
      EXPECT_EQ(result, 0);
    } else {
      EXPECT_EQ(SavesAValue({0, {c.path}}), 0u);
    }
    EXPECT_EQ(Read(c.written), "[s]\nk=w\n");
  }
  struct stat st {};
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // No new file appears in the locked folder, so the save wrote shared.ini in place.
  EXPECT_EQ(Names(locked), std::vector<std::string>{"shared.ini"});
}

TEST_F(IniTest, TextHelpers) {
  struct Case {
    const char* in;
    char c;
    const char* left;
    const char* right;
  };
  const Case cases[] = {
      {"xxabxx", 'x', "abxx", "xxab"}, {"xxxx", 'x', "", ""}, {"", 'x', "", ""},
      {"  a b  ", ' ', "a b  ", "  a b"},
  };
  for (const Case& c : cases) {
    std::string l = c.in, r = c.in;
    // trimleft and trimright remove only runs of the given character, from one side each.
    IniFile::trimleft(l, c.c);
    IniFile::trimright(r, c.c);
    EXPECT_EQ(l, c.left) << c.in;
    EXPECT_EQ(r, c.right) << c.in;
  }
  std::string a, b;
  // Without the separator, split returns false, puts the trimmed text in the first output and
  // clears the second.
  EXPECT_FALSE(IniFile::split("  no sep ", "=", &a, &b));
  EXPECT_EQ(a, "no sep");
  EXPECT_EQ(b, "");
  // parse splits at the first '=' and trims both parts, so "v = w" keeps its inner blanks.
  EXPECT_TRUE(IniFile::parse(" k = v = w ", &a, &b));
  EXPECT_EQ(a, "k");
  EXPECT_EQ(b, "v = w");
  EXPECT_TRUE(IniFile::StringCmpIgnoreCase("aBc", "AbC"));
  EXPECT_FALSE(IniFile::StringCmpIgnoreCase("abc", "abcd"));
}

TEST_F(IniTest, PrintDumpsBetweenMarkers) {
  IniFile ini;
  ASSERT_EQ(ini.Load(Write("p.ini", "[s]\nkey1=value1\n")), 0);
  testing::internal::CaptureStdout();
  ini.print();
  std::string out = testing::internal::GetCapturedStdout();
  // rfind with position 0 is a starts-with test: the dump must begin with the start marker.
  EXPECT_EQ(out.rfind("############ print start ############\n", 0), 0u) << out;
  EXPECT_NE(out.find("key1=value1"), std::string::npos) << out;
  EXPECT_NE(out.find("[s]"), std::string::npos) << out;
  const std::string end = "############ print end ############\n";
  EXPECT_EQ(out.substr(out.size() - end.size()), end);
}

}  // namespace
