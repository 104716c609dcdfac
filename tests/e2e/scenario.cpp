#include "e2e/scenario.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sstream>

#include "platform/platform.h"
#include "support/testsupport.h"

extern const char* const kScenarioText;

namespace fs = std::filesystem;

namespace {

std::filesystem::path programFolder;

std::vector<std::string> Words(const std::string& text) {
  std::istringstream stream(text);
  std::vector<std::string> words;
  for (std::string word; stream >> word;) {
    words.push_back(word);
  }
  return words;
}

// Splits at blanks outside double quotes; a backslash inside quotes keeps the next byte.
std::vector<std::string> Items(const std::string& text) {
  std::vector<std::string> items;
  std::string item;
  bool quoted = false;
  for (std::size_t index = 0; index < text.size(); ++index) {
    const char byte = text[index];
    if (!quoted && byte == ' ') {
      if (!item.empty()) {
        items.push_back(item);
      }
      item.clear();
      continue;
    }
    item.push_back(byte);
    if (quoted && byte == '\\' && index + 1 < text.size()) {
      item.push_back(text[++index]);
    } else if (byte == '"') {
      quoted = !quoted;
    }
  }
  if (!item.empty()) {
    items.push_back(item);
  }
  return items;
}

std::string ReplacedAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Replaces {child}, {dashed-child}, {missing} and {file:NAME}.
std::string ExpandTail(std::string tail, const fs::path& folder) {
  tail = ReplacedAll(tail, "{child}", (folder / ExecutableName("child")).string());
  tail = ReplacedAll(tail, "{dashed-child}", (folder / "my-tools" / ExecutableName("child")).string());
  tail = ReplacedAll(tail, "{missing}", (folder / ExecutableName("missing")).string());
  for (std::size_t at = tail.find("{file:"); at != std::string::npos; at = tail.find("{file:")) {
    const std::size_t end = tail.find('}', at);
    tail.replace(at, end + 1 - at, (folder / tail.substr(at + 6, end - at - 6)).string());
  }
  return ExpandRepeats(tail);
}

// What {path:NAME} and {identity:NAME} stand for in a scenario's registry: the canonical path of
// NAME in the scenario's folder, as REGEDIT4 text, and the identity of the file made there, as a
// holder's record keeps them. Made once the files are, so that a run's registry can be read back
// into the same placeholders.
std::map<std::string, std::string> FilePlaceholders(const Scenario& scenario, const fs::path& folder) {
  std::map<std::string, std::string> values;
  static const std::regex kPlaceholder(R"(\{(path|identity):([^}]*)\})");
  const std::string text = scenario.before + " " + scenario.after;
  for (std::sregex_iterator match(text.begin(), text.end(), kPlaceholder), end; match != end; ++match) {
    const std::string path = (folder / (*match)[2].str()).string();
    std::string value;
    if ((*match)[1] == "path") {
      char canonical[kOsCanonicalPathSize];
      std::uint32_t length = kOsCanonicalPathSize;
      EXPECT_EQ(OsGetCanonicalPath(path.c_str(), canonical, &length), kOsSuccess) << path;
      value = RegEscaped(canonical);
    } else {
      OsFileIdentity identity{};
      EXPECT_EQ(OsGetFileIdentity(path.c_str(), &identity), kOsSuccess) << path;
      char formatted[40];
      static_cast<void>(
          std::snprintf(formatted, sizeof formatted, "%016" PRIX64 "-%016" PRIX64, identity.volume, identity.index));
      value = formatted;
    }
    values[(*match)[0].str()] = value;
  }
  return values;
}

// Decimal, or hex after 0x, the whole of text.
bool ParseExitCode(const std::string& text, int* code) {
  char* end = nullptr;
  const unsigned long parsed = std::strtoul(text.c_str(), &end, 0);
  if (text.empty() || *end != '\0' || parsed > 0x7FFFFFFFUL) {
    return false;
  }
  *code = static_cast<int>(parsed);
  return true;
}

}  // namespace

