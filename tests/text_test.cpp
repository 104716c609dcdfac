// The text rules of a run: the command tail, the watched path and the lock count text.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "entries/commandline.h"
#include "platform/commandtail.h"
#include "platform/regformat.h"
#include "platform/wtf8.h"
#include "sharedkey/lockcount.h"
#include "sharedkey/sharedkey.h"

extern const char* const kGuideText;
extern const char* const kNsisExampleText;
extern const char* const kMsiExampleText;

namespace {

int NoLeadBytes(unsigned char /*byte*/) { return 0; }
// A double-byte code page in the manner of 932: 0x81-0x9F and 0xE0-0xFC lead.
int ShiftJisLeadBytes(unsigned char byte) { return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC); }

struct TailCase {
  const char* commandLine;
  const char* tail;
};

TEST(CommandTail, SkipsTheProgramNameByTheStartUpRule) {
  const TailCase cases[] = {
      {"runrelease.exe child.exe -f\"C:\\a.dat\"", "child.exe -f\"C:\\a.dat\""},
      {"\"C:\\Program Files\\runrelease.exe\" child.exe", "child.exe"},
      {"\"C:\\a.exe\"b c", "b c"},         // the tail starts right after the closing quote
      {"\"C:\\a.exe\" \t \x01 b ", "b "},  // blanks, tabs and control bytes skipped; end blanks stay
      {"\"C:\\no closing quote", ""},
      {"runrelease.exe", ""},
      {"runrelease.exe   ", ""},
      {"", ""},
      {"a\x01"
       "b c",
       "b c"},  // an unquoted name ends at any byte of 32 or less
      {"\"\"x", "x"},
  };
  for (const TailCase& testCase : cases) {
    EXPECT_STREQ(CommandTailFromCommandLine(testCase.commandLine, NoLeadBytes), testCase.tail) << testCase.commandLine;
  }
}

TEST(CommandTail, LeadByteCarriesItsTrailByteInAQuotedName) {
  // 0x81 0x22 is one double-byte character whose trail byte is a quote: it does not end the name.
  EXPECT_STREQ(CommandTailFromCommandLine("\"C:\\\x81\"x.exe\" tail", ShiftJisLeadBytes), "tail");
  EXPECT_STREQ(CommandTailFromCommandLine("\"C:\\\x81\"x.exe\" tail", NoLeadBytes), "x.exe\" tail");
  // A lead byte right before the end takes nothing with it and the line still ends.
  EXPECT_STREQ(CommandTailFromCommandLine("\"C:\\\x81", ShiftJisLeadBytes), "");
  // Outside quotes lead bytes play no part: the name ends at the first blank.
  EXPECT_STREQ(CommandTailFromCommandLine("C:\\\x81\x20tail", ShiftJisLeadBytes), "tail");
}

struct PathCase {
  std::string tail;
  int named;
  std::string path;
};

// A cell of a markdown table row: the text between backticks, or the cell as it stands.
std::string CellText(std::string cell) {
  const std::size_t first = cell.find_first_not_of(' ');
  const std::size_t last = cell.find_last_not_of(' ');
  cell = first == std::string::npos ? std::string() : cell.substr(first, last - first + 1);
  if (cell.size() >= 2 && cell.front() == '`' && cell.back() == '`') {
    return cell.substr(1, cell.size() - 2);
  }
  return cell;
}

// The guide's section that starts with heading, up to the next section of its level.
std::string GuideSection(const std::string& heading) {
  const std::string guide = kGuideText;
  const std::size_t start = guide.find("\n" + heading + "\n");
  if (start == std::string::npos) {
    return "";
  }
  return guide.substr(start, guide.find("\n## ", start + 1) - start);
}

// The guide's worked command tails are what the program takes from them, row by row.
TEST(WatchedPath, GuideWorkedTailsAreThePrograms) {
  const std::string section = GuideSection("## Worked command tails");
  ASSERT_FALSE(section.empty()) << "the guide has no worked command tails";
  std::istringstream lines(section);
  std::string line;
  while (std::getline(lines, line) && line != "| Command tail | Watched path |") {
  }
  ASSERT_TRUE(std::getline(lines, line)) << "the table of worked command tails has no rows";
  int rows = 0;
  while (std::getline(lines, line) && !line.empty() && line[0] == '|') {
    const std::size_t middle = line.find(" | ");
    ASSERT_NE(middle, std::string::npos) << line;
    const std::string tail = CellText(line.substr(1, middle - 1));
    const std::string path = CellText(line.substr(middle + 3, line.size() - middle - 4));
    char taken[kPathBufferSize];
    const int named = WatchedPathFromTail(tail.c_str(), taken);
    if (path == "none") {
      EXPECT_EQ(named, 0) << tail;
    } else {
      EXPECT_EQ(named, 1) << tail;
      EXPECT_EQ(std::string(taken), path) << tail;
    }
    ++rows;
  }
  EXPECT_GE(rows, 6);
}

