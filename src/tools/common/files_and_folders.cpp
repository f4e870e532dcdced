/*
 * Finds the newest file under a folder, answers simple questions about paths and reads text files.
 * GetLatestFile brings the path to the native style and either offers a single file to
 * LatestFileWalk or lets it walk the tree; the walk keeps one best file and time across all
 * levels. FindAfterStringInTextFile reads through one fixed buffer instead of loading the whole
 * file, which limits the length of a line. Much of the rest is thin wrapping over the platform
 * calls and the path rules.
 */
#include "tools/common/files_and_folders.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "base/path_rules.h"
#include "base/platform.h"
#include "base/strings.h"
#include "tools/common/host.h"

namespace velmor {

namespace {

// Depth-first walk that keeps only the newest file seen so far.
class LatestFileWalk {
public:
    explicit LatestFileWalk(PathStyle style) : style_(style) {}

    // Walks the folder whose path is in dir; dir is restored on return.
    Error walk(std::string& dir) {
        std::vector<platform::DirEntry> entries;
        if (Error err = platform::ListFolder(dir, entries)) return err;
        // Sorting makes ties predictable: an equal time does not replace the best file, so of
        // a.bak and b.bak with the same time in one folder, a.bak is kept whatever order the
        // system lists them in.
        std::sort(entries.begin(), entries.end(),
                  [](const platform::DirEntry& a, const platform::DirEntry& b) {
                      return a.name < b.name;  // byte order
                  });
        const size_t dirLength = dir.size();
        // A bare volume such as "C:" gets no separator: "C:x" is relative to the drive's current
        // folder, while "C:\x" would point at its root.
        const bool needSeparator = !dir.empty() && !IsPathSeparator(dir.back(), style_) &&
                                   !(dir.size() == 2 && VolumeNameLength(dir, style_) == 2);
        for (const platform::DirEntry& e : entries) {
            if (e.err) return e.err;
            // Only files are dropped by time. A folder is entered whatever its own time, since
            // that says nothing about the files deeper down.
            if (!e.isDir && e.mtime <= bestTime_) continue;
            if (needSeparator) dir += PathSeparator(style_);
            dir += e.name;
            if (e.isDir) {
                if (Error err = walk(dir)) return err;
            } else {
                bestTime_ = e.mtime;
                best_ = dir;
            }
            // All levels share one string, so the entry's name is cut off again before the next
            // one is added.
            dir.resize(dirLength);
        }
        return {};
    }

    void offer(const std::string& path, std::int64_t mtime) {
        if (mtime > bestTime_) {
            bestTime_ = mtime;
            best_ = path;
        }
    }

    std::string result() const {
        // Callers read an empty result as "no file", so it is returned before any path cleaning.
        if (best_.empty()) return {};
        return ReplacePathSeparator(CleanPath(best_, style_), style_);
    }

private:
    PathStyle style_;
    std::int64_t bestTime_ = 0;  // times at or before the epoch never win
    std::string best_;
};

// It is also the size of the read buffer. A last line without a line end can have at most 65535
// bytes: at 65536 the buffer is full before the end of the file is seen, and the search stops.
constexpr size_t kMaxLine = 65536;  // line and line end together

}  // namespace

Result<std::string> GetLatestFile(const std::string& folderPath) {
    const PathStyle style = NativeStyle();
    // A copy that can change, because the walk appends names to it in place.
    std::string start = ReplacePathSeparator(folderPath, style);
    Result<platform::EntryInfo> info = platform::PathInfo(start, false);
    if (info.err) return {{}, info.err};
    LatestFileWalk walk(style);
    // A path that is itself a file is its own newest file, under the same rule about times after
    // the epoch.
    if (!info.value.isDir) {
        walk.offer(start, info.value.mtime);
    } else if (Error err = walk.walk(start)) {
        return {{}, err};
    }
    return {walk.result(), {}};
}

Result<bool> PathExist(const std::string& path) {
    return platform::Exists(TrimSpace(path));
}

Result<std::int64_t> GetFileSize(const std::string& path) {
    // Only a failed check ends the call here; the answer that the path does not exist goes on to
    // the lookup below.
    if (Result<bool> exists = PathExist(path); exists.err) return {0, exists.err};
    Result<platform::EntryInfo> info = platform::PathInfo(path, true);
    if (info.err) return {0, info.err};
    return {info.value.size, {}};
}

Result<std::string> GetFileContent(const std::string& filePath) {
    if (Result<bool> exists = PathExist(filePath); exists.err) return {{}, exists.err};
    Result<std::string> data =
        platform::ReadFile(filePath, std::numeric_limits<std::int64_t>::max());
    if (data.err) return {{}, data.err};
    // Blanks and line ends around the content are lost, so this suits short text values and not
    // data that must stay byte for byte.
    return {TrimSpace(data.value), {}};
}

std::string FileNameWithoutExt(const std::string& fileName) {
    return FileNameWithoutExt(fileName, NativeStyle());
}

Result<std::string> FindAfterStringInTextFile(const std::string& path,
                                              const std::string& searchString) {
    // A failed open is the only error reported. Text not found, a line too long and a failed read
    // all give an empty value, as does a match with nothing after it.
    Result<platform::File> file = platform::File::OpenRead(path);
    if (file.err) return {{}, Errorf("Ошибка открытия файла: %s", file.err.text())};

    std::vector<char> buf(kMaxLine);
    size_t begin = 0, end = 0;  // unread bytes are buf[begin, end)
    bool atEnd = false;
    // Each pass either takes one line out of the buffer or reads more and tries again.
    for (;;) {
        const char* data = buf.data() + begin;
        const void* lf = std::memchr(data, '\n', end - begin);
        std::string_view line;
        size_t consumed;
        if (lf != nullptr) {
            line = std::string_view(data, static_cast<const char*>(lf) - data);
            consumed = line.size() + 1;
        } else if (atEnd) {
            if (begin == end) return {};
            line = std::string_view(data, end - begin);
            consumed = line.size();
        } else {
            if (begin > 0) {  // make room: move the partial line to the front
                // The old and new places can overlap, which memmove allows and memcpy does not.
                std::memmove(buf.data(), data, end - begin);
                end -= begin;
                begin = 0;
            }
            if (end == buf.size()) return {};  // the line does not fit: stop here
            Result<std::int64_t> n = file.value.Read(buf.data() + end, buf.size() - end);
            if (n.err) return {};
            // The loop goes round once more after this, so that a last line without a line end is
            // still examined.
            if (n.value == 0) atEnd = true;
            end += static_cast<size_t>(n.value);
            continue;
        }
        // line still points into the buffer; that holds because bytes move only when more is read,
        // after this pass.
        begin += consumed;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const std::string trimmed = TrimSpace(line);
        // Only the start of the trimmed line is compared, and the rest is not trimmed again: with
        // "key=", the line "  key= abc " gives " abc". The first matching line wins.
        if (trimmed.starts_with(searchString)) return {trimmed.substr(searchString.size()), {}};
    }
}

std::string ReplacePathSeparator(const std::string& path) {
    return ReplacePathSeparator(path, NativeStyle());
}

std::string GetTempDir() { return platform::TempDir(); }

}  // namespace velmor