std::string RegEscaped(const std::string& text) {
  std::string escaped;
  for (const char byte : text) {
    if (byte == '\\' || byte == '"') {
      escaped += '\\';
    }
    escaped += byte;
  }
  return escaped;
}

std::string ExpandRepeats(const std::string& text) {
  std::string expanded;
  for (std::size_t index = 0; index < text.size();) {
    if (text.compare(index, 7, "{blank}") == 0) {
      expanded += ' ';
      index += 7;
    } else if (text.compare(index, 8, "{repeat:") == 0) {
      char* end = nullptr;
      const long count = std::strtol(text.c_str() + index + 8, &end, 10);
      const std::size_t fill = static_cast<std::size_t>(end - text.c_str()) + 1;
      // C is one character, of one to four bytes in UTF-8.
      const std::size_t size = text.find('}', fill + 1) - fill;
      for (long time = 0; time < count; ++time) {
        expanded.append(text, fill, size);
      }
      index = fill + size + 1;
    } else {
      expanded += text[index++];
    }
  }
  return expanded;
}

std::string RegistryTextOfItems(const std::string& items) {
  std::string text = "REGEDIT4\n";
  for (const std::string& item : Items(ExpandRepeats(items))) {
    text += item.front() == '[' ? "\n[HKEY_LOCAL_MACHINE\\" + item.substr(1) + "\n" : item + "\n";
  }
  return text;
}

std::vector<Scenario> LoadScenarios() {
  std::vector<Scenario> scenarios;
  std::istringstream table(kScenarioText);
  bool afterGiven = false;
  const auto finish = [&] {
    if (!scenarios.empty() && !afterGiven) {
      scenarios.back().after = scenarios.back().before;
    }
  };
  for (std::string line; std::getline(table, line);) {
    const std::size_t keyEnd = line.find(' ');
    const std::string key = line.substr(0, keyEnd);
    const std::size_t restStart = line.find_first_not_of(' ', keyEnd);
    const std::string rest = restStart == std::string::npos ? "" : line.substr(restStart);
    if (key.empty() || key[0] == '#') {
      continue;
    }
    if (key == "scenario") {
      finish();
      scenarios.push_back(Scenario{});
      scenarios.back().name = rest;
      afterGiven = false;
      continue;
    }
    if (scenarios.empty()) {
      ADD_FAILURE() << "scenario table line before any scenario: " << line;
      return {};
    }
    Scenario& scenario = scenarios.back();
    if (key == "before") {
      scenario.before = rest;
    } else if (key == "after") {
      scenario.after = rest;
      afterGiven = true;
    } else if (key == "file") {
      scenario.files = Words(rest);
    } else if (key == "folder") {
      scenario.folders = Words(rest);
    } else if (key == "held") {
      scenario.held = Words(rest);
    } else if (key == "present") {
      scenario.present = Words(rest);
    } else if (key == "faults") {
      scenario.faults = rest;
    } else if (key == "tail") {
      scenario.tail = rest;
    } else if (key == "program" && (rest == "runrelease" || rest == "takehold")) {
      scenario.program = rest;
    } else if (key != "exit" || !ParseExitCode(rest, &scenario.exitCode)) {
      ADD_FAILURE() << "scenario table line not understood: " << line;
      return {};
    }
  }
  finish();
  return scenarios;
}

void SetProgramFolder(const char* argv0) { programFolder = std::filesystem::absolute(argv0).parent_path(); }

std::string ExecutableName(const std::string& name) { return name + RUNRELEASE_EXE_SUFFIX; }

std::string BuiltFilePath(const std::string& fileName) { return (programFolder / fileName).string(); }

std::string ProgramPath(const std::string& name) { return BuiltFilePath(ExecutableName(name)); }

std::string MakeScenarioFolder(const char* prefix) {
  std::random_device random;
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / (prefix + std::to_string(random() % 100000000U));
  std::filesystem::create_directories(folder);
  EXPECT_EQ(folder.string().find('-'), std::string::npos) << "the temporary folder's path holds a dash: " << folder;
  return folder.string();
}