// Every snippet of a guide section, fenced as language, stands in the example as it is, whole
// lines in a row; returns how many there are.
int ExpectSnippetsAreTheExamplesOwnLines(const std::string& heading, const std::string& language,
                                         const std::string& exampleText) {
  const std::string section = GuideSection(heading);
  EXPECT_FALSE(section.empty()) << "the guide has no section " << heading;
  const std::string example = "\n" + exampleText;
  const std::string opening = "\n```" + language + "\n";
  int snippets = 0;
  for (std::size_t start = section.find(opening); start != std::string::npos; start = section.find(opening, start)) {
    start += opening.size();
    const std::size_t end = section.find("\n```\n", start);
    if (end == std::string::npos) {
      ADD_FAILURE() << "a snippet is not closed";
      break;
    }
    const std::string snippet = section.substr(start, end - start);
    EXPECT_NE(example.find("\n" + snippet + "\n"), std::string::npos) << snippet;
    ++snippets;
  }
  return snippets;
}

TEST(GuideNsis, SnippetsAreTheExamplesOwnLines) {
  EXPECT_GE(ExpectSnippetsAreTheExamplesOwnLines("## With NSIS", "nsis", kNsisExampleText), 6);
}

TEST(GuideMsi, SnippetsAreTheExamplesOwnLines) {
  EXPECT_GE(ExpectSnippetsAreTheExamplesOwnLines("## With Windows Installer", "xml", kMsiExampleText), 6);
}

// Replaces every variable of the table in text, in the table's order.
std::string Substituted(std::string text, const std::vector<std::pair<std::string, std::string>>& variables) {
  for (const auto& [variable, value] : variables) {
    for (std::size_t at = text.find(variable); at != std::string::npos; at = text.find(variable, at)) {
      text.replace(at, variable.size(), value);
      at += value.size();
    }
  }
  return text;
}

// The path that runrelease watches when started with the whole line entry.
std::string WatchedPathOfEntry(const std::string& entry) {
  char watched[kPathBufferSize];
  return WatchedPathFromTail(CommandTailFromCommandLine(entry.c_str(), NoLeadBytes), watched) == 1 ? watched : "";
}

// The value of the example's !define of name, between the quotes it is written in, or "".
std::string ExampleDefine(const std::string& name) {
  const std::string example = kNsisExampleText;
  const std::string line = "\n!define " + name + " ";
  const std::size_t start = example.find(line);
  if (start == std::string::npos) {
    return "";
  }
  const std::size_t open = start + line.size();
  const std::size_t close = example.find(example[open], open + 1);
  return close == std::string::npos ? "" : example.substr(open + 1, close - open - 1);
}

// The entry the guide shows is the example's UninstallString for one folder, and runrelease
// watches that product's app.dat in it.
TEST(GuideNsis, EntryIsTheExamplesUninstallString) {
  std::string entry = ExampleDefine("UNINSTALL_STRING");
  ASSERT_FALSE(entry.empty()) << "the example defines no UNINSTALL_STRING";
  const std::string helperDir = ExampleDefine("HELPER_DIR");
  ASSERT_FALSE(helperDir.empty()) << "the example defines no HELPER_DIR";
  const std::string folder = "C:\\Program Files (x86)\\Norvo\\Alpha";
  // In this order: the helpers' folder is named through $COMMONFILES32.
  entry = Substituted(entry, {{"${HELPER_DIR}", helperDir},
                              {"$COMMONFILES32", "C:\\Program Files (x86)\\Common Files"},
                              {"$INSTDIR", folder},
                              {"$SYSDIR", "C:\\Windows\\System32"}});
  EXPECT_NE(GuideSection("## With NSIS").find("\n    " + entry + "\n"), std::string::npos) << entry;
  EXPECT_EQ(WatchedPathOfEntry(entry), folder + "\\app.dat");
}

