// On Windows the build puts <windows.h> in front of this file: the ODBC
// headers there rely on its types.
#include "tools/sql/odbc.h"

#include <sql.h>
#include <sqlext.h>

#include <cstring>
#include <utility>

#include "base/secrets.h"
#include "tools/sql/connection.h"
#include "tools/sql/text.h"

namespace velmor::sql::odbc {

// wide() and narrow() cast pointers between the two types without converting anything, so a build
// whose SQLWCHAR has another size must stop here.
static_assert(sizeof(SQLWCHAR) == sizeof(char16_t), "ODBC wide text is UTF-16");

namespace {

// SQL Server's own column types that the ODBC headers of other systems lack.
constexpr SQLSMALLINT kSSTime2 = -154;
constexpr SQLSMALLINT kSSTimestampOffset = -155;

// SQL_NO_DATA does not count as ok, so loops that end on it must test for it before they call
// this.
bool ok(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

// The pointer leads into the string's own buffer: it is valid until the string is resized or
// destroyed, and ODBC may write through it.
SQLWCHAR* wide(std::u16string& s) { return reinterpret_cast<SQLWCHAR*>(s.data()); }

std::string narrow(const SQLWCHAR* s, size_t n) {
    return FromUTF16(std::u16string_view(reinterpret_cast<const char16_t*>(s), n));
}

// The diagnostic records of a handle, one "message (SQLSTATE xxxxx)" each,
// joined by "; ".
std::string diagnostics(SQLSMALLINT type, SQLHANDLE handle, SQLRETURN rc) {
    std::string out, last;
    for (SQLSMALLINT i = 1;; ++i) {
        SQLWCHAR state[6] = {};
        SQLINTEGER native = 0;
        SQLSMALLINT len = 0;
        std::u16string msg(1024, u'\0');
        SQLRETURN r = SQLGetDiagRecW(type, handle, i, state, &native, wide(msg),
                                     static_cast<SQLSMALLINT>(msg.size()), &len);
        // The message did not fit. ODBC reports its full length without the terminator, so the
        // buffer grows to one more than that and the same record is read again: a length of 1500
        // leads to a buffer of 1501.
        if (r == SQL_SUCCESS_WITH_INFO && len >= static_cast<SQLSMALLINT>(msg.size())) {
            msg.assign(static_cast<size_t>(len) + 1, u'\0');
            r = SQLGetDiagRecW(type, handle, i, state, &native, wide(msg),
                               static_cast<SQLSMALLINT>(msg.size()), &len);
        }
        // Records are numbered from 1 without a count being known, so the loop runs until the
        // driver has no record i.
        if (!ok(r)) break;
        // Keeps the length inside the buffer even if the driver reports a negative or larger one.
        size_t n = std::min<size_t>(static_cast<size_t>(len < 0 ? 0 : len), msg.size());
        // One line per message: drivers break theirs into lines, and every
        // line of a log file is one message.
        std::string text;
        // A run of line breaks becomes one blank: in "a\r\nb" the \r adds it and the \n finds it
        // already there, giving "a b". Breaks at the start add nothing.
        for (char c : narrow(wide(msg), n)) {
            if (c == '\r' || c == '\n') {
                if (!text.empty() && text.back() != ' ') text += ' ';
            } else {
                text += c;
            }
        }
        while (!text.empty() && text.back() == ' ') text.pop_back();
        std::string record = text + " (SQLSTATE " + narrow(state, 5) + ")";
        // Compares with the previous record alone, so the sequence A, A, B, A comes out as "A; B;
        // A".
        if (record == last) continue;  // drivers repeat a message once per attempt
        last = record;
        if (!out.empty()) out += "; ";
        out += record;
    }
    // Without any record the return code is all there is to report, and the error text must not
    // end up empty.
    if (out.empty()) out = "драйвер не сообщил причину (код возврата " + std::to_string(rc) + ")";
    return out;
}

// A handle freed when it goes out of scope.
class Handle {
public:
    Handle() = default;
    // Two copies would free the same ODBC handle twice.
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }
    // May be called again at any time: the handle is set to null once freed, and a null handle is
    // skipped.
    void reset() {
        if (h_ != SQL_NULL_HANDLE) SQLFreeHandle(type_, h_);
        h_ = SQL_NULL_HANDLE;
    }
    // Frees the handle held so far, then remembers the type, which both SQLFreeHandle and the
    // reading of diagnostics need later.
    SQLRETURN alloc(SQLSMALLINT type, SQLHANDLE parent) {
        reset();
        type_ = type;
        return SQLAllocHandle(type, parent, &h_);
    }
    SQLHANDLE get() const { return h_; }
    SQLSMALLINT type() const { return type_; }

private:
    SQLSMALLINT type_ = SQL_HANDLE_ENV;
    SQLHANDLE h_ = SQL_NULL_HANDLE;
};

// An ODBC 3 environment.
Error openEnvironment(Handle& env) {
    SQLRETURN rc = env.alloc(SQL_HANDLE_ENV, SQL_NULL_HANDLE);
    // No environment exists after this failure, so there is no handle to ask for diagnostics and
    // the bare code is shown.
    if (!ok(rc)) return Errorf("не удалось подготовить ODBC: код возврата %d", rc);
    // The version must be declared before a connection is allocated or the drivers are listed; the
    // driver manager refuses both on an environment without it. The number travels in the pointer
    // argument itself.
    rc = SQLSetEnvAttr(env.get(), SQL_ATTR_ODBC_VERSION,
                       reinterpret_cast<SQLPOINTER>(static_cast<SQLLEN>(SQL_OV_ODBC3)), 0);
    if (!ok(rc))
        return Errorf("не удалось подготовить ODBC: %s", diagnostics(SQL_HANDLE_ENV, env.get(), rc));
    return {};
}

}  // namespace

Result<std::vector<std::string>> InstalledDrivers() {
    Handle env;
    if (Error e = openEnvironment(env)) return {{}, e};
    std::vector<std::string> names;
    // The first call starts the list and the later ones move on; leaving this at SQL_FETCH_FIRST
    // would return the first driver forever.
    SQLUSMALLINT direction = SQL_FETCH_FIRST;
    for (;;) {
        SQLWCHAR name[512];
        // The attributes are not used. A list too long for the buffer turns the result into
        // SQL_SUCCESS_WITH_INFO, which ok() accepts.
        SQLWCHAR attrs[2048];
        SQLSMALLINT nameLen = 0, attrsLen = 0;
        SQLRETURN rc = SQLDriversW(env.get(), direction, name, 512, &nameLen, attrs, 2048, &attrsLen);
        if (rc == SQL_NO_DATA) break;
        if (!ok(rc))
            return {{}, Errorf("не удалось получить список ODBC-драйверов: %s",
                               diagnostics(SQL_HANDLE_ENV, env.get(), rc))};
        // Measured by the terminator, because nameLen gives the full length even when the name was
        // cut to fit the buffer.
        size_t n = 0;
        while (n < 511 && name[n] != 0) ++n;
        names.push_back(narrow(name, n));
        direction = SQL_FETCH_NEXT;
    }
    return {std::move(names), {}};
}

// Owns all that a session holds. Members are destroyed in reverse order, so the connection is
// freed before the environment it was allocated from.
struct Session::Handles {
    Handle env, dbc, stmt;
    // Set once the login has succeeded, so that a connection that was never opened is not
    // disconnected.
    bool connected = false;
    std::vector<std::string> secrets;

