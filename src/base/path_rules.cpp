/*
 * Path and file name rules for Windows and for slash-separated systems, worked out on text alone.
 * The style argument chooses the rules, so Windows paths can be handled on another system too.
 * What needs the real system comes in through callbacks: fullPath resolves a path and isProgram
 * tests a candidate. The volume prefix, a drive or a network share, is measured in one place, and
 * the functions that test, clean, join and take apart paths build on it. Program search combines
 * the split PATH list, the extension list and the joining rules.
 */
#include "base/path_rules.h"

#include <initializer_list>

namespace velmor {

namespace {

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

char PathSeparator(PathStyle style) { return style == PathStyle::Windows ? '\\' : '/'; }

// With the other style a backslash is an ordinary character of a name.
bool IsPathSeparator(char c, PathStyle style) {
    return c == '/' || (style == PathStyle::Windows && c == '\\');
}

// The length excludes the separator after the volume: 2 for C:\x, 11 for \\srv\share\x, and 0
// where there is no volume.
size_t VolumeNameLength(std::string_view path, PathStyle style) {
    if (style != PathStyle::Windows) return 0;
    if (path.size() >= 2 && path[1] == ':' && isLetter(path[0])) return 2;
    // \\server\share: two separators, a server name, a separator, a share name.
    auto sep = [](char c) { return IsPathSeparator(c, PathStyle::Windows); };
    if (path.size() < 5 || !sep(path[0]) || !sep(path[1]) || sep(path[2])) return 0;
    // path[2] is known to be no separator, so the server name has at least one character and the
    // scan can start after it.
    size_t i = 3;
    while (i < path.size() && !sep(path[i])) ++i;
    if (i + 1 >= path.size() || sep(path[i + 1])) return 0;  // no share name
    ++i;
    while (i < path.size() && !sep(path[i])) ++i;
    return i;
}

// On Windows a drive alone is not enough: C:x depends on the drive's current folder, and \x on the
// current drive, so both count as relative.
bool IsAbsolutePath(std::string_view path, PathStyle style) {
    if (style != PathStyle::Windows) return !path.empty() && path[0] == '/';
    const size_t vol = VolumeNameLength(path, style);
    if (vol == 0) return false;
    if (IsPathSeparator(path[0], style)) return true;  // UNC
    return path.size() > vol && IsPathSeparator(path[vol], style);
}

std::string ReplacePathSeparator(std::string_view path, PathStyle style) {
    std::string out(path);
    if (style == PathStyle::Windows) {
        for (char& c : out)
            if (c == '/') c = '\\';
    }
    return out;
}

// The result includes the dot and is a view into path, valid only as long as that text. The scan
// runs from the end and stops at a separator, so a.b/c has no extension and x.tar.gz has .gz.
std::string_view PathExtension(std::string_view path, PathStyle style) {
    for (size_t i = path.size(); i > 0; --i) {
        const char c = path[i - 1];
        if (IsPathSeparator(c, style)) break;
        if (c == '.') return path.substr(i - 1);
    }
    return {};
}

std::string PathBase(std::string_view path, PathStyle style) {
    if (path.empty()) return ".";
    while (!path.empty() && IsPathSeparator(path.back(), style)) path.remove_suffix(1);
    path.remove_prefix(VolumeNameLength(path, style));
    size_t i = path.size();
    while (i > 0 && !IsPathSeparator(path[i - 1], style)) --i;
    path.remove_prefix(i);
    if (path.empty()) return std::string(1, PathSeparator(style));
    return std::string(path);
}

std::string FileNameWithoutExt(std::string_view fileName, PathStyle style) {
    std::string_view rest = fileName;
    rest.remove_suffix(PathExtension(fileName, style).size());
    return PathBase(rest, style);
}

std::string JoinPath(std::string_view dir, std::string_view name, PathStyle style) {
    std::string out;
    out.reserve(dir.size() + 1 + name.size());
    out += dir;
    // A separator after a bare drive would change the meaning: C: joined with x must stay C:x, in
    // the drive's current folder, and not become C:\x in its root.
    const bool bareDrive = dir.size() == 2 && VolumeNameLength(dir, style) == 2;
    if (!dir.empty() && !IsPathSeparator(dir.back(), style) && !bareDrive)
        out += PathSeparator(style);
    out += name;
    return out;
}

// Drops repeated and trailing separators and single dots: C:/a//./b/ becomes C:\a\b. An element of
// two dots is kept, since removing it with the folder before it could lead elsewhere when that
// folder is a link.
std::string CleanPath(std::string_view path, PathStyle style) {
    const size_t vol = VolumeNameLength(path, style);
    const char sep = PathSeparator(style);
    std::string out = ReplacePathSeparator(path.substr(0, vol), style);
    std::string_view rest = path.substr(vol);
    const bool rooted = !rest.empty() && IsPathSeparator(rest[0], style);
    if (rooted) out += sep;
    // Marks where the volume and root end, so that the first element gets no second separator and
    // an empty result can be recognized.
    const size_t elementsStart = out.size();
    size_t i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && IsPathSeparator(rest[i], style)) ++i;
        size_t j = i;
        while (j < rest.size() && !IsPathSeparator(rest[j], style)) ++j;
        std::string_view element = rest.substr(i, j - i);
        if (!element.empty() && element != ".") {
            if (out.size() > elementsStart) out += sep;
            out += element;
        }
        i = j;
    }
    if (out.size() == elementsStart && !rooted) out += '.';
    return out;
}

