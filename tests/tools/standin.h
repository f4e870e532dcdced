// What the test-only stand-ins of tests/tools share: the stand-ins for the
// 1C platform's programs (1cv8.exe, rac.exe, webinst.exe) and the 1C
// server's processes that velmor finds running (rmngr.exe, ras.exe), for the
// web servers' programs (httpd.exe, iisreset) and for the Windows tool net.
// One source each serves both suites: tests/e2e runs them on Linux,
// tests/e2e_win under Wine at their Windows places.
//
// Texts are UTF-8 throughout, paths in the system's own form. The first half
// below is the operating system (standin_posix.cpp, standin_win32.cpp); it
// uses the system's API alone, so that the stand-ins share no line of code
// with the program that they help to test. The second half (standin.cpp) is
// the same everywhere.
//
// Beside a stand-in:
//   <name>.cfg   settings, one "key=value" a line (UTF-8); "\n" in a value
//                stands for a line break
//   calls.txt    written by the stand-in: one line for each call
//   fail         for the stand-ins that offer it: fail as the real program
//                does when its service is broken
//   <file name>.running, <file name>.stop
//                a stand-in that keeps running, and the suite's request that
//                it end (see keepRunning)
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace standin {

// --- the operating system ------------------------------------------------------

// The separator of this system's paths.
extern const char kSeparator;

// The arguments after the program's own name, as the real program would
// split its command line (Windows: CommandLineToArgvW).
std::vector<std::string> arguments(int argc, char** argv);

// The command line as the parent passed it (Windows: GetCommandLineW; POSIX,
// where no such line exists: the arguments joined by blanks).
std::string commandLine(int argc, char** argv);

// Writes the bytes as they are to the standard output or error stream.
void out(std::string_view bytes);
void err(std::string_view bytes);

// The path of this program, and its folder with a trailing separator.
std::string ownPath();
std::string ownFolder();

bool fileExists(const std::string& path);
bool folderExists(const std::string& path);
// An absolute path of this system (Windows: a drive and its root, or a UNC
// path).
bool isAbsolute(const std::string& path);

// The whole file, or false when it cannot be read.
bool readFile(const std::string& path, std::string& content);
// Creates or empties the file and writes content; false when it cannot.
bool writeFile(const std::string& path, std::string_view content);
// Appends one line (LF) to a file, creating it when missing.
void appendLine(const std::string& path, std::string_view line);
// Creates one folder (its parent must exist); true when it is there now.
bool makeFolder(const std::string& path);
void removeFile(const std::string& path);

void sleepMilliseconds(int ms);

// Windows only: a UTF-16 text of the system (as wmain gets its arguments)
// in UTF-8.
std::string utf8(std::wstring_view text);

// Starts this program again with args, detached: it holds none of this
// process's handles (the parent's output pipes close when this one ends) and
// outlives it.
void startDetached(const std::vector<std::string>& args);

// --- the same everywhere ---------------------------------------------------------

// The folder part of a path, up to and with its last separator (either
// separator on Windows); empty when it has none.
std::string folderOf(const std::string& path);

// The lines of a text file (LF or CR LF, the ends cut off); none when the
// file cannot be read.
std::vector<std::string> readLines(const std::string& path);

// The settings file <name>.cfg beside the program; a missing one is empty.
std::map<std::string, std::string> readSettings(const std::string& name);

// A setting's value, empty when it is not set.
std::string setting(const std::map<std::string, std::string>& settings, const char* key);

// Appends the arguments of this call to calls.txt beside the program: as a
// JSON list of texts (the 1C stand-ins), or each in square brackets (the
// publication's).
void recordAsJson(const std::vector<std::string>& args);
void recordInBrackets(const std::vector<std::string>& args);

// When a file "fail" lies beside the program, its content (or a default
// text) is printed on the standard output and the answer is true: the
// program then ends with a failure status as the real one would.
bool failOnDemand();

// ASCII-only case folding, enough for the keywords the real tools take in
// any letter case.
std::string lowerAscii(std::string s);

bool startsWith(std::string_view s, std::string_view prefix);

// Keeps running, as the process of a service does, until the file
// "<own file name>.stop" lies beside the program or ten minutes have passed
// (should a suite never get to stop it). While it runs, the file
// "<own file name>.running" lies beside it: a suite waits for that before it
// looks for the process. The suite removes both files before the start.
void keepRunning();

// A new random UUID in its usual lower-case form.
std::string newUuid();

}  // namespace standin