    ~Handles() {
        // The statement goes first: SQLDisconnect frees the statements still open on the
        // connection, and freeing this one afterwards would free it twice.
        stmt.reset();
        if (connected) SQLDisconnect(dbc.get());
    }

    // A failure of the call that returned rc on handle h, masked.
    Error fail(const std::string& what, const Handle& h, SQLRETURN rc) const {
        // The mask is applied to the finished text, since a server message may quote the
        // connection description or the batch. The handle must be the one that holds the
        // diagnostics; when an allocation fails, that is the parent.
        return Error::New(MaskHiddenValues(what + ": " + diagnostics(h.type(), h.get(), rc), secrets));
    }
};

// The constructor and destructor are defined here because unique_ptr needs the complete Handles
// type to delete it, and the header merely declares that type.
Session::Session(std::unique_ptr<Handles> h) : h_(std::move(h)) {}
Session::~Session() = default;

Result<std::unique_ptr<Session>> Session::Open(const std::string& connectionString,
                                               std::vector<std::string> secrets) {
    // Owns each handle from the moment it exists, so every early return below releases what was
    // obtained so far.
    auto h = std::make_unique<Handles>();
    h->secrets = std::move(secrets);
    if (Error e = openEnvironment(h->env)) return {{}, e};
    SQLRETURN rc = h->dbc.alloc(SQL_HANDLE_DBC, h->env.get());
    if (!ok(rc)) return {{}, h->fail("не удалось подготовить соединение ODBC", h->env, rc)};
    // Set before connecting, so the session starts in this mode and no batch can run outside it.
    rc = SQLSetConnectAttrW(h->dbc.get(), SQL_ATTR_AUTOCOMMIT,
                            reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(SQL_AUTOCOMMIT_ON)),
                            SQL_IS_UINTEGER);
    if (!ok(rc)) return {{}, h->fail("не удалось включить автоматическую фиксацию", h->dbc, rc)};