namespace {

std::string CanonicalOwnedTreesOfText(const std::string& regText) {
  RegKey root;
  EXPECT_TRUE(ApplyRegistryText(regText, &root)) << regText;
  return FormatRegistryText(OwnedTrees(root));
}

}  // namespace

std::string CanonicalOwnedTrees(const std::string& items) {
  return CanonicalOwnedTreesOfText(RegistryTextOfItems(items));
}

ScenarioRun RunScenario(const Scenario& scenario, const std::string& faults) {
  ScenarioRun run;
  const fs::path folder = MakeScenarioFolder("rr");
  TestIsolateRegistry(folder.string());
  for (const std::string& name : scenario.files) {
    std::ofstream(folder / name) << "watched";
  }
  const std::map<std::string, std::string> placeholders = FilePlaceholders(scenario, folder);
  std::string before = scenario.before;
  for (const auto& [placeholder, value] : placeholders) {
    before = ReplacedAll(before, placeholder, value);
  }
  if (TestResetRegistry(RegistryTextOfItems(before + " " + kUnrelatedKeys)) != 0) {
    ADD_FAILURE() << "cannot seed the registry of " << scenario.name;
    return run;
  }
  fs::copy_file(ProgramPath("e2e_child"), folder / ExecutableName("child"));
  fs::create_directories(folder / "my-tools");
  fs::copy_file(ProgramPath("e2e_child"), folder / "my-tools" / ExecutableName("child"));
  for (const std::string& name : scenario.folders) {
    fs::create_directories(folder / name);
  }
  std::vector<int> held;
  for (const std::string& name : scenario.held) {
    held.push_back(TestHoldFile((folder / name).string()));
    EXPECT_GE(held.back(), 0) << name;
  }

  const std::string otherView = TestExportOtherView();
  if (!otherView.empty()) {
    EXPECT_EQ(otherView, CanonicalOwnedTreesOfText(kOtherViewDecoy)) << "the decoy of " << scenario.name;
  }

  const fs::path reached = folder / "fault.reached";
  TestSetEnvironment("RUNRELEASE_FAULTS", faults.empty() ? nullptr : faults.c_str());
  TestSetEnvironment("RUNRELEASE_FAULT_REACHED", reached.string().c_str());
  run.started = TestRunProgram(ProgramPath(faults.empty() ? scenario.program : scenario.program + "-faults"),
                               ExpandTail(scenario.tail, folder), &run.exitCode, &run.output);
  TestSetEnvironment("RUNRELEASE_FAULTS", nullptr);
  TestSetEnvironment("RUNRELEASE_FAULT_REACHED", nullptr);
  for (const int id : held) {
    TestFreeFile(id);
  }

  run.registry = TestExportRegistry();
  for (const auto& [placeholder, value] : placeholders) {
    run.registry = ReplacedAll(run.registry, value, placeholder);
  }
  EXPECT_EQ(TestExportOtherView(), otherView) << scenario.name << " changed the registry view the program does not see";
  run.faultReached = fs::exists(reached);
  for (const fs::path& log : {folder / "child.log", folder / "my-tools" / "child.log"}) {
    std::ifstream noted(log);
    for (std::string line; std::getline(noted, line);) {
      run.childLog += line + "\n";
    }
  }
  std::vector<std::string> made = scenario.files;
  made.insert(made.end(), scenario.folders.begin(), scenario.folders.end());
  for (const std::string& name : made) {
    if (fs::exists(folder / name)) {
      run.present.push_back(name);
    }
  }
  TestResetRegistry("");
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return run;
}

void PrintTo(const Scenario& scenario, std::ostream* stream) { *stream << scenario.name; }

std::string ScenarioTestName(const testing::TestParamInfo<Scenario>& info) {
  std::string name = info.param.name;
  for (char& byte : name) {
    byte = byte == '-' ? '_' : byte;
  }
  return name;
}