// The text between the quotes after attribute, which starts at the first of the example's lines
// that holds marker, or "".
std::string MsiExampleAttribute(const std::string& marker, const std::string& attribute) {
  const std::string example = kMsiExampleText;
  const std::size_t line = example.find(marker);
  const std::size_t open = line == std::string::npos ? line : example.find(attribute + "=\"", line);
  if (open == std::string::npos) {
    return "";
  }
  const std::size_t start = open + attribute.size() + 2;
  const std::size_t close = example.find('"', start);
  return close == std::string::npos ? "" : example.substr(start, close - start);
}

// The entry the guide shows is the package's UninstallString as a 32-bit package on 64-bit
// Windows writes it, and runrelease watches the product's gamma.dat, whatever the install folder.
TEST(GuideMsi, EntryIsTheExamplesUninstallString) {
  const std::string key = MsiExampleAttribute("<?define UninstallKey", "UninstallKey");
  ASSERT_FALSE(key.empty()) << "the example defines no UninstallKey";
  const std::string value = MsiExampleAttribute("Name=\"UninstallString\"", "Value");
  ASSERT_FALSE(value.empty()) << "the example writes no UninstallString";
  EXPECT_EQ(value.find("[INSTALLDIR]"), std::string::npos) << "the entry names the folder the user chose";
  const std::string entry = Substituted(value, {{"&quot;", "\""},
                                                {"&amp;", "&"},
                                                {"$(var.UninstallKey)", key},
                                                {"[CommonFilesFolder]", "C:\\Program Files (x86)\\Common Files\\"},
                                                {"[SystemFolder]", "C:\\Windows\\SysWOW64\\"}});
  EXPECT_NE(GuideSection("## With Windows Installer").find("\n    " + entry + "\n"), std::string::npos) << entry;
  EXPECT_EQ(WatchedPathOfEntry(entry), "C:\\Program Files (x86)\\Common Files\\Norvo\\gamma.dat");
}

// takehold's tail names the holder whose hold the entry gives back: the entry's own key name, and
// the file the entry watches, with the switch letter that gives back only a recorded hold.
void ExpectTheTakeNamesTheEntrysHolder(const std::string& takeTail, const std::string& keyName,
                                       const std::string& entry) {
  char holder[kEntryNameSize];
  char watched[kPathBufferSize];
  ASSERT_EQ(HolderFromTakeTail(takeTail.c_str(), holder, watched), 1) << takeTail;
  EXPECT_EQ(std::string(holder), keyName) << takeTail;
  EXPECT_EQ(std::string(watched), WatchedPathOfEntry(entry)) << takeTail;
  EXPECT_EQ(IsRecordedHolderSwitch(CommandTailFromCommandLine(entry.c_str(), NoLeadBytes)), 1) << entry;
}

TEST(GuideNsis, TheTakeNamesTheHolderThatTheEntryGivesBack) {
  const std::string example = kNsisExampleText;
  const std::string execWait = "ExecWait '";
  const std::size_t start = example.find(execWait + "\"$PLUGINSDIR\\takehold.exe\"");
  ASSERT_NE(start, std::string::npos) << "the example runs no takehold";
  const std::size_t open = start + execWait.size();
  const std::string line = example.substr(open, example.find("' $0", open) - open);
  const std::string folder = "C:\\Program Files (x86)\\Norvo\\Alpha";
  const std::vector<std::pair<std::string, std::string>> variables = {
      {"${UNINSTALL_KEY}", ExampleDefine("UNINSTALL_KEY")},
      {"${HELPER_DIR}", ExampleDefine("HELPER_DIR")},
      {"${ENTRY_NAME}", ExampleDefine("ENTRY_NAME")},
      {"${PRODUCT}", "Alpha"},
      {"$COMMONFILES32", "C:\\Program Files (x86)\\Common Files"},
      {"$PLUGINSDIR", "C:\\Windows\\Temp\\nsa1.tmp"},
      {"$INSTDIR", folder},
      {"$SYSDIR", "C:\\Windows\\System32"}};
  const std::string key = Substituted("${UNINSTALL_KEY}", variables);
  const std::string entry = Substituted(ExampleDefine("UNINSTALL_STRING"), variables);
  ASSERT_EQ(WatchedPathOfEntry(entry), folder + "\\app.dat");
  ExpectTheTakeNamesTheEntrysHolder(CommandTailFromCommandLine(Substituted(line, variables).c_str(), NoLeadBytes),
                                    key.substr(key.rfind('\\') + 1), entry);
  EXPECT_EQ(key.substr(key.rfind('\\') + 1), "Norvo Alpha");
  // The quiet line is the same line, for the tools that run it.
  EXPECT_NE(example.find("WriteRegStr HKLM \"${UNINSTALL_KEY}\" \"QuietUninstallString\" '${UNINSTALL_STRING}'"),
            std::string::npos);
}

