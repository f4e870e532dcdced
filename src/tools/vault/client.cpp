/*
 * Logs in to a Vault server over HTTP and fetches one secret as JSON text. ReadRawSecret runs the
 * whole path: Connect builds a client and logs it in, then Read sends the token that Login stored,
 * so Login has to come first. Both requests go through send, which repeats them on passing trouble
 * and leaves other statuses for the caller to judge. The answers are parsed by free functions that
 * need no connection. Failures travel back as Error values, with most layers putting their own
 * prefix before the reason.
 */
#include "tools/vault/client.h"

#include <cstdio>

#include "base/secrets.h"
#include "base/strings.h"
#include "http/http_client.h"
#include "logger/logger.h"
#include "tools/vault/json_text.h"

namespace velmor::vault {

namespace {

const logger::Logger log{logPrefix};

const char* const kLoginPath = "auth/approle/login";

// Whether s begins with prefix, ASCII letters compared without case.
bool startsWithNoCase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

// Vault's "errors" list of a refused request, joined and cut to a readable
// size; empty when the body holds none.
std::string vaultErrors(const std::string& body) {
    // A body that can't be decoded yields no text instead of an error: the caller is already
    // describing a failure and still has the status code.
    Result<Json> decoded = DecodeJson(body, "ответ vault");
    if (decoded.err) return {};
    const Json& j = decoded.value;
    if (!j.is_object()) return {};
    auto it = j.find("errors");
    if (it == j.end() || !it->is_array()) return {};
    std::string out;
    for (const Json& e : *it) {
        // Entries of other types are skipped, so ["a", 5, "b"] becomes "a; b".
        if (!e.is_string()) continue;
        if (!out.empty()) out += "; ";
        out += e.get<std::string>();
    }
    return CutText(out);
}

// "код ответа 403, ошибки vault: permission denied"
std::string statusText(const http::Response& r) {
    std::string out = Sprintf("код ответа %d", static_cast<std::int64_t>(r.status));
    std::string errs = vaultErrors(r.body);
    if (!errs.empty()) out += ", ошибки vault: " + errs;
    return out;
}

bool success(const http::Response& r) { return r.status >= 200 && r.status < 300; }

bool blank(std::string_view s) {
    // npos comes back both for an empty text and for one of whitespace only.
    return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

// A null transport selects libcurl; New and Connect pass null on when their caller gave none.
Client::Client(std::string address, std::unique_ptr<http::Transport> transport)
    : address_(std::move(address)),
      http_(transport ? std::move(transport) : http::NewCurlTransport()) {}

std::string Client::url(std::string_view apiPath) const {
    return address_ + "/v1/" + std::string(apiPath);
}

// The lambda overwrites sent on each try, so after retry::Run it holds the outcome of the last
// one.
Result<http::Response> Client::send(const std::string& what, const http::Request& req) {
    Result<http::Response> sent;
    Error why = retry::Run(
        what, {retries, retryDelayMs, sleep},
        [](const std::string& line) { log.Info(line); },
        [&]() -> Error {
            sent = http_.Send(req);
            if (sent.err) return sent.err;
            // Only server trouble is turned into an error here. A 400 or 404 ends the retries as a
            // normal answer, which is why Login and Read must check the status themselves.
            if (retry::StatusKind(sent.value.status) != ErrorKind::ServerTrouble) return {};
            return Errorf("%s %s: %s", req.method, req.url, statusText(sent.value))
                .As(ErrorKind::ServerTrouble)
                .WithRetryAfter(sent.value.retryAfter());
        });
    // After the last failed try sent may still hold a 503 with no error set, so the error is
    // returned with an empty response instead.
    if (why) return {{}, why};
    return sent;
}

Result<std::unique_ptr<Client>> Client::New(const std::string& address,
                                             std::unique_ptr<http::Transport> transport) {
    // rest is only a view for the check. An unknown scheme empties it, which leads to the same
    // error as a missing host.
    std::string_view rest = address;
    if (startsWithNoCase(rest, "https://")) rest.remove_prefix(8);
    else if (startsWithNoCase(rest, "http://")) rest.remove_prefix(7);
    else rest = {};
    const size_t hostEnd = rest.find_first_of("/?#");
    if (rest.substr(0, hostEnd).empty())
        return {{}, Errorf("адрес сервера %q не является URL вида https://сервер[:порт]", address)};
    // url() adds "/v1/" with its own slash, so a trailing one here would be doubled. A path inside
    // the address is kept.
    std::string trimmed = address;
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
    return {std::unique_ptr<Client>(new Client(std::move(trimmed), std::move(transport))), {}};
}

Error Client::Login(const std::string& roleId, std::string secretId) {
    log.Info("Вход в vault с помощью аутентификации approle методом; roleId: " + roleId);

    // Whatever the server or a library later says, the secret id never
    // reaches the console or a log.
    HideSecret(secretId);

    // Empty credentials are caught before a request is made. The role id is tested first, so it is
    // the one reported when both are empty.
    Error prepare;
    if (roleId.empty()) {
        prepare = Error::New("no role ID provided for login");
    } else if (secretId.empty()) {
        prepare = Errorf("invalid secret ID: %w",
                         Error::New("secret ID for AppRole must be provided with a source file, "
                                    "environment variable, or plaintext string"));
    }
    if (prepare)
        return Errorf("Не удалось инициализировать метод approle аутентификации: %w", prepare);

    auto refused = [](const Error& reason) {
        return Errorf("Не удалось зайти с помощью approle метода: %w", reason);
    };

    http::Request req;
    req.method = "PUT";
    req.url = url(kLoginPath);
    req.headers.push_back({"Content-Type", "application/json"});
    try {
        // dump() throws when a string is not valid UTF-8. The exception is caught here and
        // replaced by a fixed message, so callers get an Error as for other failures.
        req.body = Json{{"role_id", roleId}, {"secret_id", secretId}}.dump();
    } catch (const nlohmann::json::exception&) {
        return refused(Error::New("role id или secret id не является текстом UTF-8"));
    }

    Result<http::Response> sent = send("вход в vault", req);
    if (sent.err) return refused(sent.err);
    const http::Response& resp = sent.value;
    // A refusal such as 400 reaches this point as an answer without an error; its body is read for
    // Vault's own reasons, not for a token.
    if (!success(resp)) return refused(Errorf("%s %s: %s", req.method, req.url, statusText(resp)));

    // An answer without any body brings no login information at all.
    if (blank(resp.body)) return Error::New("После входа никакой approle информации не было получено");

    Result<std::string> token = LoginFromAnswer(resp.body);
    if (token.err) return refused(token.err);
    // The token is hidden like the secret id, and before it is stored, so this has happened by the
    // time Read first sends it.
    HideSecret(token.value);
    token_ = token.value;

    log.Info("Вход в vault с помощью approle метода: УСПЕХ!");
    return {};
}

Result<std::string> LoginFromAnswer(std::string_view body) {
    Result<Json> decoded = DecodeJson(body, "ответ vault");
    if (decoded.err) return {{}, decoded.err};
    const Json& answer = decoded.value;
    // auth points into decoded.value and is valid only while decoded lives, hence the copy of the
    // token below.
    const Json* auth = nullptr;
    if (answer.is_object()) {
        auto it = answer.find("auth");
        if (it != answer.end() && it->is_object()) auth = &*it;
    }
    std::string token;
    if (auth != nullptr) {
        auto it = auth->find("client_token");
        if (it != auth->end() && it->is_string()) token = it->get<std::string>();
    }
    // A missing auth, a token of another type and an empty token all leave token empty and share
    // this one error.
    if (token.empty())
        return {{}, Error::New("в ответе vault нет токена клиента (auth.client_token)")};
    return {token, {}};
}

Result<std::unique_ptr<Client>> Connect(const config::Vault& c,
                                                const TransportFactory& transport) {
    auto failed = [](const Error& e) -> Result<std::unique_ptr<Client>> {
        return {{}, Errorf("Невозможно установить соединение с vault: %w", e)};
    };
    log.Info("Подключаемся к vault серверу по пути " + c.VaultURL);
    // An empty TransportFactory must not be called, since std::function would throw; nullptr makes
    // the client choose its default.
    Result<std::unique_ptr<Client>> client =
        Client::New(c.VaultURL, transport ? transport() : nullptr);
    if (client.err) return failed(Errorf("Не удалось инициализировать vault клиент: %w", client.err));
    // The client is handed out only after a successful login, so callers of Connect can read at
    // once.
    if (Error err = client.value->Login(c.RoleId, c.SecretId))
        return failed(Errorf("Ошибка входа в vault: %w", err));
    log.Info("Подключение к vault: УСПЕХ!");
    return client;
}

std::string SecretPath(std::string_view mountPath, std::string_view pathSecret,
                          const std::vector<std::string>& replacements) {
    std::string path = std::string(mountPath) + "/data/" + std::string(pathSecret);
    for (size_t i = 0; i < replacements.size(); ++i) {
        // Numbering starts at 1. Both percent signs belong to the search text, so "%1%" is not
        // found inside "%10%".
        const std::string placeholder = "%" + std::to_string(i + 1) + "%";
        const std::string& with = replacements[i];
        std::string out;
        size_t from = 0;
        // The search goes on in the old path while the result grows in out, so a replacement is
        // not searched again in its own round, and one that contains its own placeholder can't
        // loop. Later rounds do search it.
        for (size_t at; (at = path.find(placeholder, from)) != std::string::npos;
             from = at + placeholder.size()) {
            out.append(path, from, at - from);
            out += with;
        }
        // Copies the rest after the last match, or the whole path when nothing matched.
        out.append(path, from, std::string::npos);
        path = std::move(out);
    }
    return path;
}

Result<std::string> SecretFromAnswer(std::string_view body) {
    auto unreadable = [](const Error& reason) -> Result<std::string> {
        return {{}, Errorf("Не могу прочитать секрет: %w", reason)};
    };
    // An empty answer counts as a secret without pairs, not as a failure: the result is the JSON
    // text null.
    if (blank(body)) return {"null", {}};
    Result<Json> decoded = DecodeJson(body, "ответ vault");
    if (decoded.err) return unreadable(decoded.err);
    const Json& answer = decoded.value;
    if (!answer.is_object()) return unreadable(Error::New("ответ vault не является JSON-объектом"));
    auto data = answer.find("data");
    // A missing or null data also means no pairs, while a value of another type means the body is
    // no Vault answer and fails below.
    if (data == answer.end() || data->is_null()) return {"null", {}};
    if (!data->is_object()) return unreadable(Error::New("поле data ответа vault не является объектом"));
    auto pairs = data->find("data");
    // The type of the inner value is not checked: a null is dumped as "null", and an array or a
    // string is returned as its JSON text.
    if (pairs == data->end()) return {"null", {}};
    try {
        return {pairs->dump(), {}};
    } catch (const nlohmann::json::exception& e) {
        return {{}, Errorf("Ошибка в формате JSON секрета: %w", Error::New(e.what()))};
    }
}

Result<std::string> Client::Read(const std::string& secretPath) {
    http::Request req;
    req.method = "GET";
    // SecretPath escapes nothing, so the path is escaped here, just before it enters the URL.
    req.url = url(http::EscapePath(secretPath));
    req.headers.push_back({"X-Vault-Token", token_});
    Result<http::Response> sent = send("чтение секрета", req);
    auto unreadable = [](const Error& reason) -> Result<std::string> {
        return {{}, Errorf("Не могу прочитать секрет: %w", reason)};
    };
    if (sent.err) return unreadable(sent.err);
    const http::Response& resp = sent.value;
    // send does not treat 404 as an error. It is picked out before the general check so that the
    // message names the secret path.
    if (resp.status == 404)
        return unreadable(Errorf("нет секрета по пути %s (%s)", secretPath, statusText(resp)));
    if (!success(resp)) return unreadable(Errorf("%s %s: %s", req.method, req.url, statusText(resp)));
    return SecretFromAnswer(resp.body);
}

// The client lives only for this call, and its token goes with it. A connection error is passed on
// as Connect worded it, without the prefix that Read puts on its own failures.
Result<std::string> ReadRawSecret(const config::Vault& c, const std::string& secretPath,
                                  const TransportFactory& transport) {
    Result<std::unique_ptr<Client>> client = Connect(c, transport);
    if (client.err) return {{}, client.err};
    log.Info("Путь к секрету:" + secretPath);
    return client.value->Read(secretPath);
}

}  // namespace velmor::vault