// An empty list gives no entries, but empty entries inside a list are kept: a::b gives three. On
// Windows quotes are dropped and protect semicolons, so "C:\a;b";D:\c gives C:\a;b and D:\c.
std::vector<std::string> SplitPathList(std::string_view list, PathStyle style) {
    std::vector<std::string> out;
    if (list.empty()) return out;
    if (style != PathStyle::Windows) {
        size_t start = 0;
        for (;;) {
            const size_t colon = list.find(':', start);
            out.emplace_back(list.substr(start, colon - start));
            if (colon == std::string_view::npos) break;
            start = colon + 1;
        }
        return out;
    }
    std::string item;
    bool quoted = false;
    for (char c : list) {
        if (c == '"') {
            quoted = !quoted;
        } else if (c == ';' && !quoted) {
            out.push_back(std::move(item));
            // A moved-from string has an unspecified value, so it must be cleared before it
            // collects the next entry.
            item.clear();
        } else {
            item += c;
        }
    }
    out.push_back(std::move(item));
    return out;
}

// Keeps the order of the list, which becomes the order of the search. The value .COM;;EXE gives
// .com and .exe; a list without entries gives the defaults.
std::vector<std::string> ExecutableExtensions(std::string_view pathext) {
    std::vector<std::string> out;
    for (std::string& item : SplitPathList(pathext, PathStyle::Windows)) {
        if (item.empty()) continue;
        for (char& c : item) c = lower(c);
        if (item[0] != '.') item.insert(item.begin(), '.');
        out.push_back(std::move(item));
    }
    if (out.empty()) out = {".com", ".exe", ".bat", ".cmd"};
    return out;
}

namespace {

// The number of UTF-16 units that a UTF-8 text takes: one per character, two
// for a character beyond U+FFFF (a four-byte sequence).
size_t utf16Length(std::string_view utf8) {
    size_t n = 0;
    for (unsigned char c : utf8) {
        if ((c & 0xC0) != 0x80) ++n;  // a lead or single byte starts a character
        // Continuation bytes end at 0xBF, so only the lead byte of a four-byte sequence is counted
        // twice.
        if (c >= 0xF0) ++n;
    }
    return n;
}

bool startsWithAny(std::string_view path, std::initializer_list<std::string_view> prefixes) {
    for (std::string_view p : prefixes)
        if (path.starts_with(p)) return true;
    return false;
}

}  // namespace

// Gives a path that may exceed the usual length limit. If fullPath returns nothing, the path goes
// back with only its slashes turned. The prefix is added to the resolved path alone, because
// Windows does not resolve dots or forward slashes behind it.
std::string WindowsCallPath(std::string_view path,
                            const std::function<std::string(const std::string&)>& fullPath) {
    // Already in the system's own form (extended-length, device or NT path).
    if (startsWithAny(path, {R"(\\?\)", R"(\\.\)", R"(\??\)"})) return std::string(path);
    const std::string backslashed = ReplacePathSeparator(path, PathStyle::Windows);
    std::string full = fullPath(backslashed);
    if (full.empty()) return backslashed;
    if (utf16Length(full) < kLongWindowsPath) return full;
    const bool onDrive = full.size() >= 3 && isLetter(full[0]) && full[1] == ':' && full[2] == '\\';
    // \\server\share; the device forms \\?\ and \\.\ that a path written
    // with forward slashes (//?/, //./) resolves to stay as they are.
    const bool unc = full.starts_with(R"(\\)") && !startsWithAny(full, {R"(\\?\)", R"(\\.\)"}) &&
                     VolumeNameLength(full, PathStyle::Windows) > 0;
    if (onDrive) return R"(\\?\)" + full;
    // The two leading backslashes give way to the prefix: \\srv\share\x becomes
    // \\?\UNC\srv\share\x.
    if (unc) return R"(\\?\UNC\)" + full.substr(2);
    return full;
}