TEST(GuideMsi, TheTakeNamesTheHolderThatTheEntryGivesBack) {
  const std::string key = MsiExampleAttribute("<?define UninstallKey", "UninstallKey");
  const std::string value = MsiExampleAttribute("Name=\"UninstallString\"", "Value");
  const std::string command = MsiExampleAttribute("<CustomAction Id=\"TakeHold\"", "ExeCommand");
  ASSERT_FALSE(key.empty() || value.empty() || command.empty()) << "the example lacks its key, entry or take";
  const std::vector<std::pair<std::string, std::string>> variables = {
      {"&quot;", "\""},
      {"&amp;", "&"},
      {"$(var.UninstallKey)", key},
      {"[CommonFilesFolder]", "C:\\Program Files (x86)\\Common Files\\"},
      {"[SystemFolder]", "C:\\Windows\\SysWOW64\\"}};
  ExpectTheTakeNamesTheEntrysHolder(Substituted(command, variables), key.substr(key.rfind('\\') + 1),
                                    Substituted(value, variables));
  EXPECT_EQ(MsiExampleAttribute("Name=\"QuietUninstallString\"", "Value"), value);
}

TEST(WatchedPath, FromTheThirdByteAfterTheFirstDashLessTheLastByte) {
  const std::string longest(259, 'p');
  const PathCase cases[] = {
      {"uninstall.exe -f\"C:\\app\\app.dat\"", 1, "C:\\app\\app.dat"},
      {"C:\\my-tools\\un.exe -f\"C:\\a.dat\"", 1, "ols\\un.exe -f\"C:\\a.dat"},  // a dash in the child's path
      {"un.exe -fC:\\a.dat", 1, ":\\a.da"},           // unquoted: its first and last bytes go
      {"un.exe -f\"C:\\a.dat\" ", 1, "C:\\a.dat\""},  // a blank after the quote
      {"un.exe -f \"C:\\a.dat\"", 1, "\"C:\\a.dat"},  // a blank before the quote
      {"un.exe -f\"x", 1, ""},                        // three bytes after the dash
      {"un.exe -f\"", 0, ""},                         // two bytes after the dash
      {"un.exe -", 0, ""},
      {"un.exe C:\\a.dat", 0, ""},  // no dash at all
      {"", 0, ""},
      {"-f\"" + longest, 1, longest.substr(0, 258)},  // 259 bytes to copy fit
      {"-f\"" + longest + "q", 0, ""},                // 260 are never cut
  };
  for (const PathCase& testCase : cases) {
    char path[kPathBufferSize];
    std::memset(path, 'X', sizeof path);
    EXPECT_EQ(WatchedPathFromTail(testCase.tail.c_str(), path), testCase.named) << testCase.tail;
    EXPECT_EQ(std::string(path), testCase.path) << testCase.tail;
  }
}

struct CountCase {
  std::string text;  // the stored bytes, NUL included where stored
  int isNumber;
  std::int32_t count;
};

