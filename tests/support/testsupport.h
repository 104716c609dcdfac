#pragma once

#include <string>
#include <vector>

#include "platform/regformat.h"

// What the tests need from the system under test, one definition per system: seeding and reading
// the test's part of HKEY_LOCAL_MACHINE, holding a file as another process would, and starting
// the program with an exact command tail.

// The registry trees a test owns; every other key is never touched by a test.
constexpr const char* kTestOwnedTrees[] = {"Software\\Norvo", "Software\\RunReleaseTest"};

// Gives this process, and the programs it starts, a registry of its own inside folder where the
// system allows it; elsewhere the test owns the machine's registry and resets its trees.
void TestIsolateRegistry(const std::string& folder);

// The owned trees of a registry tree, and nothing else: Software holding those that exist.
RegKey OwnedTrees(const RegKey& root);

// Makes each owned tree exactly what regText (REGEDIT4, keys under HKEY_LOCAL_MACHINE) holds.
// Returns 0 or a Windows error code.
int TestResetRegistry(const std::string& regText);

// Where the system has a second registry view that the program under test does not see (on
// 64-bit Windows, the 64-bit view of a 32-bit program or the 32-bit view of a 64-bit one),
// TestResetRegistry also seeds this decoy there, so that a run can be shown to leave that view
// alone: a release made in the wrong view would remove its shared key.
constexpr const char* kOtherViewDecoy =
    "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Norvo\\Common]\n\"LockCount\"=\"1\"\n\"Decoy\"=\"other view\"\n";

// The owned trees of that other view as canonical REGEDIT4 text, or "" where there is none.
std::string TestExportOtherView();

// The owned trees as canonical REGEDIT4 text: the header, then each key in case-insensitive
// depth-first order with its values.
std::string TestExportRegistry();

// Creates the key at path under HKEY_LOCAL_MACHINE, and its parents. Returns 0 or an error code.
int TestCreateKey(const std::string& path);

// Holds path open so that a sole-use open by another process is refused as in use, until
// TestFreeFile. Returns an id, or -1 when the file cannot be held.
int TestHoldFile(const std::string& path);
void TestFreeFile(int id);

// Starts program with commandTail as its exact command tail, waits, and returns 0 with the exit
// code and everything it wrote to its standard output and error, or an error code.
int TestRunProgram(const std::string& program, const std::string& commandTail, int* exitCode, std::string* output);

// Starts program with commandTail as its exact command tail and returns at once: an id for
// TestKillProgram, or -1 when it cannot be started.
int TestStartProgram(const std::string& program, const std::string& commandTail);

// Ends a started program at once, as a kill does (what it started lives on), and waits until it
// is gone.
void TestKillProgram(int id);

// Other spellings of the path of an existing file that name the same file on this system.
std::vector<std::string> TestOtherSpellings(const std::string& path);

// The ANSI code page that this process and the programs it starts read and write text in, or 0
// where text is bytes.
int TestAnsiCodePage();

// The exit status the system keeps of a program's exit code: all of it on Windows, its low 8 bits
// elsewhere.
int TestExitStatus(int code);

// Sets or, with nullptr, removes a variable of this process's environment, which started
// programs inherit.
void TestSetEnvironment(const char* name, const char* value);
