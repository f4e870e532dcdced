/*
 * Checks names before an upload by looking at strings alone, with no call to a server or the local
 * disk. One function goes through a path piece by byte and then by segment, the other through the
 * run's file list; both stop at the first fault and return an empty Error when they find none.
 */
#include "tools/common/remote_path.h"

#include <map>

namespace velmor {

Error CheckRemotePathPiece(std::string_view what, const std::string& value) {
    // unsigned char keeps UTF-8 bytes at 0x80 and up; as negative signed values they would fall
    // under 0x20 and be refused.
    for (unsigned char ch : value) {
        if (ch < 0x20 || ch == 0x7f)
            return Errorf("%s %q не годится для пути на сервере: в нём есть управляющий символ",
                          std::string(what), value);
    }
    size_t start = 0;
    for (;;) {
        const size_t slash = value.find('/', start);
        const std::string_view segment =
            std::string_view(value).substr(start, slash == std::string::npos ? slash : slash - start);
        if (segment == "." || segment == "..")
            return Errorf("%s %q не годится для пути на сервере: часть пути %q вывела бы файл из "
                          "его папки",
                          std::string(what), value, std::string(segment));
        // The last segment is checked before this return, so "x/.." is refused too.
        if (slash == std::string::npos) return {};
        start = slash + 1;
    }
}

Error CheckDistinctRemoteNames(const std::vector<RemoteFile>& files) {
    std::map<std::string, const std::string*> firstOf;  // remote name -> local file
    for (const RemoteFile& f : files) {
        // emplace keeps the first entry for a name; its pointer stays good because files outlives
        // the map.
        auto [at, added] = firstOf.emplace(f.remote, &f.local);
        // The same file listed twice is stored twice with the same bytes:
        // nothing is lost.
        if (!added && *at->second != f.local)
            return Errorf("Файлы %s и %s получают на сервере одно имя %s: второй заменил бы "
                          "первый. Укажите файлы с разными именами или из разных папок",
                          *at->second, f.local, f.remote);
    }
    return {};
}

}  // namespace velmor
