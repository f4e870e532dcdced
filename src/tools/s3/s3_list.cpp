/*
 * Writes what a bucket holds to the log: the objects under a prefix, then the multipart uploads
 * still open there with their age and number of stored parts. List fills in the secret, settles
 * the prefix through ListPrefix, builds the client and then runs listObjects, listUploads and, for
 * each open upload, countParts. These three page alike: ask, refuse a status outside 2xx, parse,
 * then follow the store's marker under guards against loops and endless lists. Objects are logged
 * page by page, so lines may already be out when a later page fails, while the uploads are
 * gathered in full first. The first error ends the run.
 */
#include "tools/s3/s3_list.h"

#include <chrono>
#include <ctime>
#include <functional>
#include <limits>
#include <set>
#include <vector>

#include "base/strings.h"
#include "http/http_client.h"
#include "logger/logger.h"
#include "tools/common/backup_sources.h"
#include "tools/common/host.h"
#include "tools/common/progress.h"
#include "tools/common/upload_backups.h"
#include "tools/s3/s3.h"
#include "tools/s3/s3_listing.h"

namespace velmor::s3 {

namespace {

const logger::Logger listLog(logPrefix);

bool is2xx(long status) { return status >= 200 && status <= 299; }

// A listing asked to stop ends with an error, even when its last answer was
// in already: a stop request never ends in exit status 0.
Error stopped() {
    // An empty Error counts as success, so List can return this result directly as its own
    // outcome.
    if (!platform::Interrupted()) return {};
    return Errorf("Вывод списка прерван по сигналу остановки").As(ErrorKind::Interrupted);
}

// ParseListObjects lets an entry through without its time, and a store may write one that
// UtcSeconds does not read. Such a text is shown as it came instead of failing the listing.
std::string when(const std::string& iso) {
    const std::optional<std::int64_t> t = UtcSeconds(iso);
    return t ? LocalTimeText(*t) : ShownText(iso);
}

// Every object under prefix, each once, page after page as the
// continuation tokens lead; each page is handed to take as it comes. A store
// lists its keys in ascending order of their bytes, each page going on
// after the last key of the one before: a page that goes back or repeats an
// object, or that adds none and says there is more, comes from a store that
// would keep us asking for ever (or show an object twice), and ends the
// listing with an error.
Error listObjects(Client& client, const std::string& bucket, const std::string& prefix,
                  const std::function<Error(const ObjectsPage&)>& take) {
    // Holds the continuation tokens received so far; a token that fails to insert is one the store
    // has sent before.
    std::set<std::string> tokens;
    // Both last and any outlive the page loop, so the order check also spans page borders: a first
    // page ending in "b" and a second beginning with "b" is refused. any is needed because last
    // has no meaning before the first object.
    std::string token, last;
    bool any = false;
    for (int pages = 1;; ++pages) {
        // The names in sorted order, as the query is signed.
        std::string query;
        // The first request has no token and so starts at the beginning. Tokens may hold
        // characters such as +, / and =, which have a meaning of their own in a query, hence the
        // escaping.
        if (!token.empty()) query += "continuation-token=" + http::EscapeComponent(token) + "&";
        query += "list-type=2";
        if (!prefix.empty()) query += "&prefix=" + http::EscapeComponent(prefix);
        Result<http::Response> r = client.Ask("список объектов", "GET", bucket, "", query);
        if (r.err) return r.err;
        if (!is2xx(r.value.status)) return client.Refused("GET", bucket, "", query, r.value);
        Result<ObjectsPage> page = ParseListObjects(r.value.body);
        if (page.err) return Errorf("GET %s: %w", client.URL(bucket, "", query), page.err);
        for (const ListedObject& o : page.value.objects) {
            // std::string compares its chars as unsigned bytes, which is the store's order too:
            // "Z" (0x5A) comes before "Б" (0xD0 0x91). The <= refuses a repeated key as well as a
            // step back.
            if (any && o.key <= last)
                return Errorf("GET %s: список объектов идёт не по порядку имён или повторяет "
                              "объект: %s после %s",
                              client.URL(bucket, "", query), ShownText(o.key), ShownText(last));
            last = o.key;
            any = true;
        }
        // The page is handed on only once all its keys have passed the order check, but before its
        // continuation is looked at. A page with a bad token is therefore still shown before the
        // error.
        if (Error err = take(page.value)) return err;
        if (!page.value.truncated) return {};
        if (page.value.objects.empty())
            return Errorf("GET %s: страница списка объектов пуста, хотя хранилище сообщает, что "
                          "список не кончился",
                          client.URL(bucket, "", query));
        // A store that sends us back to a page already read would be asked
        // round the same pages for ever.
        if (page.value.nextToken.empty() || !tokens.insert(page.value.nextToken).second)
            return Errorf("GET %s: список объектов оборван без продолжения или отсылает к уже "
                          "прочитанной странице",
                          client.URL(bucket, "", query));
        // pages already counts the page just read, so a list that ends exactly on page
        // kMaxObjectPages is accepted; only its call for one more is an error.
        if (pages >= kMaxObjectPages)
            return Errorf("GET %s: список объектов не кончился и за %d страниц",
                          client.URL(bucket, "", query), kMaxObjectPages);
        token = page.value.nextToken;
    }
}

// Gathers every page before returning, so an error on a late page gives no partial list. The
// position is a pair of markers because several uploads can be open for the same key, and the key
// alone would not tell where among them to go on.
Result<std::vector<OpenUpload>> listUploads(Client& client, const std::string& bucket,
                                            const std::string& prefix) {
    std::vector<OpenUpload> out;
    std::set<std::pair<std::string, std::string>> asked;
    std::string keyMarker, idMarker;
    for (int pages = 1;; ++pages) {
        // Records the position about to be asked, at first the pair of empty markers. From the
        // second page on the pair is already there, put in by the check below, and this changes
        // nothing.
        asked.emplace(keyMarker, idMarker);
        std::string query;
        // The optional parameters each end in & because uploads= follows in every case. They are
        // appended in the order of their names, as in listObjects.
        if (!keyMarker.empty()) query += "key-marker=" + http::EscapeComponent(keyMarker) + "&";
        if (!prefix.empty()) query += "prefix=" + http::EscapeComponent(prefix) + "&";
        if (!idMarker.empty()) query += "upload-id-marker=" + http::EscapeComponent(idMarker) + "&";
        query += "uploads=";
        Result<http::Response> r =
            client.Ask("список незавершённых загрузок", "GET", bucket, "", query);
        if (r.err) return {{}, r.err};
        if (!is2xx(r.value.status))
            return {{}, client.Refused("GET", bucket, "", query, r.value)};
        Result<UploadsPage> page = ParseListUploads(r.value.body);
        if (page.err) return {{}, Errorf("GET %s: %w", client.URL(bucket, "", query), page.err)};
        // The uploads can be moved out: the page belongs to this round, and only its flag and
        // markers are read afterwards.
        for (OpenUpload& u : page.value.uploads) out.push_back(std::move(u));
        if (!page.value.truncated) return {out, {}};
        const std::pair<std::string, std::string> next{page.value.nextKeyMarker,
                                                       page.value.nextUploadIdMarker};
        // An empty key marker would start the list from the beginning again. The same key with a
        // new id is progress: after (a, 1) the pair (a, 2) is accepted, while (a, 1) a second time
        // is not. An empty id beside a key is accepted too.
        if (next.first.empty() || !asked.insert(next).second)
            return {{}, Errorf("GET %s: список незавершённых загрузок оборван без продолжения "
                               "или отсылает к уже прочитанной странице",
                               client.URL(bucket, "", query))};
        if (pages >= kMaxListingPages)
            return {{}, Errorf("GET %s: список незавершённых загрузок не кончился и за %d страниц",
                               client.URL(bucket, "", query), kMaxListingPages)};
        keyMarker = next.first;
        idMarker = next.second;
    }
}

// Adds up the number of parts on each page and keeps nothing else of them. A result of 0 stands
// both for an upload without parts and for one that has gone since it was listed.
Result<std::int64_t> countParts(Client& client, const std::string& bucket, const OpenUpload& up) {
    std::int64_t count = 0, marker = 0;
    std::set<std::int64_t> asked;
    for (int pages = 1;; ++pages) {
        std::string query;
        // Part numbers begin at 1, so marker 0 means the start of the list and is left out of the
        // query.
        if (marker != 0) query += "part-number-marker=" + std::to_string(marker) + "&";
        query += "uploadId=" + http::EscapeComponent(up.uploadId);
        Result<http::Response> r =
            client.Ask("список частей загрузки", "GET", bucket, up.key, query);
        if (r.err) return {0, r.err};
        // Completed or aborted since it was listed: nothing stored any more.
        if (r.value.status == 404) return {0, {}};
        if (!is2xx(r.value.status))
            return {0, client.Refused("GET", bucket, up.key, query, r.value)};
        Result<PartsPage> page = ParseListParts(r.value.body);
        if (page.err) return {0, Errorf("GET %s: %w", client.URL(bucket, up.key, query), page.err)};
        count += static_cast<std::int64_t>(page.value.parts.size());
        if (!page.value.truncated) return {count, {}};
        // Part numbers end at kMaxParts: a list that goes on past them never ends.
        if (page.value.nextPartNumberMarker <= marker || !asked.insert(marker).second ||
            page.value.nextPartNumberMarker >= kMaxParts || pages >= kMaxListingPages)
            return {0, Errorf("GET %s: список частей загрузки оборван без продолжения",
                              client.URL(bucket, up.key, query))};
        // Here the new marker is above the old one and below kMaxParts, so each round asks further
        // on. After 0 and 1000, a second 1000 would have been refused; so is a truncated page
        // without a marker, which the parser leaves at 0.
        marker = page.value.nextPartNumberMarker;
    }
}

}  // namespace

// Shows the two largest units at most and cuts the rest off without rounding. For 190800 seconds
// there are 3180 minutes, 53 hours and 2 days, and 53 % 24 leaves 5, which gives "2 д 5 ч".
std::string AgeText(std::int64_t seconds) {
    // 59 seconds still end here, 60 give "1 мин". A negative age would end here as well.
    if (seconds < 60) return "меньше минуты";
    const std::int64_t minutes = seconds / 60, hours = minutes / 60, days = hours / 24;
    if (days > 0) return std::to_string(days) + " д " + std::to_string(hours % 24) + " ч";
    if (hours > 0) return std::to_string(hours) + " ч " + std::to_string(minutes % 60) + " мин";
    return std::to_string(minutes) + " мин";
}

namespace {

// The upload's folder settings, as s-3 list takes them: its own where they
// are set, else the upload's.
config::S3Upload listFolder(const config::S3& s3) {
    // Each setting is replaced on its own: with only List.DirName set, Id and DirPrefix still come
    // from the upload. An empty list setting means inherit, so it cannot blank out a value of the
    // upload's.
    config::S3Upload folder = s3.Upload;
    if (!s3.List.Id.empty()) folder.Id = s3.List.Id;
    if (!s3.List.DirPrefix.empty()) folder.DirPrefix = s3.List.DirPrefix;
    if (!s3.List.DirName.empty()) folder.DirName = s3.List.DirName;
    return folder;
}

// Ties each folder piece to its flag and to the settings it may come from. List uses this for its
// warnings and ListPrefix for its checks, so a new piece belongs here to be covered by both. The
// host is not among them, as it is no setting; ListPrefix adds it.
std::vector<PathPiece> listPieces(const config::S3Upload& folder) {
    return {{"--dir-prefix", folder.DirPrefix, "s3.list.dirPrefix / s3.upload.dirPrefix"},
            {"--id", folder.Id, "s3.list.id / s3.upload.id"},
            {"--dir-name", folder.DirName, "s3.list.dirName / s3.upload.dirName"}};
}

}  // namespace

// The first case that fits wins: a given prefix is taken as it is, without the piece checks, then
// All, then the folder built from the pieces. host is read only in the last case, so List leaves
// it empty in the other two.
Result<std::string> ListPrefix(const config::S3& s3, const std::string& host) {
    if (!s3.List.Prefix.empty()) return {s3.List.Prefix, {}};
    if (s3.List.All) return {"", {}};
    const config::S3Upload folder = listFolder(s3);
    std::vector<PathPiece> pieces = listPieces(folder);
    // The host name becomes a part of the path like the configured pieces and has to pass the same
    // check.
    pieces.push_back({"имя сервера", host});
    for (const PathPiece& piece : pieces)
        if (Error err = CheckRemotePathPiece(piece.flag, piece.value)) return {"", err};
    // S3 matches a prefix as plain text, so the closing slash of the folder matters: without it
    // ".../DB" would also bring up ".../DB_old/".
    return {ObjectName(folder, host, ""), {}};
}

std::string EmptyListing(const std::string& prefix) {
    // With no prefix the whole bucket has been listed already, so a hint at --all would lead
    // nowhere.
    if (prefix.empty()) return "Объектов нет: бакет пуст";
    return Sprintf("Объектов нет: под префиксом %q ничего нет; все объекты бакета покажет --all",
                   prefix);
}

Error List(Host& hostSeam, config::S3 conf, const config::SecretSource& secrets,
           TransportFactory transport) {
    // ListPrefix alone would let the prefix win without a word, so the conflict has to be caught
    // before it is called.
    if (!conf.List.Prefix.empty() && conf.List.All)
        return Errorf("Укажите либо --prefix, либо --all, но не оба сразу");
    // conf is moved from here on. The rest reads s3, which refers into checked and so stays valid
    // until List returns.
    Result<config::S3> checked = FillSecret(std::move(conf), secrets);
    if (checked.err) return checked.err;
    const config::S3& s3 = checked.value;

    std::string host;
    // Only the default prefix needs the host name, so a failure to get it does not stop a listing
    // with --prefix or --all.
    if (s3.List.Prefix.empty() && !s3.List.All) {
        const Result<std::string> hostName = hostSeam.HostName();
        if (hostName.err) return hostName.err;
        host = hostName.value;
        listLog.Info("Имя сервера: " + host);
        // An empty piece only earns a line in the log at this point; refusing a piece is left to
        // ListPrefix below.
        for (const PathPiece& piece : listPieces(listFolder(s3)))
            if (const std::string warning = EmptyPieceWarning(piece); !warning.empty())
                listLog.Info(warning);
    }
    Result<std::string> prefix = ListPrefix(s3, host);
    if (prefix.err) return prefix.err;

    Result<std::unique_ptr<Client>> made =
        Client::New(s3.Url, {s3.AccessId, s3.SecretKey}, std::move(transport));
    if (made.err) return made.err;
    // made keeps the ownership; the reference is valid for as long as made is, which is to the end
    // of List.
    Client& client = *made.value;
    client.region = s3.Region;
    client.info = [](const std::string& line) { listLog.Info(line); };
    // It needs a name: an unnamed object would be destroyed at the end of this very line, whereas
    // this one lasts through both listings until List returns.
    platform::InterruptScope interruptible;

    // Serves the log lines only; the requests take the bucket and the prefix separately.
    const std::string link = "https://" + s3.Url + "/" + s3.Bucket;
    listLog.Info(prefix.value.empty() ? Sprintf("Объекты бакета %s:", link)
                                      : Sprintf("Объекты %s/%s:", link, prefix.value));
    std::int64_t count = 0, total = 0;
    // The callback runs inside listObjects, once per page, so holding count and total by reference
    // is sound. An error it returns stops the paging and comes back through err.
    Error err = listObjects(client, s3.Bucket, prefix.value, [&](const ObjectsPage& page) {
        for (const ListedObject& o : page.objects) {
            // Sizes that no store holds together would carry the sum over.
            if (o.size > std::numeric_limits<std::int64_t>::max() - total)
                return Errorf("размеры объектов в списке вместе больше %d байт: хранилище "
                              "называет размеры, каких не бывает (объект %s, %d байт)",
                              std::numeric_limits<std::int64_t>::max(), ShownText(o.key),
                              o.size);
            listLog.Info(Sprintf("%s  %s  %s", ShownText(o.key), progress::IECSize(o.size),
                                 when(o.lastModified)));
            ++count;
            total += o.size;
        }
        return Error();
    });
    if (err) return Errorf("Не удалось получить список объектов бакета %q: %w", s3.Bucket, err);
    // Reached only after the last page was read, so the count and the total are those of the
    // complete list.
    listLog.Info(count == 0 ? EmptyListing(prefix.value)
                            : Sprintf("Объектов: %d, общий размер: %s (%d байт)", count,
                                      progress::IECSize(total), total));

    Result<std::vector<OpenUpload>> uploads = listUploads(client, s3.Bucket, prefix.value);
    if (uploads.err)
        return Errorf("Не удалось получить список незавершённых загрузок бакета %q: %w",
                      s3.Bucket, uploads.err);
    if (uploads.value.empty()) return stopped();
    listLog.Info(Sprintf("Незавершённые загрузки: %d", uploads.value.size()));
    // Taken once, before the loop, so that all ages refer to the same moment however long the
    // requests for the parts take.
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    for (const OpenUpload& up : uploads.value) {
        // Costs at least one request per upload. An upload that has gone meanwhile still gets its
        // line, with 0 parts.
        Result<std::int64_t> parts = countParts(client, s3.Bucket, up);
        if (parts.err)
            return Errorf("Не удалось получить список частей незавершённой загрузки %s: %w",
                          ShownText(up.key), parts.err);
        const std::optional<std::int64_t> began = UtcSeconds(up.initiated);
        // A local clock behind the store's makes the difference negative: -30 becomes 0 and reads
        // "меньше минуты". A start time that cannot be read is shown as the store wrote it,
        // without an age.
        const std::string age =
            began ? Sprintf("начата %s (%s назад)", LocalTimeText(*began),
                            AgeText(std::max<std::int64_t>(0, now - *began)))
                  : Sprintf("начата %s", ShownText(up.initiated));
        listLog.Info(Sprintf("%s  не завершена: %s, сохранено частей: %d", ShownText(up.key),
                             age, parts.value));
    }
    return stopped();
}

}  // namespace velmor::s3
