/*
 * Turns a comma list of files and one of folders into an ordered upload plan, and words the errors
 * that end a run. CollectBackups resolves each folder to its newest file, adds it after the named
 * files, gives every file a remote name and runs the name checks before it hands out a plan. It
 * does not call CheckHasSource itself, so blank lists give an empty plan and no error there.
 * Folders without files travel in the plan, and NothingFound needs them together with the number
 * of files sent. No state is kept between calls.
 */
#include "tools/common/backup_sources.h"

#include <cstdint>
#include <map>

#include "base/path_rules.h"
#include "base/platform.h"
#include "base/strings.h"
#include "tools/common/files_and_folders.h"
#include "tools/common/host.h"

namespace velmor {

namespace {

// The name of the folder that directly holds the file: the last element of
// the path's parent ("." for a bare file name, the separator for a root).
std::string holderName(const std::string& path) {
    const PathStyle style = NativeStyle();
    // The cut stops just after the last separator, which stays in the text: "bk/y.bak" becomes
    // "bk/" and gives "bk", while "/y.bak" becomes "/", so that a root still has something to name
    // it.
    size_t end = path.size();
    while (end > 0 && !IsPathSeparator(path[end - 1], style)) --end;
    if (end == 0) return ".";
    return PathBase(std::string_view(path).substr(0, end), style);
}

}  // namespace

std::vector<std::string> SplitList(const std::string& list) { return Split(list, ','); }

bool IsBlank(std::string_view text) { return TrimSpace(text).empty(); }

std::string RemoteFileName(const std::string& local, const BackupSources& sources) {
    std::string suffix = sources.postfix.empty() ? "" : "_" + sources.postfix;
    suffix += PathExtension(local, NativeStyle());
    std::string name;
    if (!IsBlank(sources.files)) name = FileNameWithoutExt(local) + suffix;
    // Which rule applies depends on the lists, not on where the file came from. With a folder list
    // set, a named file bk/y.bak also becomes bk_latest.bak, so two different named files of one
    // folder with the same extension then clash.
    if (!IsBlank(sources.folders)) name = holderName(local) + suffix;
    return name;
}

Error CheckHasSource(const BackupSources& sources) {
    for (const std::string* list : {&sources.files, &sources.folders})
        for (const std::string& item : SplitList(*list))
            if (!IsBlank(item)) return {};
    return Errorf("Нечего загружать: не указано ни одного файла (%s) и ни одной папки (%s). "
                  "Если они заданы в файле настроек, проверьте написание ключей: регистр букв "
                  "в них важен",
                  sources.filesSetting, sources.foldersSetting);
}

Result<BackupPlan> CollectBackups(const BackupSources& sources, const logger::Logger& log) {
    BackupPlan plan;
    std::vector<std::string> items = SplitList(sources.files);
    for (const std::string& item : SplitList(sources.folders)) {
        if (IsBlank(item)) continue;
        const std::string folder = ReplacePathSeparator(item);
        log.Info("Будем искать самый актуальный файл в папке: " + folder);
        Result<std::string> latest = GetLatestFile(folder);
        if (latest.err) return {{}, Errorf("Ошибка в получении актуального файла: %w", latest.err)};
        // Empty without an error means that the walk went through and found no file to offer.
        // Skipping here keeps a blank path out of items.
        if (latest.value.empty()) {
            log.Info("В папке " + folder + " нет ни одного файла: из неё загружать нечего");
            plan.emptyFolders.push_back(folder);
            continue;
        }
        log.Info("Самый актуальный файл: " + latest.value);
        items.push_back(latest.value);
    }
    for (const std::string& item : items) {
        if (IsBlank(item)) continue;
        const std::string local = ReplacePathSeparator(item);
        plan.files.push_back({local, RemoteFileName(local, sources)});
        // The piece is checked after it joins the plan, but an error returns an empty plan, so no
        // half-built list gets out.
        if (Error err = CheckRemotePathPiece("имя файла на сервере", plan.files.back().remote))
            return {{}, err};
    }
    if (Error err = CheckDistinctRemoteNames(plan.files)) return {{}, err};
    return {plan, {}};
}

Error NothingFound(const std::vector<std::string>& emptyFolders, std::size_t sent) {
    if (emptyFolders.empty()) return {};
    std::string names;
    // The separator goes before each name except the first, when names is still empty: "D:\A,
    // E:\B".
    for (const std::string& folder : emptyFolders) names += (names.empty() ? "" : ", ") + folder;
    const bool one = emptyFolders.size() == 1;
    const std::string where = one ? "в папке " + names : "в папках " + names;
    if (sent == 0) return Errorf("Нечего загружать: %s нет ни одного файла", where);
    return Errorf("Загружено файлов: %d, но %s нет ни одного файла: из %s ничего не загружено",
                  static_cast<std::int64_t>(sent), where, one ? "неё" : "них");
}

Error CheckRemotePathPiece(std::string_view what, const std::string& value) {
    // The byte must be unsigned: where char is signed, the bytes of Cyrillic UTF-8 text would be
    // negative, fall below 0x20 and be refused as control characters.
    for (unsigned char ch : value) {
        if (ch < 0x20 || ch == 0x7f)
            return Errorf("%s %q не годится для пути на сервере: в нём есть управляющий символ",
                          std::string(what), value);
    }
    size_t start = 0;
    for (;;) {
        const size_t slash = value.find('/', start);
        // Without a further slash the length is npos, which takes the rest of the value. After a
        // trailing slash start equals the size, which substr allows, and the segment is empty.
        const std::string_view segment =
            std::string_view(value).substr(start, slash == std::string::npos ? slash : slash - start);
        if (segment == "." || segment == "..")
            return Errorf("%s %q не годится для пути на сервере: часть пути %q вывела бы файл из "
                          "его папки",
                          std::string(what), value, std::string(segment));
        // The loop ends only after the last segment has been compared, so "x/.." is refused too.
        if (slash == std::string::npos) return {};
        start = slash + 1;
    }
}

Error CheckDistinctRemoteNames(const std::vector<RemoteFile>& files) {
    // The pointers refer to strings inside files, which outlives the map.
    std::map<std::string, const std::string*> firstOf;  // remote name -> local file
    for (const RemoteFile& f : files) {
        // emplace leaves an existing entry alone, so at->second is the first file that took the
        // name, and the error can name both.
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