TEST(LockCountText, ReadsSignedDecimalWithWrapAround) {
  using std::string_literals::operator""s;
  const CountCase cases[] = {
      {"1\0"s, 1, 1},
      {"0\0"s, 1, 0},
      {" \t7\0"s, 1, 7},
      {"4 holds\0"s, 1, 4},
      {"+5\0"s, 1, 5},
      {"007\0"s, 1, 7},
      {"0x10\0"s, 1, 0},
      {"-2147483648\0"s, 1, std::numeric_limits<std::int32_t>::min()},
      {"2147483647\0"s, 1, std::numeric_limits<std::int32_t>::max()},
      {"2147483648\0"s, 1, std::numeric_limits<std::int32_t>::min()},
      {"4294967295\0"s, 1, -1},
      {"4294967296\0"s, 1, 0},
      {"99999999999999999999\0"s, 1, 1661992959},  // 10^20 - 1 modulo 2^32
      {"-4294967295\0"s, 1, 1},
      {"12"s, 1, 12},  // no NUL: the text ends with the stored bytes
      {"3\0"
       "9"s,
       1, 3},                 // a NUL ends the text before the stored bytes end
      {"\x07\0\0\0"s, 0, 0},  // a REG_DWORD of 7
      {"\0\0\0\0"s, 0, 0},    // a REG_DWORD of 0
      {""s, 0, 0},
      {"\0"s, 0, 0},
      {" \n\v\f\r\0"s, 0, 0},
      {"+\0"s, 0, 0},
      {"- 1\0"s, 0, 0},
      {"--1\0"s, 0, 0},
      {"x1\0"s, 0, 0},
  };
  for (const CountCase& testCase : cases) {
    std::int32_t count = 12345;
    const auto* bytes = reinterpret_cast<const unsigned char*>(testCase.text.data());
    EXPECT_EQ(ParseLockCount(bytes, testCase.text.size(), &count), testCase.isNumber) << testCase.text;
    EXPECT_EQ(count, testCase.isNumber != 0 ? testCase.count : 12345) << testCase.text;
  }
}

TEST(LockCountText, NeverReadsBeyondTheStoredSize) {
  // The digits after the stored size are not the value's: only "12" counts.
  const unsigned char bytes[] = {'1', '2', '3', '4'};
  std::int32_t count = 0;
  ASSERT_EQ(ParseLockCount(bytes, 2, &count), 1);
  EXPECT_EQ(count, 12);
  EXPECT_EQ(ParseLockCount(bytes, 0, &count), 0);
}

TEST(LockCountText, LowersAndWritesWithPercentD) {
  const std::int32_t lowest = std::numeric_limits<std::int32_t>::min();
  const std::int32_t highest = std::numeric_limits<std::int32_t>::max();
  EXPECT_EQ(LoweredLockCount(1), 0);
  EXPECT_EQ(LoweredLockCount(0), -1);
  EXPECT_EQ(LoweredLockCount(lowest), highest);
  EXPECT_EQ(LoweredLockCount(highest), highest - 1);

  const struct {
    std::int32_t count;
    const char* text;
  } cases[] = {{0, "0"},
               {2, "2"},
               {-1, "-1"},
               {9, "9"},
               {10, "10"},
               {-10, "-10"},
               {999999999, "999999999"},
               {1000000000, "1000000000"},
               {-1000000000, "-1000000000"},
               {highest, "2147483647"},
               {lowest, "-2147483648"},
               {lowest + 1, "-2147483647"}};
  for (const auto& testCase : cases) {
    char text[kLockCountTextSize];
    EXPECT_EQ(FormatLockCount(testCase.count, text), std::strlen(testCase.text));
    EXPECT_STREQ(text, testCase.text);
  }
}

TEST(LockCountText, WritingMatchesPercentDAndReadsBack) {
  for (std::int64_t value = std::numeric_limits<std::int32_t>::min(); value <= std::numeric_limits<std::int32_t>::max();
       value += 65521) {
    char text[kLockCountTextSize];
    const std::size_t length = FormatLockCount(static_cast<std::int32_t>(value), text);
    char expected[kLockCountTextSize];
    (void)std::snprintf(expected, sizeof expected, "%d", static_cast<int>(value));
    ASSERT_STREQ(text, expected);
    std::int32_t read = 0;
    ASSERT_EQ(ParseLockCount(reinterpret_cast<const unsigned char*>(text), length + 1, &read), 1);
    ASSERT_EQ(read, value);
  }
}

// A LockCount as stored: missing, or its type and bytes.
struct StoredCount {
  bool present = false;
  std::uint32_t type = 0;
  std::string bytes;
};

bool operator==(const StoredCount& left, const StoredCount& right) {
  return left.present == right.present && left.type == right.type && left.bytes == right.bytes;
}

StoredCount StoredText(const std::string& text) { return StoredCount{true, kRegSz, text + '\0'}; }