namespace {

// Windows: the candidate itself if it has an extension, then with each of
// exts appended.
std::string findWithExtensions(const std::string& file, const std::vector<std::string>& exts,
                               const std::function<bool(const std::string&)>& isProgram) {
    // A name without an extension is never tried as it stands. One with an extension may still get
    // another: after tool.v2 comes tool.v2.exe.
    if (!PathExtension(file, PathStyle::Windows).empty() && isProgram(file)) return file;
    for (const std::string& ext : exts) {
        std::string candidate = file + ext;
        if (isProgram(candidate)) return candidate;
    }
    return {};
}

}  // namespace

// A name with a folder is not looked up in pathList; outside Windows it is returned without asking
// isProgram. Otherwise the first match in list order wins.
Result<std::string> SearchProgram(std::string_view name, const std::vector<std::string>& pathList,
                                  const std::vector<std::string>& exts, PathStyle style,
                                  const std::function<bool(const std::string&)>& isProgram) {
    if (name.empty()) return {{}, Errorf("не указана программа для запуска")};
    const std::string file(name);
    const bool windows = style == PathStyle::Windows;
    // The colon makes C:tool count as a name with a folder.
    const bool hasFolder = name.find_first_of(windows ? ":\\/" : "/") != std::string_view::npos;
    if (hasFolder) {
        if (!windows) return {file, {}};
        std::string found = findWithExtensions(file, exts, isProgram);
        if (found.empty()) return {{}, Errorf("программа %q не найдена", file)};
        return {std::move(found), {}};
    }
    for (const std::string& dir : pathList) {
        // Relative and empty entries are skipped, so that the current folder does not decide which
        // program is found.
        if (!IsAbsolutePath(dir, style)) continue;
        std::string candidate = JoinPath(dir, file, style);
        if (windows) {
            std::string found = findWithExtensions(candidate, exts, isProgram);
            if (!found.empty()) return {std::move(found), {}};
        } else if (isProgram(candidate)) {
            return {std::move(candidate), {}};
        }
    }
    return {{}, Errorf("программа %q не найдена в PATH", file)};
}

}  // namespace velmor

namespace velmor {

namespace {

char asciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The device that the name opens on Windows, upper case; empty for none.
std::string deviceName(std::string_view name) {
    // Only the part before the first dot counts, without its trailing spaces: both nul.tar.gz and
    // "con .txt" name devices.
    std::string_view base = name.substr(0, name.find('.'));
    while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
    std::string upper;
    for (char c : base) upper += asciiUpper(c);
    for (std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
        if (upper == device) return upper;
    if (upper.size() < 4 || !(upper.starts_with("COM") || upper.starts_with("LPT"))) return {};
    // The number is compared as bytes: one for a digit, two for a superscript. COM10 and COM0
    // therefore pass as ordinary names.
    const std::string_view number = std::string_view(upper).substr(3);
    if (number.size() == 1 && number[0] >= '1' && number[0] <= '9') return upper;
    // Superscript one, two and three (U+00B9, U+00B2, U+00B3) in UTF-8.
    if (number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3") return upper;
    return {};
}

}  // namespace

// Applies the Windows rules on every system and returns an empty Error for an acceptable name. The
// first rule broken decides the message.
Error CheckFileName(std::string_view name) {
    if (name.empty()) return Errorf("имя пустое");
    if (name == "." || name == "..") return Errorf("это обозначение папки, а не имя файла");
    // The bytes must be unsigned here: as negative chars, the bytes of non-ASCII UTF-8 letters
    // would fall below 0x20 and be refused as control characters.
    for (unsigned char ch : name)
        if (ch == '/' || ch == '\\' || ch == ':' || ch < 0x20 || ch == 0x7f)
            return Errorf("в нём есть разделитель пути, двоеточие или управляющий символ");
    for (char ch : name)
        if (std::string_view("<>\"|?*").find(ch) != std::string_view::npos)
            return Errorf("в нём есть знак, недопустимый в именах файлов Windows (< > \" | ? *)");
    if (name.back() == '.' || name.back() == ' ')
        return Errorf("оно кончается точкой или пробелом, которые Windows отбрасывает: файл "
                      "сохранился бы под другим именем");
    if (const std::string device = deviceName(name); !device.empty())
        return Errorf("%s в Windows — имя устройства, а не файла", device);
    return {};
}

}  // namespace velmor
