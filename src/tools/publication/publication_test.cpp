/*
 * Checks the publication module at three levels: the pure text functions by tables of input and
 * expected output, the server detection through a canned HTTP transport, and whole publish and
 * remove runs against a fake host. The whole runs build a small server in a temporary work folder,
 * let WindowsPub read the real files there, and then compare the programs it started, its error
 * text and the lines of logs/output.log. Because the working directory and the log files belong to
 * the process, the fixtures switch them in SetUp and put the directory back in TearDown. Tests
 * that share this state cannot run side by side in one process.
 */
#include "tools/publication/publication.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <memory>
#include <regex>
#include <sstream>
#include <functional>

#include "base/paths.h"
#include "base/run.h"
#include "http/http_client.h"
#include "logger/logger.h"
#include "tools/common/fake_host.h"

namespace velmor::publication {
namespace {

using Args = std::vector<std::string>;

// Walks the full grid of two modes, four kinds and template present or not, sixteen rows in all.
// The order of the arguments is compared too, so moving a switch in the list fails here even if
// the set of switches is unchanged.
TEST(GetArgs, EveryModeKindAndTemplate) {
    const std::string dir = "C:\\Apache24\\htdocs\\buh";
    const std::string con = "Srvr=\"localhost:1541\";Ref=\"buh\";";
    const std::string conf = "C:\\Apache24\\conf\\httpd.conf";
    const std::string vrd = "./config/templates/default.vrd";
    // confpath is empty for iis, and templ is the answer to whether the template file exists; the
    // test itself touches no file.
    struct Case {
        bool del;
        std::string kind, confpath;
        bool templ;
        Args want;
    };
    const Case cases[] = {
        // Publication: the template only when it exists, -confpath except on IIS.
        {false, "apache24", conf, true,
         {"-publish", "-apache24", "-wsdir", "buh", "-dir", dir, "-connstr", con, "-descriptor",
          vrd, "-confpath", conf}},
        {false, "apache24", conf, false,
         {"-publish", "-apache24", "-wsdir", "buh", "-dir", dir, "-connstr", con, "-confpath",
          conf}},
        {false, "apache22", conf, true,
         {"-publish", "-apache22", "-wsdir", "buh", "-dir", dir, "-connstr", con, "-descriptor",
          vrd, "-confpath", conf}},
        {false, "apache22", conf, false,
         {"-publish", "-apache22", "-wsdir", "buh", "-dir", dir, "-connstr", con, "-confpath",
          conf}},
        {false, "apache2", conf, true,
         {"-publish", "-apache2", "-wsdir", "buh", "-dir", dir, "-connstr", con, "-descriptor",
          vrd, "-confpath", conf}},
        {false, "apache2", conf, false,
         {"-publish", "-apache2", "-wsdir", "buh", "-dir", dir, "-connstr", con, "-confpath",
          conf}},
        {false, "iis", "", true,
         {"-publish", "-iis", "-wsdir", "buh", "-dir", dir, "-connstr", con, "-descriptor", vrd}},
        {false, "iis", "", false, {"-publish", "-iis", "-wsdir", "buh", "-dir", dir, "-connstr", con}},
        // Removal: the same list for every kind, the template never consulted;
        // on IIS "-confpath" is followed by an empty argument.
        {true, "apache24", conf, true,
         {"-delete", "-apache24", "-wsdir", "buh", "-dir", dir, "-confpath", conf}},
        {true, "apache24", conf, false,
         {"-delete", "-apache24", "-wsdir", "buh", "-dir", dir, "-confpath", conf}},
        {true, "apache22", conf, true,
         {"-delete", "-apache22", "-wsdir", "buh", "-dir", dir, "-confpath", conf}},
        {true, "apache22", conf, false,
         {"-delete", "-apache22", "-wsdir", "buh", "-dir", dir, "-confpath", conf}},
        {true, "apache2", conf, true,
         {"-delete", "-apache2", "-wsdir", "buh", "-dir", dir, "-confpath", conf}},
        {true, "apache2", conf, false,
         {"-delete", "-apache2", "-wsdir", "buh", "-dir", dir, "-confpath", conf}},
        {true, "iis", "", true, {"-delete", "-iis", "-wsdir", "buh", "-dir", dir, "-confpath", ""}},
        {true, "iis", "", false, {"-delete", "-iis", "-wsdir", "buh", "-dir", dir, "-confpath", ""}},
    };
    for (const Case& c : cases) {
        // Only these inputs vary; base name, folder, connection string and template path are the
        // same in each row. The streamed text names the failing row by mode, kind and template, as
        // the expected lists alone look much alike.
        EXPECT_EQ(WebinstArgs(c.del, c.kind, "buh", dir, con, c.confpath, vrd, c.templ), c.want)
            << (c.del ? "delete " : "publish ") << c.kind << (c.templ ? " template" : "");
    }
}

// The rows cover each cut that the function makes and their combination. The one with admin:pw
// needs the user part removed before the port, or the first colon would end the host at "admin".
// The IPv6 rows need the bracket handled before the port, or the host would end inside the
// address. The last row shows that an upper case scheme is recognised and that the host keeps its
// letter case.
TEST(HostText, TheHostNameOfTheUrl) {
    const struct {
        const char* url;
        const char* host;
    } cases[] = {
        {"", "localhost"},
        {"http://localhost", "localhost"},
        {"https://srv1c", "srv1c"},
        {"srv1c", "srv1c"},
        {"http://localhost/", "localhost"},
        // A port or a path of the web server is no part of the 1C server's address.
        {"http://srv1c:8080", "srv1c"},
        {"https://srv1c/base/path?x=1#top", "srv1c"},
        {"srv1c:8080/buh", "srv1c"},
        {"http://admin:pw@srv1c:80/", "srv1c"},
        {"http://[fe80::1]:8080/x", "[fe80::1]"},
        {"http://[::1]", "[::1]"},
        {"HTTP://Srv1C.example.ru", "Srv1C.example.ru"},
    };
    for (const auto& c : cases) EXPECT_EQ(HostText(c.url), c.host) << c.url;
}

TEST(ConnectionString, HostPortAndBaseInQuotes) {
    EXPECT_EQ(ConnectionString(HostText("http://localhost"), "1541", "buh"),
              "Srvr=\"localhost:1541\";Ref=\"buh\";");
    EXPECT_EQ(ConnectionString(HostText("http://srv1c:8080"), "1641", "Бухгалтерия"),
              "Srvr=\"srv1c:1641\";Ref=\"Бухгалтерия\";");
}

// The style is passed in explicitly, so Windows paths can be checked on a Posix machine and the
// other way round.
TEST(WindowsPlaces, FormedPaths) {
    const PathStyle w = PathStyle::Windows;
    EXPECT_EQ(WebinstPath("C:\\Program Files\\1cv8\\8.3.22.1709\\bin", w),
              "C:\\Program Files\\1cv8\\8.3.22.1709\\bin\\webinst.exe");
    // Blanks and carriage returns around the path do not count.
    EXPECT_EQ(ApacheFolder("C:\\Apache24\\bin\\httpd.exe   \r", w), "C:\\Apache24");
    // Forward slashes are accepted as input, but the result has backslashes, because the path is
    // cleaned in the Windows style before it is cut.
    EXPECT_EQ(ApacheFolder("C:/Program Files/Apache Group/Apache2/bin/httpd.exe", w),
              "C:\\Program Files\\Apache Group\\Apache2");
    // The first step gives C:\bin and the second reaches the root, which must keep its separator:
    // "C:" alone would mean the current folder on that drive.
    EXPECT_EQ(ApacheFolder("C:\\bin\\httpd.exe", w), "C:\\");
    EXPECT_EQ(ApacheConfigPath("C:\\Apache24", w), "C:\\Apache24\\conf\\httpd.conf");
    EXPECT_EQ(RealHost().IISConfigPath(),
              "C:\\Windows\\System32\\inetsrv\\config\\applicationHost.config");

    // A bare name has no separator to cut at, so the result is the current folder and not an empty
    // text.
    EXPECT_EQ(ParentFolder("httpd.exe", w), ".");
    EXPECT_EQ(ParentFolder("/usr/sbin/httpd", PathStyle::Posix), "/usr/sbin");
    EXPECT_EQ(ApacheFolder("/opt/Apache24/bin/httpd.exe", PathStyle::Posix), "/opt/Apache24");
}

// These two functions only edit text, so the folders named here need not exist.
TEST(PublicDirs, FromTheWebServersConfiguration) {
    const PathStyle w = PathStyle::Windows;
    // Both texts come with their quotes. The variable is replaced first, which leaves quotes in
    // the middle of the path, then all quotes go, then the slashes turn: c:/Apache24/htdocs
    // becomes c:\Apache24\htdocs, and \buh is added.
    EXPECT_EQ(ApachePublicDir("\"${SRVROOT}/htdocs\"", "\"c:/Apache24\"", "buh", w),
              "c:\\Apache24\\htdocs\\buh");
    // With no variable in the text an empty srvroot has no effect, and the blank in the folder
    // name survives the removal of the quotes.
    EXPECT_EQ(ApachePublicDir("\"C:/Program Files/Apache2.2/htdocs\"", "", "buh", w),
              "C:\\Program Files\\Apache2.2\\htdocs\\buh");
    // Each occurrence is replaced, not just the first: x/x after the quotes are gone, then x\x,
    // then x\x\b.
    EXPECT_EQ(ApachePublicDir("\"${SRVROOT}/${SRVROOT}\"", "\"x\"", "b", w), "x\\x\\b");
    EXPECT_EQ(IISPublicDir("%SystemDrive%\\inetpub\\wwwroot\" />", "buh", w),
              "C:\\inetpub\\wwwroot\\buh");
    // A path on another drive has no %SystemDrive% to replace; only the end of the element is cut
    // off.
    EXPECT_EQ(IISPublicDir("D:\\sites\" />", "buh", w), "D:\\sites\\buh");
}

// A directive that httpd reads must be found whatever its letter
// case, the blanks after its name, its quotes and the lines before it; a
// directive that httpd would not read is not found.
TEST(ServerConfig, ApacheDirectivesAsHttpdReadsThem) {
    using Found = std::optional<Args>;
    // The line has 70002 characters, more than 64 KiB (65536), so a reader with a line buffer of
    // that size would stop or split here and miss the directive after it. The leading # makes it a
    // comment for httpd.
    const std::string longLine = "# " + std::string(70000, 'x');
    struct Case {
        const char* name;
        std::string conf;
        const char* directive;
        const char* firstArg;
        Found want;
    };
    // An empty firstArg means that any first argument will do; the Define rows set it, and then
    // SRVROOT must match in exact letter case although the directive's name need not. In the row
    // with the byte order mark the literal is split in two on purpose: D is a hexadecimal digit,
    // so written as one literal it would be read as part of the \xBF escape.
    const Case cases[] = {
        {"as Apache for Windows writes it", "Listen 80\n   DocumentRoot \"${SRVROOT}/htdocs\"\n",
         "DocumentRoot", "", Args{"${SRVROOT}/htdocs"}},
        {"in lower case", "documentroot \"c:/sites\"\n", "DocumentRoot", "", Args{"c:/sites"}},
        {"in upper case", "DOCUMENTROOT c:/sites\n", "DocumentRoot", "", Args{"c:/sites"}},
        {"a tab after the name", "DocumentRoot\t\"c:/sites\"\n", "DocumentRoot", "",
         Args{"c:/sites"}},
        {"tabs and blanks around", "\t DocumentRoot \t  c:/sites \t\r\n", "DocumentRoot", "",
         Args{"c:/sites"}},
        {"unquoted", "DocumentRoot c:/Apache24/htdocs\n", "DocumentRoot", "",
         Args{"c:/Apache24/htdocs"}},
        {"single quotes and a blank inside", "DocumentRoot 'c:/my sites/htdocs'", "DocumentRoot",
         "", Args{"c:/my sites/htdocs"}},
        {"double quotes and a blank inside", "DocumentRoot \"c:/my sites/htdocs\"",
         "DocumentRoot", "", Args{"c:/my sites/htdocs"}},
        {"an escaped quote inside", "DocumentRoot \"c:/a\\\"b\"", "DocumentRoot", "",
         Args{"c:/a\"b"}},
        {"after a line over 64 KiB", longLine + "\nDocumentRoot \"c:/sites\"\n", "DocumentRoot",
         "", Args{"c:/sites"}},
        {"on a line over 64 KiB", "DocumentRoot \"c:/" + std::string(70000, 'd') + "\"\n",
         "DocumentRoot", "", Args{"c:/" + std::string(70000, 'd')}},
        {"a comment first", "# DocumentRoot \"c:/old\"\n#DocumentRoot c:/older\nDocumentRoot c:/new",
         "DocumentRoot", "", Args{"c:/new"}},
        {"continued on the next line", "DocumentRoot \\\n    \"c:/sites\"\n", "DocumentRoot", "",
         Args{"c:/sites"}},
        {"after a byte order mark", "\xEF\xBB\xBF" "DocumentRoot c:/sites\n", "DocumentRoot", "",
         Args{"c:/sites"}},
        {"the first of two", "DocumentRoot c:/one\nDocumentRoot c:/two\n", "DocumentRoot", "",
         Args{"c:/one"}},
        {"none", "ServerRoot \"c:/Apache24\"\nListen 80\n", "DocumentRoot", "", std::nullopt},
        {"only commented out", "#DocumentRoot c:/old\n", "DocumentRoot", "", std::nullopt},
        {"a longer name is another directive", "DocumentRootX c:/x\n<Directory \"c:/htdocs\">\n",
         "DocumentRoot", "", std::nullopt},
        {"the name inside a value", "Alias /x \"DocumentRoot c:/x\"\n", "DocumentRoot", "",
         std::nullopt},
        {"an empty file", "", "DocumentRoot", "", std::nullopt},
        {"Define as Apache for Windows writes it", "Define SRVROOT \"c:/Apache24\"\n", "Define",
         "SRVROOT", Args{"SRVROOT", "c:/Apache24"}},
        {"Define in lower case with tabs", "define\tSRVROOT\t'c:/Apache 24'\n", "Define",
         "SRVROOT", Args{"SRVROOT", "c:/Apache 24"}},
        {"another Define first", "Define OTHER c:/x\nDefine SRVROOT c:/Apache24\n", "Define",
         "SRVROOT", Args{"SRVROOT", "c:/Apache24"}},
        {"Define after a line over 64 KiB", longLine + "\nDefine SRVROOT c:/Apache24\n", "Define",
         "SRVROOT", Args{"SRVROOT", "c:/Apache24"}},
        {"a variable's name keeps its case", "Define srvroot c:/Apache24\n", "Define", "SRVROOT",
         std::nullopt},
    };
    for (const Case& c : cases) {
        // The result is a fresh object for each row, and args holds the arguments without the
        // directive's own name: for Define SRVROOT c:/Apache24 it is SRVROOT and c:/Apache24.
        const std::optional<ApacheDirective> got =
            FindApacheDirective(c.conf, c.directive, c.firstArg);
        // The name is streamed instead of the text, since some rows hold more than 70000
        // characters.
        EXPECT_EQ(got ? Found(got->args) : std::nullopt, c.want) << c.name;
    }
    // The arguments as written, for the log.
    const std::optional<ApacheDirective> define =
        FindApacheDirective("Define  SRVROOT   \"c:/Apache24\"  \n", "Define", "SRVROOT");
    // The assertion stops the test when nothing was found, because the next line reads through the
    // optional.
    ASSERT_TRUE(define);
    // The blanks between and after the words are gone, but the quotes stay. In args the same
    // second argument would have none.
    EXPECT_EQ(define->written, (Args{"SRVROOT", "\"c:/Apache24\""}));
}

// The physical path is the attribute's value up to its closing
// quote, never the rest of the line.
TEST(ServerConfig, IISRootVirtualDirectory) {
    // The long line is an XML comment, so the row using it checks two things at once: that its
    // length does no harm and that its content is skipped.
    const std::string longLine = "<!-- " + std::string(70000, 'x') + " -->";
    struct Case {
        const char* name;
        std::string conf;
        std::optional<std::string> want;
    };
    // Several rows guard against a plain text search. virtualDirectoryDefaults begins with the
    // wanted element's name but is another element, /app begins with the wanted path but is not
    // the root, and the commented-out element looks right but does not count. The row with
    // userName after the path fails if the value is taken up to the end of the line instead of the
    // closing quote. A value that is never closed gives nothing instead of the text read so far.
    const Case cases[] = {
        {"as IIS writes it",
         "<application path=\"/\">\n"
         "    <virtualDirectory path=\"/\" physicalPath=\"%SystemDrive%\\inetpub\\wwwroot\" />\n",
         "%SystemDrive%\\inetpub\\wwwroot"},
        {"more attributes after it",
         "<virtualDirectory path=\"/\" physicalPath=\"C:\\inetpub\\wwwroot\" userName=\"svc1c\" "
         "password=\"[enc:x]\" />",
         "C:\\inetpub\\wwwroot"},
        {"closed with > only", "<virtualDirectory path=\"/\" physicalPath=\"D:\\sites\">",
         "D:\\sites"},
        {"attributes in another order",
         "<virtualDirectory physicalPath=\"D:\\sites\" path=\"/\" />", "D:\\sites"},
        {"single quotes and blanks around =",
         "<virtualDirectory path = '/' physicalPath = 'D:\\my sites' />", "D:\\my sites"},
        {"over several lines",
         "<virtualDirectory\r\n    path=\"/\"\r\n    physicalPath=\"D:\\sites\"\r\n/>",
         "D:\\sites"},
        {"an entity in the value",
         "<virtualDirectory path=\"/\" physicalPath=\"D:\\R&amp;D &quot;web&quot;\" />",
         "D:\\R&D \"web\""},
        {"after a line over 64 KiB",
         longLine + "\n<virtualDirectory path=\"/\" physicalPath=\"D:\\sites\" />", "D:\\sites"},
        {"defaults and another path first",
         "<virtualDirectoryDefaults path=\"/\" physicalPath=\"D:\\defaults\" />\n"
         "<virtualDirectory path=\"/app\" physicalPath=\"D:\\app\" />\n"
         "<virtualDirectory path=\"/\" physicalPath=\"D:\\root\" />",
         "D:\\root"},
        {"a commented-out one first",
         "<!-- <virtualDirectory path=\"/\" physicalPath=\"D:\\old\" /> -->\n"
         "<virtualDirectory path=\"/\" physicalPath=\"D:\\new\" />",
         "D:\\new"},
        {"none", "<sites>\n<site name=\"Default Web Site\" id=\"1\" />\n</sites>\n", std::nullopt},
        {"without a physical path", "<virtualDirectory path=\"/\" />", std::nullopt},
        {"a value without its closing quote", "<virtualDirectory path=\"/\" physicalPath=\"D:\\x",
         std::nullopt},
        {"an empty file", "", std::nullopt},
    };
    // Both sides are optionals, so a missing path and an empty one would not compare equal.
    for (const Case& c : cases) EXPECT_EQ(IISRootPhysicalPath(c.conf), c.want) << c.name;
}

// The rows without a known marker matter as much as the others: the header comes back unchanged,
// and that text later appears in the user's message about an unsupported server. A bare "Apache"
// is such a row, because the markers need the version to tell the three Apache kinds apart. An
// empty header stays empty.
TEST(KindFromServerHeader, FirstMarkerDecides) {
    const struct {
        const char* header;
        const char* kind;
    } cases[] = {
        {"Apache/2.4.58 (Win64)", "apache24"},
        {"Apache/2.4.62 (Debian)", "apache24"},
        {"Apache/2.2.34 (Win32) mod_ssl/2.2.34", "apache22"},
        {"Apache/2.0.65 (Win32)", "apache2"},
        {"Microsoft-IIS/10.0", "iis"},
        {"Microsoft-IIS/8.5 Apache/2.2", "apache22"},  // the table's order, not the text's
        {"nginx/1.24.0", "nginx/1.24.0"},
        {"Apache", "Apache"},
        {"apache/2.4.58", "apache/2.4.58"},  // case counts
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(KindFromServerHeader(c.header), c.kind) << c.header;
}

// Runs in a temporary working folder with its own ./logs.
class PublicationInWorkFolder : public testing::Test {
protected:
    // The order matters: the old folder is remembered before it is left, and the log files are
    // opened only after the switch, since their path is relative and would otherwise land in the
    // folder the tests were started from.
    void SetUp() override {
        old_ = std::filesystem::current_path();
        // The test's own name is part of the folder, so tests with different names do not share
        // files.
        dir_ = std::filesystem::temp_directory_path() /
               ("velmor-pub-" +
                std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
        // An earlier run that was broken off may have left its folder behind; old logs or
        // configuration files there would change the result.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        std::filesystem::current_path(dir_);
        logger::InitLogFiles();
    }
    void TearDown() override {
        // The process has to leave the folder before it is deleted, because Windows does not
        // remove a folder that is some process's current one.
        std::filesystem::current_path(old_);
        std::filesystem::remove_all(dir_);
    }
    // Reads the log as raw bytes, so the Russian text is compared in the encoding in which it was
    // written. The path is relative and holds only while the fixture's work folder is the current
    // one.
    static std::string outputLog() {
        std::ifstream in("logs/output.log", std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // old_ is where TearDown returns to, and dir_ is what it deletes.
    std::filesystem::path old_, dir_;
};

// Answers every request with one status and headers, or fails.
class FixedTransport : public http::Transport {
public:
    // The transport keeps a reference to seen, so that the test can read the requests after
    // handing the transport over to a client that then owns it. The list must therefore outlive
    // the client, which is why the tests declare it first.
    FixedTransport(long status, std::vector<http::Header> headers, Error err, Args& seen)
        : status_(status), headers_(std::move(headers)), err_(std::move(err)), seen_(seen) {}
    Result<http::Response> Send(const http::Request& r) override {
        // Method, address, redirect limit and body size go into one line, so a single comparison
        // checks the whole request. It is recorded before a failure is returned, so failed
        // requests are seen as well.
        seen_.push_back(r.method + " " + r.url + " redirects=" + std::to_string(r.maxRedirects) +
                        " body=" + std::to_string(r.body.size()));
        // A set error wins over the status and headers, which are then not used.
        if (err_) return {{}, err_};
        http::Response resp;
        resp.status = status_;
        resp.headers = headers_;
        return {resp, {}};
    }

private:
    long status_;
    std::vector<http::Header> headers_;
    Error err_;
    Args& seen_;
};

// Runs the detection from request to result, including the message texts, since these reach the
// user as they are.
TEST_F(PublicationInWorkFolder, CheckWebServerAnswers) {
    const std::string url = "http://localhost";
    struct Case {
        long status;
        std::vector<http::Header> headers;
        Error fail;
        std::string kind, err;
    };
    // The statuses 403 and 500 show that a refused or failed page still identifies its server. The
    // second row has the header's name in lower case, the third has two Server headers, of which
    // the first decides. The fourth has an answer without the header, the last no answer at all;
    // these two lead to different messages.
    const Case cases[] = {
        {200, {{"Server", "Apache/2.4.58 (Win64)"}}, {}, "apache24", ""},
        {403, {{"server", "Microsoft-IIS/10.0"}}, {}, "iis", ""},
        {500, {{"Server", "nginx/1.24.0"}, {"Server", "Apache/2.4"}}, {}, "nginx/1.24.0", ""},
        {200, {{"Date", "x"}}, {}, "",
         "Не удалось определить веб-сервер по адресу http://localhost: в ответе нет заголовка "
         "Server. Укажите его параметром --webserver"},
        {0, {}, Error::New("HEAD http://localhost: Couldn't connect to server"), "",
         "Возможно не найден или не запущен вэб сервер по адресу http://localhost Ошибка: HEAD "
         "http://localhost: Couldn't connect to server"},
    };
    for (const Case& c : cases) {
        Args seen;
        http::Client client(std::make_unique<FixedTransport>(c.status, c.headers, c.fail, seen));
        Result<std::string> kind = CheckWebServer(url, client, logger::Logger{logPrefix});
        EXPECT_EQ(kind.value, c.kind);
        EXPECT_EQ(kind.err.text(), c.err);
        // Exactly one request went out: a HEAD without a body, with the limit of ten redirects
        // handed on to the transport.
        EXPECT_EQ(seen, Args{"HEAD http://localhost redirects=10 body=0"});
    }
}

TEST_F(PublicationInWorkFolder, UnsupportedKindFailsBeforeAnythingRuns) {
    // Both a configured and a detected kind: the error comes before the
    // platform lookup, which would end the run here (no rmngr.exe runs).
    for (const char* given : {"nginx", ""}) {
        config::Publication conf;
        conf.Db = "buh";
        conf.HostURL = "http://localhost";
        conf.Webserver = given;
        Args seen;
        // The answer is used only in the round with an empty Webserver. "Apache" without a version
        // matches no marker, so the detected kind is the header itself, which is as unsupported as
        // nginx.
        http::Client client(std::make_unique<FixedTransport>(
            200, std::vector<http::Header>{{"Server", "Apache"}}, Error(), seen));
        // This host has no processes, so an attempt to find the platform would end in another
        // error than the one expected below.
        FakeHost host;
        Error err = WindowsPub(host, conf, client);
        // The message must name the kind that was in effect: the configured one in the first
        // round, the detected one in the second.
        const std::string kind = *given ? given : "Apache";
        EXPECT_EQ(err.text(), "Веб-сервер \"" + kind +
                                  "\" не поддерживается: публикация возможна на apache2, "
                                  "apache22, apache24, iis. Укажите вид веб-сервера параметром "
                                  "--webserver");
    }
    // Checked once after both rounds, as they write to the same log. Neither a program start nor
    // the platform's folder may have been logged.
    EXPECT_EQ(outputLog().find("Запуск программы"), std::string::npos);
    EXPECT_EQ(outputLog().find("Папка 1С"), std::string::npos);
}


// A server laid out in the work folder: the platform's bin folder with
// webinst.exe, Apache with its configuration, IIS's configuration, the
// publication template; rmngr.exe and httpd.exe run from there. The
// programs are played by the fake host.
class PublicationFlow : public PublicationInWorkFolder {
public:  // the cases of a table set the machine up through the fixture
    // The base class comes first: it creates the work folder and makes it current, and the
    // relative paths written below depend on that. The paths are then built from one another, and
    // only after that are the files written and the fake host filled.
    void SetUp() override {
        PublicationInWorkFolder::SetUp();
        const std::string root = PathText(dir_);
        bin = native(root + "|1cv8|8.3.22.1709|bin");
        webinst = native(bin + "|webinst.exe");
        apache = native(root + "|Apache24");
        httpd = native(apache + "|bin|httpd.exe");
        httpdConf = native(apache + "|conf|httpd.conf");
        wwwroot = native(root + "|inetpub|wwwroot");
        host.iisConfig = native(root + "|applicationHost.config");
        write(webinst, "");
        write(httpd, "");
        // The configuration has the usual two-step form: DocumentRoot refers to SRVROOT, so
        // finding the folder needs both directives. With the base buh the result is Apache24,
        // htdocs, buh under the work folder.
        write(httpdConf, "Define SRVROOT \"" + apache + "\"\nDocumentRoot \"${SRVROOT}/htdocs\"\n");
        write(host.iisConfig, "<sites><site><application path=\"/\">\n<virtualDirectory "
                              "path=\"/\" physicalPath=\"" + wwwroot + "\" />\n</application>"
                              "</site></sites>\n");
        write("config/templates/default.vrd", "<point/>\n");
        // The order is relied on further down: rmngr.exe is entry 0 and leads to the platform's
        // folder, httpd.exe is entry 1 and leads to Apache's. Tests drop or spoil the second one
        // by its index.
        host.processes = {{"rmngr.exe", native(bin + "|rmngr.exe")}, {"httpd.exe", httpd}};
        // iisreset is started by its bare name, so the fake search path has to resolve it; the
        // calls are then recorded under this full path.
        host.onPath["iisreset"] = "/windows/system32/iisreset.exe";
        // Only the settings common to the tests are filled in. The kind and the mode are set by
        // publish, and the web server's URL by the tests that need it.
        conf.Db = "buh";
        conf.ClusterPort = "1541";
        conf.PublicFile = "./config/templates/default.vrd";
    }
    // "|" stands for the native separator.
    static std::string native(std::string path) {
        std::replace(path.begin(), path.end(), '|', PathSeparator(NativeStyle()));
        return path;
    }
    static void write(const std::string& path, const std::string& text) {
        // Creates the folders on the way, so a test can write any path without preparing it. An
        // existing file is replaced as a whole, and binary mode keeps line ends as given.
        std::filesystem::create_directories(U8Path(path).parent_path());
        std::ofstream(U8Path(path), std::ios::binary) << text;
    }
    // Makes a program fail while still giving its output, as a real one does. The module puts a
    // line break after the output, so a text that ends in one itself, such as "Access is
    // denied.\n", is followed by an empty line in the expected message.
    void fail(const std::string& program, const std::string& output) {
        host.answers[program] = [output](const Args&) -> Result<std::string> {
            return {output, Error::New("программа завершилась с кодом 5")};
        };
    }
    // One full run with the given kind and mode. An empty kind makes the module ask the server,
    // and only then do status and headers matter. The other settings stay as the test left them,
    // so two calls in a row share host, log and configuration.
    Error publish(const std::string& kind, bool remove = false, long status = 200,
                  std::vector<http::Header> headers = {}) {
        conf.Webserver = kind;
        conf.Remove = remove;
        http::Client client(std::make_unique<FixedTransport>(status, headers, Error(), seen));
        // What the run prints is caught and thrown away, to keep the test's output readable. Each
        // capture has to be ended before the next one starts, as googletest allows only one at a
        // time.
        testing::internal::CaptureStdout();
        Error err = WindowsPub(host, conf, client);
        testing::internal::GetCapturedStdout();
        return err;
    }
    // The texts of the output log's lines.
    static Args lines() {
        // Cuts each line after its time stamp, which differs from run to run, and drops whatever
        // stands before it. Lines without a stamp, such as further lines of a longer message, are
        // left out.
        Args out;
        std::istringstream in(outputLog());
        static const std::regex stamp(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
        std::smatch m;
        for (std::string line; std::getline(in, line);)
            if (std::regex_search(line, m, stamp)) out.push_back(m.suffix());
        return out;
    }

    FakeHost host;
    config::Publication conf;
    Args seen;
    std::string bin, webinst, apache, httpd, httpdConf, wwwroot;
};

// Publishes and then removes on the same server, and checks the calls, the restart and the whole
// log of both runs.
TEST_F(PublicationFlow, ApachePublishAndRemove) {
    const std::string folder = native(apache + "|htdocs|buh");
    // The URL has a port and a path on purpose. The connection string below must hold srv1c:1541,
    // the host from here with the port from ClusterPort.
    conf.HostURL = "http://srv1c:8080/x";
    ASSERT_EQ(publish("apache24").text(), "");
    ASSERT_EQ(publish("apache24", true).text(), "");
    EXPECT_EQ(host.callsOf(webinst),
              (std::vector<Args>{{"-publish", "-apache24", "-wsdir", "buh", "-dir", folder, "-connstr",
                                  "Srvr=\"srv1c:1541\";Ref=\"buh\";", "-descriptor",
                                  "./config/templates/default.vrd", "-confpath", httpdConf},
                                 {"-delete", "-apache24", "-wsdir", "buh", "-dir", folder,
                                  "-confpath", httpdConf}}));
    // The restart runs once in each mode, as a removal changes the server's configuration as well.
    EXPECT_EQ(host.callsOf(httpd), (std::vector<Args>{{"-k", "restart"}, {"-k", "restart"}}));
    // The order shows the path of a run: platform folder, tool, httpd, Apache's folder, SRVROOT,
    // publication folder, then the tool and last the restart. The srvroot line keeps its quotes
    // because it logs the argument as written. No detection lines appear, since the kind was
    // given.
    const Args want = {"Папка 1С: " + bin, "Путь до программы публикации 1С: " + webinst,
                       "Путь до бинариника apache: " + httpd, "Папка apache: " + apache,
                       "srvroot: \"" + apache + "\"", "Папка публикаций apache: " + folder,
                       "Запуск программы " + webinst, "Выполняю перезапуск apache",
                       "Запуск программы " + httpd, "Перезапуск apache выполнен"};
    // The same lines are expected twice, because a removal looks up the same places and logs them
    // in the same words.
    Args twice = want;
    twice.insert(twice.end(), want.begin(), want.end());
    EXPECT_EQ(lines(), twice);
}

// The first run leaves the kind to be detected and the second names it, so both ways into the IIS
// branch are used.
TEST_F(PublicationFlow, IISDetectedPublishAndRemove) {
    const std::string folder = native(wwwroot + "|buh");
    conf.HostURL = "http://localhost";
    ASSERT_EQ(publish("", false, 200, {{"Server", "Microsoft-IIS/10.0"}}).text(), "");
    // The changed port must leave no trace: a removal passes no connection string, so 1641 may not
    // appear in the calls below.
    conf.ClusterPort = "1641";
    ASSERT_EQ(publish("iis", true).text(), "");
    EXPECT_EQ(host.callsOf(webinst),
              (std::vector<Args>{{"-publish", "-iis", "-wsdir", "buh", "-dir", folder, "-connstr",
                                  "Srvr=\"localhost:1541\";Ref=\"buh\";", "-descriptor",
                                  "./config/templates/default.vrd"},
                                 {"-delete", "-iis", "-wsdir", "buh", "-dir", folder, "-confpath",
                                  ""}}));
    EXPECT_EQ(host.callsOf("/windows/system32/iisreset.exe"),
              (std::vector<Args>{{"/restart"}, {"/restart"}}));
    const Args l = lines();
    // Without this check a shorter log would make begin() + 11 below point past the end.
    ASSERT_GE(l.size(), 11u);
    // Only the first run's lines up to the start of the restart are compared. They begin with the
    // three lines of the detection, which come before the platform is looked up.
    EXPECT_EQ(Args(l.begin(), l.begin() + 11),
              (Args{"Используемый адрес сервера http://localhost",
                    "Получили ответ сервера http://localhost",
                    "По адресу http://localhost используется web сервер Microsoft-IIS/10.0",
                    "URL: http://localhost", "Предполагаемый webserver: iis", "Папка 1С: " + bin,
                    "Путь до программы публикации 1С: " + webinst,
                    "Папка публикаций IIS: " + folder, "Публикация через IIS",
                    "Запуск программы " + webinst, "Выполняю перезапуск IIS"}));
}

// A folder given in the settings replaces the one from the server's configuration, and a missing
// template is no error: the tool is run without it.
TEST_F(PublicationFlow, GivenFolderAndMissingTemplate) {
    conf.PublicDir = "/srv/sites/buh-web";
    std::filesystem::remove("config/templates/default.vrd");
    for (const char* kind : {"apache22", "iis"}) {
        ASSERT_EQ(publish(kind).text(), "") << kind;
        // The last call belongs to this round, since the list grows over both. Index 5 is the
        // value after -dir: -publish, kind, -wsdir, name, -dir, folder.
        const Args call = host.callsOf(webinst).back();
        EXPECT_EQ(call[5], "/srv/sites/buh-web") << kind;
        EXPECT_EQ(std::count(call.begin(), call.end(), "-descriptor"), 0) << kind;
    }
    const Args l = lines();
    // The notice appears once for each of the two kinds.
    EXPECT_EQ(std::count(l.begin(), l.end(),
                         "Файл ./config/templates/default.vrd не существует. Используем "
                         "стандартный файл публикации 1С, при необходимости замените "
                         "самостоятельно"),
              2);
    // With the folder given, no line about a folder found in the configuration may be logged, for
    // neither Apache nor IIS.
    EXPECT_EQ(std::count_if(l.begin(), l.end(),
                            [](const std::string& t) { return t.starts_with("Папка публикаций"); }),
              0);
}

// Each row damages one part of an otherwise working server and names the message and the number of
// tool runs that follow. A count of 1 means that the failure came from the tool or after it, 0
// that it was noticed before anything was changed.
TEST_F(PublicationFlow, Failures) {
    struct Case {
        const char* name;
        const char* kind;
        // Gets the fixture and runs after the server is laid out, so it can remove files or alter
        // the fake host.
        std::function<void(PublicationFlow&)> setUp;
        std::string err;  // ROOT stands for the work folder
        size_t webinstRuns;
    };
    const Case cases[] = {
        {"webinst failing on apache", "apache24",
         [](PublicationFlow& t) { t.fail(t.webinst, "нет доступа к каталогу\n"); },
         "Вывод команды: нет доступа к каталогу\n\nОшибка: программа завершилась с кодом 5", 1},
        {"webinst failing on iis", "iis",
         [](PublicationFlow& t) { t.fail(t.webinst, "нет доступа к каталогу\n"); },
         "Вывод команды: нет доступа к каталогу\n\nОшибка: программа завершилась с кодом 5", 1},
        {"apache restart failing", "apache24",
         [](PublicationFlow& t) { t.fail(t.httpd, "Access is denied.\n"); },
         "Вывод команды: Access is denied.\n\nОшибка перезапуска apache: программа завершилась "
         "с кодом 5",
         1},
        {"iis restart failing", "iis",
         [](PublicationFlow& t) { t.fail("/windows/system32/iisreset.exe", "Access is denied.\n"); },
         "Вывод команды: Access is denied.\n\nОшибка перезапуска IIS: программа завершилась с "
         "кодом 5",
         1},
        {"no httpd.conf", "apache24",
         [](PublicationFlow& t) { std::filesystem::remove(U8Path(t.httpdConf)); },
         "Конфиг файл apache не найден по пути ROOT|Apache24|conf|httpd.conf Попробуйте указать "
         "вручную через параметры запуска программы",
         0},
        {"no IIS configuration, folder given", "iis",
         [](PublicationFlow& t) {
             // Even with the folder given, a missing IIS configuration ends the run before the
             // tool starts.
             std::filesystem::remove(U8Path(t.host.iisConfig));
             t.conf.PublicDir = "/srv/x";
         },
         "Конфиг файл IIS не найден по пути ROOT|applicationHost.config Не могу определить папку "
         "для создания публикаций",
         0},
        {"httpd not running", "apache24",
         [](PublicationFlow& t) { t.host.processes.resize(1); },
         "Ошибка: процесс httpd.exe не найден среди запущенных процессов", 0},
        {"no webinst", "iis",
         [](PublicationFlow& t) { std::filesystem::remove(U8Path(t.webinst)); },
         "Программа для публикации не найдена по пути ROOT|1cv8|8.3.22.1709|bin|webinst.exe "
         "Проверьте установку",
         0},
        {"no cluster manager", "iis", [](PublicationFlow& t) { t.host.processes.clear(); },
         "Ошибка: процесс rmngr.exe не найден среди запущенных процессов", 0},
        {"httpd not readable", "apache24",
         [](PublicationFlow& t) { t.host.processes[1].failure = platform::ImageFailure::Denied; },
         "При поиске процесса httpd.exe произошла ошибка: нет прав прочитать путь к исполняемому "
         "файлу процесса (PID 8): OpenProcess: Access is denied. Запустите velmor от имени "
         "администратора",
         0},
    };
    for (const Case& c : cases) {
        // One test body goes through all rows, so the fixture is renewed by hand. TearDown comes
        // first, which keeps the calls paired with those that googletest makes around the body.
        TearDown();
        // Host and settings are emptied before SetUp, as it only fills in its own values: a
        // PublicDir or a failing program from the row before would otherwise stay.
        host = FakeHost();
        conf = config::Publication();
        SetUp();
        c.setUp(*this);
        std::string want = c.err;
        // The real paths are known only at run time. The text after ROOT, four characters long,
        // goes through native, so ROOT|Apache24|conf|httpd.conf turns into the path that the
        // module itself forms.
        if (size_t at = want.find("ROOT"); at != std::string::npos)
            want = want.substr(0, at) + PathText(dir_) + native(want.substr(at + 4));
        EXPECT_EQ(publish(c.kind).text(), want) << c.name;
        // The host is new in each row, so this is the row's own count and not a running total.
        EXPECT_EQ(host.callsOf(webinst).size(), c.webinstRuns) << c.name;
        // A failure before the tool leaves the web server alone.
        if (c.webinstRuns == 0) {
            // Both restart programs are checked whatever the kind, so starting the wrong server's
            // restart would be noticed too.
            EXPECT_TRUE(host.callsOf(httpd).empty()) << c.name;
            EXPECT_TRUE(host.callsOf("/windows/system32/iisreset.exe").empty()) << c.name;
        }
    }
}

// The publication folder as httpd and IIS read their configuration, in both
// modes; a configuration that names none publishes nothing.
TEST_F(PublicationFlow, PublicFolderFromTheConfiguration) {
    // Ends in a line break, so a directive added after it starts a line of its own and is not part
    // of the comment.
    const std::string longLine = "# " + std::string(70000, 'x') + "\n";
    const std::string noFolder = "Не могу определить папку для публикаций: ";
    struct Case {
        const char* kind;
        // A row has either a folder or an error; an empty err means that the run must succeed.
        std::string conf, folder, err;  // A stands for Apache's folder, W for wwwroot, C for the file
    };
    const Case cases[] = {
        {"apache24", "documentroot \"A/htdocs\"\n", "A|htdocs|buh", ""},
        {"apache24", "DOCUMENTROOT A/htdocs\n", "A|htdocs|buh", ""},
        {"apache24", "\tDocumentRoot \t 'A/my site'\r\n", "A|my site|buh", ""},
        {"apache24", longLine + "DocumentRoot \"A/htdocs\"\n", "A|htdocs|buh", ""},
        {"apache24", "define\tSRVROOT 'A'\n" + longLine + "documentroot\t\"${SRVROOT}/htdocs\"\n",
         "A|htdocs|buh", ""},
        {"apache24", "Listen 80\n# DocumentRoot \"A/htdocs\"\n", "",
         noFolder + "в конфиг файле apache C нет директивы DocumentRoot. Укажите папку "
                    "параметром --public-dir"},
        {"apache24", longLine + "DocumentRoot \"${SRVROOT}/htdocs\"\n", "",
         noFolder + "в конфиг файле apache C нет директивы Define SRVROOT, на которую ссылается "
                    "DocumentRoot \"${SRVROOT}/htdocs\". Укажите папку параметром --public-dir"},
        {"iis", "<virtualDirectory path=\"/\" physicalPath=\"W\" userName=\"svc1c\" />", "W|buh", ""},
        {"iis", "<virtualDirectory physicalPath='W' path='/'>", "W|buh", ""},
        {"iis", "<!-- " + std::string(70000, 'x') + " -->\n<virtualDirectory path=\"/\" physicalPath=\"W\" />",
         "W|buh", ""},
        {"iis", "<virtualDirectory path=\"/app\" physicalPath=\"/app\" />", "",
         noFolder + "в конфиг файле IIS C нет папки корневого виртуального каталога "
                    "(virtualDirectory path=\"/\" physicalPath). Укажите папку параметром "
                    "--public-dir"},
    };
    // The letters are matched together with a neighbouring character, such as A/ or "W, so that a
    // single capital elsewhere in the text stays as it is. For example "A/htdocs" gets Apache's
    // folder in front of /htdocs, and W|buh gets wwwroot in front of |buh.
    auto fill = [&](std::string s) {
        for (auto [from, to] : {std::pair<std::string, std::string>{"A/", apache + "/"},
                                {"'A'", "'" + apache + "'"}, {"\"W", "\"" + wwwroot},
                                {"'W", "'" + wwwroot}, {"W/", wwwroot + "/"},
                                {"A|", apache + "|"}, {"W|", wwwroot + "|"}})
            for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
                s.replace(at, from.size(), to);
        return s;
    };
    for (const Case& c : cases) {
        // A removal has to find the same folder as the publication did, or it would be pointed at
        // the wrong place; so each row runs in both modes.
        for (bool remove : {false, true}) {
            const bool iis = std::string(c.kind) == "iis";
            const std::string file = iis ? host.iisConfig : httpdConf;
            // The file is rewritten before each run, and the rest of the server stays as SetUp
            // left it.
            write(file, fill(c.conf));
            // The host is not renewed between the rows, so the calls are counted from here: one
            // more after a success, none after an error.
            const size_t before = host.callsOf(webinst).size();
            std::string want = c.err;
            // The surrounding blanks pick out the placeholder; at points to the first blank, so
            // the letter itself is at + 1.
            if (size_t at = want.find(" C "); at != std::string::npos) want.replace(at + 1, 1, file);
            EXPECT_EQ(publish(c.kind, remove).text(), want) << c.conf.substr(0, 60);
            // In an error row the tool must not have run, and there is no folder to compare, so
            // the round ends here.
            if (!want.empty()) {
                EXPECT_EQ(host.callsOf(webinst).size(), before) << c.conf.substr(0, 60);
                continue;
            }
            // An assertion and not an expectation, because back() on the next line needs this
            // round's call to be there.
            ASSERT_EQ(host.callsOf(webinst).size(), before + 1);
            EXPECT_EQ(host.callsOf(webinst).back()[5], native(fill(c.folder))) << c.conf.substr(0, 60);
        }
    }
}

}  // namespace
}  // namespace velmor::publication