// The stored count that a row of the guide's count tables names in its first cell.
bool StoredCountOfCell(const std::string& cell, StoredCount* stored) {
  using std::string_literals::operator""s;
  const std::pair<const char*, StoredCount> described[] = {
      {"missing", StoredCount{}},
      {"`\"5\"` and 258 blanks", StoredText("5" + std::string(258, ' '))},
      {"260 characters or more", StoredText(std::string(260, '7'))},
      {"`REG_DWORD` 7", StoredCount{true, kRegDword, "\x07\0\0\0"s}},
      {"`REG_DWORD` 49", StoredCount{true, kRegDword, "1\0\0\0"s}},
      {"`REG_DWORD` 0x3920", StoredCount{true, kRegDword, " 9\0\0"s}},
      {"`REG_BINARY` bytes `33 00`", StoredCount{true, kRegBinary, "3\0"s}},
  };
  for (const auto& [start, form] : described) {
    if (cell.rfind(start, 0) == 0) {
      *stored = form;
      return true;
    }
  }
  const std::size_t close = cell.find("\"`", 2);
  if (cell.rfind("`\"", 0) != 0 || close == std::string::npos) {
    return false;
  }
  *stored = StoredText(cell.substr(2, close - 2));
  return true;
}

// What reading a stored count finds, through the query that ReadLockCount makes into its buffer.
int ReadStored(const StoredCount& stored, std::int32_t* count) {
  const auto size = static_cast<std::uint32_t>(stored.bytes.size());
  const int queried = !stored.present ? kOsFileNotFound : size <= kLockCountBufferSize ? kOsSuccess : kOsMoreData;
  return LockCountFromQuery(queried, stored.type, reinterpret_cast<const unsigned char*>(stored.bytes.data()), size,
                            count);
}

StoredCount StoredAsWritten(std::int32_t count) {
  char text[kLockCountTextSize];
  FormatLockCount(count, text);
  return StoredText(text);
}

// A take on a stored count: its result, and the count it leaves.
int Take(StoredCount* stored) {
  std::int32_t count = 0;
  std::int32_t taken = 0;
  const int read = ReadStored(*stored, &count);
  const int result = LockCountAfterTake(read, count, &taken);
  if (result == kOsSuccess) {
    *stored = StoredAsWritten(taken);
  }
  return result;
}

void Release(StoredCount* stored) {
  std::int32_t count = 0;
  std::int32_t released = 0;
  const int read = ReadStored(*stored, &count);
  if (LockCountAfterRelease(read, count, &released) != 0) {
    *stored = StoredAsWritten(released);
  }
}

// The rows of the guide's table under header in section, each as its cells without the blanks
// around them.
std::vector<std::vector<std::string>> GuideTableRows(const std::string& section, const std::string& header) {
  std::istringstream lines(GuideSection(section));
  std::string line;
  while (std::getline(lines, line) && line != header) {
  }
  std::getline(lines, line);
  std::vector<std::vector<std::string>> rows;
  while (std::getline(lines, line) && !line.empty() && line[0] == '|') {
    std::vector<std::string> cells;
    for (std::size_t start = 1, end = line.find(" | "); start < line.size(); end = line.find(" | ", start)) {
      const std::size_t stop = end == std::string::npos ? line.size() - 1 : end;
      cells.push_back(line.substr(start, stop - start));
      start = end == std::string::npos ? line.size() : end + 3;
    }
    for (std::string& cell : cells) {
      cell.erase(0, cell.find_first_not_of(' '));
      cell.erase(cell.find_last_not_of(' ') + 1);
    }
    rows.push_back(cells);
  }
  return rows;
}

// Each row of the take table is what a take does with that count.
TEST(LockCountText, GuideTakeTableIsTheTakes) {
  const auto rows = GuideTableRows("### What a take writes", "| `LockCount` before | After a take | Exit code |");
  ASSERT_GE(rows.size(), 10U);
  for (const std::vector<std::string>& row : rows) {
    ASSERT_EQ(row.size(), 3U) << row.front();
    StoredCount stored;
    ASSERT_TRUE(StoredCountOfCell(row[0], &stored)) << row[0];
    StoredCount after = stored;
    const int result = Take(&after);
    const std::string code = CellText(row[2]);
    EXPECT_EQ(result, static_cast<int>(std::strtol(code.c_str(), nullptr, 0))) << row[0];
    if (row[1].rfind("left exactly as it is", 0) == 0) {
      EXPECT_TRUE(after == stored) << row[0];
    } else {
      StoredCount written;
      ASSERT_TRUE(StoredCountOfCell(row[1], &written)) << row[1];
      EXPECT_TRUE(after == written) << row[0] << " became " << after.bytes;
    }
  }
}

