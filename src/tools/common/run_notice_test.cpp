/*
 * Works out ping addresses, shown addresses and log tails from plain strings, then plays whole
 * runs against a fake event log and a fake ping server. The fixture moves the process into a
 * temporary folder and wires the seams to its own members, so pings, events and source
 * registrations pile up where a test can read them. A run there goes from BeginRun through Start
 * and, for a failing status, Fatal, to End. What reached the logs is read back from the logs
 * folder afterwards.
 */
#include "tools/common/run_notice.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/run.h"
#include "base/secrets.h"
#include "base/test_support.h"
#include "logger/logger.h"
#include "logger/run_record.h"

namespace velmor::run_notice {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;

TEST(PingAddress, KindGoesBeforeTheQuery) {
    struct Case {
        const char* url;
        const char* kind;
        const char* want;
    };
    // The kind becomes a path segment ahead of the query, so job?rid=5 turns into job/fail?rid=5.
    // A trailing slash must not double, an address without a path gains one, and an empty kind
    // leaves the address as it was.
    const Case cases[] = {
        {"https://hc-ping.com/0c1d-77", "start", "https://hc-ping.com/0c1d-77/start"},
        {"https://hc-ping.com/0c1d-77", "", "https://hc-ping.com/0c1d-77"},
        {"https://hc-ping.com/0c1d-77/", "fail", "https://hc-ping.com/0c1d-77/fail"},
        {"http://127.0.0.1:8000/ping/k/job?rid=5", "fail",
         "http://127.0.0.1:8000/ping/k/job/fail?rid=5"},
        {"https://hc.example", "start", "https://hc.example/start"},
    };
    for (const Case& c : cases) EXPECT_EQ(PingAddress(c.url, c.kind), c.want) << c.url;
}

TEST(ShownAddress, OnlySchemeHostAndPort) {
    EXPECT_EQ(ShownAddress("https://hc-ping.com/0c1d-77"), "https://hc-ping.com");
    EXPECT_EQ(ShownAddress("http://u:pw@127.0.0.1:8000/p/k?x=1"), "http://127.0.0.1:8000");
    // With no path the query follows the host directly, so the cut has to stop at the question
    // mark as well as at a slash.
    EXPECT_EQ(ShownAddress("https://hc.example?key=1"), "https://hc.example");
}

TEST(LastLines, TakesTheEndWithinBounds) {
    // The closing newline ends line c and opens no empty line after it: the two lines are b and c,
    // returned without that newline.
    EXPECT_EQ(LastLines("a\nb\nc\n", 2, 100), "b\nc");
    EXPECT_EQ(LastLines("a\nb\nc", 5, 100), "a\nb\nc");
    // bb and cc with the newline between them take 5 bytes; taking aaaa too would need 10, over
    // the limit of 6, so that line goes as a whole.
    EXPECT_EQ(LastLines("aaaa\nbb\ncc\n", 5, 6), "bb\ncc");
    EXPECT_EQ(LastLines("", 5, 6), "");
    EXPECT_EQ(LastLines("0123456789", 5, 4), "6789");  // one line longer than allowed
}

// The pings a fake server received, and what it answers.
struct Pings {
    std::vector<http::Request> got;
    std::vector<long> statuses;  // answers in turn; then 200
    bool unreachable = false;
};

class FakeServer : public http::Transport {
public:
    explicit FakeServer(Pings& p) : p_(p) {}
    Result<http::Response> Send(const http::Request& r) override {
        p_.got.push_back(r);
        // The error quotes the whole address, secret part included, which lets a test see that the
        // warning line leaves it out.
        if (p_.unreachable) return {{}, Errorf("%s %s: Connection refused", r.method, r.url)};
        http::Response answer;
        answer.status = 200;
        // The request is in got already, so the first one reads statuses[0]; with two statuses
        // given, the third request keeps 200.
        if (p_.got.size() <= p_.statuses.size()) answer.status = p_.statuses[p_.got.size() - 1];
        return {answer, {}};
    }

private:
    Pings& p_;
};

struct Event {
    std::string source;
    platform::EventType type;
    std::uint32_t id;
    std::string text;
};

// A run in a temporary working folder with fakes for the event log and the
// ping server.
class Notice : public testing::Test {
protected:
    void SetUp() override {
        old_ = fs::current_path();
        // The log files are read back through the relative folder logs, so the working folder has
        // to change before they are made.
        fs::current_path(tmp_.path());
        logger::InitLogFiles();
        seams_.ensureSource = [this](const std::string& source) {
            ensured_.push_back(source);
            return registration_;
        };
        seams_.report = [this](const std::string& source, platform::EventType type,
                               std::uint32_t id, const std::string& text) {
            events_.push_back({source, type, id, text});
            return Error{};
        };
        seams_.transport = [this] { return std::make_unique<FakeServer>(pings_); };
    }
    void TearDown() override {
        // Hidden addresses must not carry over into the next test. The folder is then left before
        // tmp_ is destroyed, as Windows refuses to delete a process's current folder.
        ForgetSecrets();
        fs::current_path(old_);
    }
    static std::string read(const std::string& name) {
        std::ifstream in(fs::path("logs") / name, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Runs a command that ends with status (after an error line when not 0).
    void run(const std::string& url, int status, bool interrupted = false) {
        logger::BeginRun("s-3 upload");
        RunNotice notice(seams_);
        notice.Start(url);
        if (status != 0) {
            // Fatal ends a run by throwing RunEnded; catching it lets End follow with the error
            // already logged.
            try {
                logger::Fatal("Ключи доступа отклонены хранилищем", "[S3]");
            } catch (const RunEnded&) {
            }
        }
        notice.End(status, interrupted, url);
    }
    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (const http::Request& r : pings_.got) out.push_back(r.url);
        return out;
    }

    testing_support::ScopedTempDir tmp_{"velmor-notice-"};
    fs::path old_;
    Seams seams_;
    Error registration_;
    std::vector<std::string> ensured_;
    std::vector<Event> events_;
    Pings pings_;
};

const std::string kURL = "http://127.0.0.1:8000/ping/c0ffee-1234";

TEST_F(Notice, SuccessPingsStartThenSuccessAndReportsAnInformationEvent) {
    run(kURL, 0);
    EXPECT_THAT(paths(), testing::ElementsAre(kURL + "/start", kURL));
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].source, "velmor");
    EXPECT_EQ(events_[0].type, platform::EventType::Information);
    EXPECT_EQ(events_[0].id, kEventSuccess);
    EXPECT_EQ(events_[0].text, "Команда s-3 upload выполнена успешно");
    EXPECT_THAT(ensured_, testing::ElementsAre("velmor"));
    EXPECT_EQ(pings_.got[0].timeLimitSeconds, kPingSeconds);
    // The address's secret part shows nowhere; its host does.
    EXPECT_THAT(read("output.log"), HasSubstr("Отметки о работе отправляются на http://127.0.0.1:8000\n"));
    EXPECT_THAT(read("output.log"), Not(HasSubstr("c0ffee-1234")));
    EXPECT_THAT(read("last-run.json"), HasSubstr("\"result\": \"success\""));
}