    std::u16string conn = ToUTF16(connectionString);
    SQLWCHAR out[1024];
    SQLSMALLINT outLen = 0;
    // SQL_DRIVER_NOPROMPT makes an incomplete description fail instead of opening a login dialog.
    // The result is checked after the output buffer has been cleared, so the clearing happens on
    // failure too.
    rc = SQLDriverConnectW(h->dbc.get(), nullptr, wide(conn), static_cast<SQLSMALLINT>(conn.size()),
                           out, 1024, &outLen, SQL_DRIVER_NOPROMPT);
    // The completed description may hold the password: it is not kept.
    std::memset(out, 0, sizeof out);
    if (!ok(rc)) return {{}, h->fail("не удалось подключиться к серверу", h->dbc, rc)};
    h->connected = true;
    rc = h->stmt.alloc(SQL_HANDLE_STMT, h->dbc.get());
    if (!ok(rc)) return {{}, h->fail("не удалось подготовить запрос ODBC", h->dbc, rc)};
    // The constructor is private, which std::make_unique could not call.
    return {std::unique_ptr<Session>(new Session(std::move(h))), {}};
}

namespace {

// With Failed, the reader leaves the return code in rc for the caller's error text. With Null,
// whatever the reader left in value has no meaning.
enum class Got { Value, Null, Failed };

// The column's value as wide text, read piece by piece.
Got readWide(SQLHSTMT stmt, std::string& value, SQLRETURN& rc) {
    std::u16string all;
    SQLWCHAR buf[4096];
    // Each SQLGetData call continues where the last one stopped. A value of 5000 characters gives
    // 4095 with SQL_SUCCESS_WITH_INFO, then the other 905 with SQL_SUCCESS, which ends the loop.
    for (;;) {
        SQLLEN ind = 0;
        rc = SQLGetData(stmt, 1, SQL_C_WCHAR, buf, sizeof buf, &ind);
        if (rc == SQL_NO_DATA) break;
        if (!ok(rc)) return Got::Failed;
        // Must come before the length is computed: SQL_NULL_DATA is negative and would turn into a
        // huge size.
        if (ind == SQL_NULL_DATA) return Got::Null;
        const size_t room = sizeof buf / sizeof buf[0] - 1;  // less the terminator
        // The indicator tells the bytes that were left before this call, not the bytes delivered,
        // and may be SQL_NO_TOTAL; in both cases a full buffer is what arrived.
        size_t n = (ind == SQL_NO_TOTAL || static_cast<size_t>(ind) / sizeof(SQLWCHAR) > room)
                       ? room
                       : static_cast<size_t>(ind) / sizeof(SQLWCHAR);
        all.append(reinterpret_cast<const char16_t*>(buf), n);
        if (rc == SQL_SUCCESS) break;
    }
    // Converted once the pieces are joined, because a surrogate pair may be split between two of
    // them.
    value = FromUTF16(all);
    return Got::Value;
}

// The column's value as bytes, read piece by piece.
Got readBytes(SQLHSTMT stmt, std::string& value, SQLRETURN& rc) {
    std::string all;
    char buf[8192];
    for (;;) {
        SQLLEN ind = 0;
        rc = SQLGetData(stmt, 1, SQL_C_BINARY, buf, sizeof buf, &ind);
        if (rc == SQL_NO_DATA) break;
        if (!ok(rc)) return Got::Failed;
        if (ind == SQL_NULL_DATA) return Got::Null;
        // Binary data has no terminator, so the whole buffer counts: 10000 bytes arrive as 8192
        // and then 1808.
        size_t n = (ind == SQL_NO_TOTAL || static_cast<size_t>(ind) > sizeof buf)
                       ? sizeof buf
                       : static_cast<size_t>(ind);
        all.append(buf, n);
        if (rc == SQL_SUCCESS) break;
    }
    value = FormatBytes(all);
    return Got::Value;
}

// For types of fixed size, which arrive in one call. On NULL or failure v normally keeps the value
// that the caller gave it.
template <class T>
Got readFixed(SQLHSTMT stmt, SQLSMALLINT cType, T& v, SQLRETURN& rc) {
    SQLLEN ind = 0;
    rc = SQLGetData(stmt, 1, cType, &v, sizeof v, &ind);
    if (!ok(rc)) return Got::Failed;
    return ind == SQL_NULL_DATA ? Got::Null : Got::Value;
}

// The first column of the current row as text, by its SQL type.
Got readValue(SQLHSTMT stmt, SQLSMALLINT type, std::string& value, SQLRETURN& rc) {
    // The formatting below runs whatever g is: a NULL bit leaves "false" in value together with
    // Got::Null. Callers must therefore look at the returned state first.
    Got g;
    switch (type) {
        case SQL_BIT: {
            unsigned char b = 0;
            g = readFixed(stmt, SQL_C_BIT, b, rc);
            value = b ? "true" : "false";
            return g;
        }
        // Read as a float and not as a double, so that the shortest digits are those of the float:
        // 0.1 stays "0.1" and does not become 0.10000000149011612.
        case SQL_REAL: {
            float f = 0;
            g = readFixed(stmt, SQL_C_FLOAT, f, rc);
            value = FormatFloat(f);
            return g;
        }
        case SQL_FLOAT:
        case SQL_DOUBLE: {
            double d = 0;
            g = readFixed(stmt, SQL_C_DOUBLE, d, rc);
            value = FormatDouble(d);
            return g;
        }
        case SQL_TYPE_DATE: {
            SQL_DATE_STRUCT d{};
            g = readFixed(stmt, SQL_C_TYPE_DATE, d, rc);
            value = FormatDate(d.year, d.month, d.day);
            return g;
        }
        case SQL_TYPE_TIMESTAMP: {
            SQL_TIMESTAMP_STRUCT t{};
            g = readFixed(stmt, SQL_C_TYPE_TIMESTAMP, t, rc);
            // The fraction is in billionths of a second, the unit that FormatTimestamp expects.
            value = FormatTimestamp(t.year, t.month, t.day, t.hour, t.minute, t.second, t.fraction);
            return g;
        }
        case SQL_TYPE_TIME:
        case kSSTime2:
        case kSSTimestampOffset:
            g = readWide(stmt, value, rc);
            value = NormalizeDateTimeText(value);
            return g;
        case SQL_DECIMAL:
        case SQL_NUMERIC:
            // Read as text so that every digit survives; a double would round long decimals.
            g = readWide(stmt, value, rc);
            value = NormalizeDecimalText(value);
            return g;
        case SQL_BINARY:
        case SQL_VARBINARY:
        case SQL_LONGVARBINARY:
            return readBytes(stmt, value, rc);
        default:
            // Text, integers (their decimal text), unique identifiers and the rest.
            return readWide(stmt, value, rc);
    }
}

}  // namespace