// A take followed by a release leaves every count of the guide's release table as runrelease read
// it before, or leaves it untouched where the take is refused. A count below 0, and a missing
// one, hold none: the take counted them as 0.
TEST(LockCountText, TakeThenReleaseGivesBackEveryGuideCount) {
  const auto rows = GuideTableRows("## When a hold is released", "| `LockCount` before | After a release | Shown by |");
  ASSERT_GE(rows.size(), 10U);
  for (const std::vector<std::string>& row : rows) {
    StoredCount stored;
    ASSERT_TRUE(StoredCountOfCell(row[0], &stored)) << row[0];
    StoredCount after = stored;
    if (Take(&after) != kOsSuccess) {
      EXPECT_TRUE(after == stored) << row[0] << " was refused, yet written";
      continue;
    }
    Release(&after);
    std::int32_t was = 0;
    std::int32_t now = 0;
    const int read = ReadStored(stored, &was);
    ASSERT_EQ(ReadStored(after, &now), kLockCountNumber) << row[0];
    EXPECT_EQ(now, read == kLockCountNumber && was > 0 ? was : 0) << row[0];
  }
}

struct KeyNameCase {
  std::u16string units;
  const char* bytes;
};

// Registry key names as the Windows backend passes them: every UTF-16 name, unpaired surrogates
// included, comes back unit for unit.
TEST(KeyNameText, Utf16AndBackLosesNothing) {
  const KeyNameCase cases[] = {
      {u"Common", "Common"},
      {u"\u03A91",
       "\xCE\xA9"
       "1"},
      {u"\u4E2D", "\xE4\xB8\xAD"},
      {u"\U0001F600", "\xF0\x9F\x98\x80"},
      {u"a\xD800"
       u"b",
       "a\xED\xA0\x80"
       "b"},                        // a lead surrogate alone
      {u"\xDC00", "\xED\xB0\x80"},  // a trail surrogate alone
      {u"\xDBFF", "\xED\xAF\xBF"},  // a lead at the end
      {u"", ""},
  };
  for (const KeyNameCase& testCase : cases) {
    char bytes[64];
    ASSERT_EQ(Utf16ToWtf8(testCase.units.data(), testCase.units.size(), bytes, sizeof bytes),
              static_cast<int>(std::strlen(testCase.bytes)));
    EXPECT_STREQ(bytes, testCase.bytes);
    char16_t units[32];
    ASSERT_EQ(Wtf8ToUtf16(bytes, units, 32), static_cast<int>(testCase.units.size()));
    EXPECT_EQ(std::u16string(units), testCase.units);
  }
  std::mt19937 random(7);
  for (int trial = 0; trial < 20000; ++trial) {
    std::u16string name(random() % 8, u'\0');
    for (char16_t& unit : name) {
      unit = static_cast<char16_t>(1 + random() % 0xFFFF);
    }
    char bytes[8 * 3 + 1];
    ASSERT_GE(Utf16ToWtf8(name.data(), name.size(), bytes, sizeof bytes), 0);
    char16_t units[9];
    ASSERT_EQ(Wtf8ToUtf16(bytes, units, 9), static_cast<int>(name.size()));
    EXPECT_EQ(std::u16string(units), name);
  }
}

TEST(KeyNameText, RefusesWhatDoesNotFitOrIsNoText) {
  char bytes[4];
  EXPECT_EQ(Utf16ToWtf8(u"abcd", 4, bytes, sizeof bytes), -1) << "no room for the NUL";
  EXPECT_EQ(Utf16ToWtf8(u"\u4E2D", 1, bytes, 3), -1);
  EXPECT_EQ(Utf16ToWtf8(u"\u4E2D", 1, bytes, 4), 3);
  char16_t units[3];
  EXPECT_EQ(Wtf8ToUtf16("abc", units, 3), -1) << "no room for the NUL";
  EXPECT_EQ(Wtf8ToUtf16("\xF0\x9F\x98\x80", units, 2), -1) << "a pair needs two units";
  for (const char* invalid :
       {"\x80", "\xC0\x80", "\xC3", "\xE4\xB8", "\xE0\x80\x80", "\xF4\x90\x80\x80", "\xFF", "a\xC3(b"}) {
    char16_t wide[16];
    EXPECT_EQ(Wtf8ToUtf16(invalid, wide, 16), -1) << invalid;
  }
}

}  // namespace