TEST_F(Notice, FailurePingsFailWithTheErrorLogAndReportsAnErrorEvent) {
    run(kURL, 1);
    EXPECT_THAT(paths(), testing::ElementsAre(kURL + "/start", kURL + "/fail"));
    EXPECT_THAT(pings_.got[1].body, HasSubstr("[S3][Ошибка]"));
    EXPECT_THAT(pings_.got[1].body, HasSubstr("Ключи доступа отклонены хранилищем"));
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].type, platform::EventType::Error);
    EXPECT_EQ(events_[0].id, kEventFailure);
    EXPECT_EQ(events_[0].text,
              "Команда s-3 upload завершилась с ошибкой: Ключи доступа отклонены хранилищем");
    EXPECT_THAT(read("last-run.json"), HasSubstr("\"result\": \"failure\""));
}

TEST_F(Notice, InterruptIsItsOwnEventAndOnePingThatCannotBeInterrupted) {
    // The start ping gets 200 and the fail ping 503. A second fail ping would show in paths(), so
    // the two entries prove that a refused ping is not repeated after an interrupt.
    pings_.statuses = {200, 503};
    run(kURL, 1, true);
    EXPECT_THAT(paths(), testing::ElementsAre(kURL + "/start", kURL + "/fail"));
    // A request that listens for the interrupt could be cut off by the very stop it reports.
    EXPECT_FALSE(pings_.got[1].interruptible);
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].id, kEventInterrupted);
    EXPECT_EQ(events_[0].type, platform::EventType::Error);
    EXPECT_THAT(read("last-run.json"), HasSubstr("\"result\": \"interrupted\""));
}

// A ping that fails is asked once more, then costs one warning line; a
// source that cannot be registered one more; the run's status is not theirs
// to change (End returns, nothing ends the run).
TEST_F(Notice, FailedPingsAndRegistrationAreWarningsOnly) {
    // 500 and 404 both answer the start ping, so the warning names the second answer, 404; the
    // third status, 200, goes to the success ping and the fourth is left over.
    pings_.statuses = {500, 404, 200, 200};
    registration_ = Errorf("HKLM\\SYSTEM\\...: Access denied");
    EXPECT_NO_THROW(run(kURL, 0));
    EXPECT_THAT(paths(), testing::ElementsAre(kURL + "/start", kURL + "/start", kURL));
    const std::string out = read("output.log");
    EXPECT_THAT(out, HasSubstr("Не удалось отправить отметку «start» на http://127.0.0.1:8000: "
                               "сервер ответил кодом 404\n"));
    EXPECT_THAT(out, HasSubstr("зарегистрировать его не удалось"));
    EXPECT_EQ(events_.size(), 1u);  // written all the same
    EXPECT_EQ(read("error.log"), "");

    pings_ = {};
    pings_.unreachable = true;
    run(kURL, 0);
    // Two pings, start and success, each asked twice.
    EXPECT_EQ(pings_.got.size(), 4u);
    EXPECT_THAT(read("output.log"),
                HasSubstr("Не удалось отправить отметку об успехе на http://127.0.0.1:8000: "
                          "Connection refused\n"));
    EXPECT_THAT(read("output.log"), Not(HasSubstr("c0ffee")));
}

TEST_F(Notice, NoAddressNoPings) {
    run("", 1);
    EXPECT_TRUE(pings_.got.empty());
    EXPECT_EQ(events_.size(), 1u);
}

}  // namespace
}  // namespace velmor::run_notice