// The loop takes one result per pass, and rc carries the state between the steps. All batches
// share one statement handle, so its cursor has to be closed before the next batch can run.
Result<std::vector<std::string>> Session::Run(const std::string& batch, int number) {
    SQLHSTMT stmt = h_->stmt.get();
    const std::string where = "пакет " + std::to_string(number);
    std::u16string text = ToUTF16(batch);
    SQLRETURN rc = SQLExecDirectW(stmt, wide(text), static_cast<SQLINTEGER>(text.size()));
    // SQL_NO_DATA is no failure here: an UPDATE or DELETE that touches no row returns it.
    if (!ok(rc) && rc != SQL_NO_DATA) {
        // Built before SQLFreeStmt, because a further call on the handle discards its diagnostics.
        Error e = h_->fail(where + " отклонён сервером", h_->stmt, rc);
        SQLFreeStmt(stmt, SQL_CLOSE);
        return {{}, e};
    }

    std::vector<std::string> values;
    bool firstSeen = false;  // the first result with columns has been read
    for (;;) {
        SQLSMALLINT columns = 0;
        // After SQL_NO_DATA there is no result to describe, so columns stays 0 and the loop goes
        // on to the next one. This can happen on the first pass alone, since further down
        // SQL_NO_DATA ends the loop.
        if (rc != SQL_NO_DATA) {
            rc = SQLNumResultCols(stmt, &columns);
            if (!ok(rc)) return {{}, h_->fail(where + ": не удалось прочитать результат", h_->stmt, rc)};
        }
        if (columns > 0) {
            const bool collect = !firstSeen;
            firstSeen = true;
            SQLSMALLINT type = SQL_UNKNOWN_TYPE;
            if (collect) {
                SQLWCHAR name[256];
                SQLSMALLINT nameLen = 0, digits = 0, nullable = 0;
                SQLULEN size = 0;
                rc = SQLDescribeColW(stmt, 1, name, 256, &nameLen, &type, &size, &digits, &nullable);
                if (!ok(rc))
                    return {{}, h_->fail(where + ": не удалось прочитать описание столбца", h_->stmt, rc)};
            }
            // Rows of later results are read too: an error that a statement
            // raises while it sends its rows arrives among them.
            for (std::int64_t row = 1;; ++row) {
                rc = SQLFetch(stmt);
                if (rc == SQL_NO_DATA) break;
                if (!ok(rc))
                    return {{}, h_->fail(where + ": ошибка при чтении строк результата", h_->stmt, rc)};
                if (!collect) continue;
                // Checked for each row and not for the result, so a result of two columns without
                // rows passes and gives no values.
                if (columns != 1) {
                    SQLFreeStmt(stmt, SQL_CLOSE);
                    return {{}, Errorf("%s: строка %d результата содержит %d столбца(ов), а читается "
                                       "только один",
                                       where, row, static_cast<int>(columns))};
                }
                std::string value;
                Got g = readValue(stmt, type, value, rc);
                if (g == Got::Failed)
                    return {{}, h_->fail(where + ": не удалось прочитать значение строки " +
                                             std::to_string(row),
                                         h_->stmt, rc)};
                if (g == Got::Null) {
                    SQLFreeStmt(stmt, SQL_CLOSE);
                    return {{}, Errorf("%s: значение в строке %d результата равно NULL и не может быть "
                                       "прочитано как текст",
                                       where, row)};
                }
                values.push_back(std::move(value));
            }
        }
        // Moves to the next statement's result; a success returned here is the rc with which the
        // next pass starts.
        rc = SQLMoreResults(stmt);
        if (rc == SQL_NO_DATA) break;
        if (!ok(rc)) {
            // A later statement of the batch failed.
            return {{}, h_->fail(where + " отклонён сервером", h_->stmt, rc)};
        }
    }
    SQLFreeStmt(stmt, SQL_CLOSE);
    return {std::move(values), {}};
}

}  // namespace velmor::sql::odbc
