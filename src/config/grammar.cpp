/*
 * Builds the tree of commands and flags that describes the command line and the configuration
 * file, and fills a settings record with its defaults. makeGrammar writes the tree, Grammar keeps
 * the single copy of it, and Defaults walks that copy. An entry does not spell out its
 * command-line name: NameFromField derives it from the field name, so renaming a field in the
 * table changes what the user types. Each flag also carries an accessor that returns a typed
 * pointer into a given GlobalConf, and the type of that pointer decides whether the value is text,
 * a switch or a number.
 */
#include "config/grammar.h"

#include <cctype>

namespace velmor::config {

namespace {

// The character classes by which NameFromField cuts a field name; Other takes whatever is neither
// a letter nor a digit, such as an underscore.
enum class RunKind { Lower, Upper, Digit, Other };

// Takes an unsigned char because the C classification functions are undefined for negative values
// other than EOF, and a plain char may be negative.
RunKind kindOf(unsigned char c) {
    if (std::islower(c)) return RunKind::Lower;
    if (std::isupper(c)) return RunKind::Upper;
    if (std::isdigit(c)) return RunKind::Digit;
    return RunKind::Other;
}

// The fields of the record. F(x) gives the accessor of c.x.
#define F(path) [](GlobalConf& c) -> FieldPtr { return &c.path; }

// Shared by the upload commands of nextcloud and s-3. The doubled backslash puts a backslash and
// an n into the text, not a line break, and a test looks for exactly that in the printed help.
const char* const kPostfixHelp =
    "Окончание файла, которое будет добавлено к его имени при загрузке. Например --postfix "
    "latest и файл file.bak будет file_latest.bak \\n Работает вместе с --dir -d";
// This text and the next are shared by the two download commands, so they must stay true for both
// kinds of storage.
const char* const kAsHelp =
    "Имя, под которым сохранить скачанный файл в папке назначения, вместо последней части имени "
    "на сервере (например, когда то имя нельзя сохранить в Windows)";
const char* const kAllowUnverifiedHelp =
    "Сохранить файл, даже если его содержимое нечем сверить с хранилищем (шифрование на стороне "
    "хранилища, неизвестное разбиение на части, сервер без контрольной суммы); без этого флага "
    "такой файл не сохраняется под своим именем";
// Serves --dir of nextcloud upload and --dir-scan of s-3 upload, which is why it names neither
// flag.
const char* const kDirScanHelp =
    "Локальная папка, которая будет сканироваться и будет получен самый актуальный файл";
// This and the password text serve both rac and onec, whose flags of the same name fill separate
// fields of the record.
const char* const kClusterUserHelp = "Администратор кластера 1С, если нет то не указываем";
const char* const kClusterPassHelp = "Пароль от администратора кластера 1С";
// The texts from here to kDbPassHelp are used by createdbFlags, and so appear under both rac and
// onec.
const char* const kDbNameHelp = "Имя базы 1С, которую нужно создать";
const char* const kDbmsHelp =
    "Тип SQL, где нужно создать базу 1С. Варианты: MSSQLServer|PostgreSQL|IBMDB2|OracleDatabase";
const char* const kJobsUnblockHelp = "Разлокировка регламентных заданий в базе";
const char* const kDbServerHelp = "Адрес сервера баз данных";
const char* const kDbPassHelp = "Пароль пользователя базы данных с правами создания базы";
// Used by all three subcommands of vault.
const char* const kApiKeySecretsHelp = "Имя движка, в котором ищем секреты";

// The flags of "createdb", which the rac and onec commands share; Group is the
// command's group in the record. The two differ only in the user's help text.
template <auto Group>
std::vector<FlagSpec> createdbFlags(const char* dbUserHelp) {
    // Group is a template argument, not a function parameter, because the accessors capture
    // nothing and the member pointer must be known at compile time. With &GlobalConf::Rac the
    // first accessor returns the address of c.Rac.Createdb.DbName. DbServer and DbUser are marked
    // required but have defaults, so the user is not asked for them; DbName and DbPass have none
    // and must be given.
    return {
        {"DbName", "dbname", 0, nullptr, true, kDbNameHelp,
         [](GlobalConf& c) -> FieldPtr { return &((c.*Group).Createdb.DbName); }},
        {"Dbms", "dbms", 0, "MSSQLServer", false, kDbmsHelp,
         [](GlobalConf& c) -> FieldPtr { return &((c.*Group).Createdb.Dbms); }},
        {"JobsUnblock", "jobsunblock", 0, "false", false, kJobsUnblockHelp,
         [](GlobalConf& c) -> FieldPtr { return &((c.*Group).Createdb.JobsUnblock); }},
        {"DbServer", "dbserver", 0, "localhost", true, kDbServerHelp,
         [](GlobalConf& c) -> FieldPtr { return &((c.*Group).Createdb.DbServer); }},
        {"DbUser", "dbuser", 0, "_1CSrvUsr1", true, dbUserHelp,
         [](GlobalConf& c) -> FieldPtr { return &((c.*Group).Createdb.DbUser); }},
        {"DbPass", "dbpass", 0, nullptr, true, kDbPassHelp,
         [](GlobalConf& c) -> FieldPtr { return &((c.*Group).Createdb.DbPass); }},
    };
}

// A flag entry lists the field name, the configuration file's key, the short letter (0 for none),
// the default (null for none), whether it is required, the help and the accessor. A command entry
// lists its field name, key, help, flags, subcommands and, for a leaf, what it runs. The lists are
// positional, so two swapped strings still compile. Flag names are distinct along each path from
// the root to a leaf, which must stay so, because a group's flags are also accepted after its
// subcommand.
CommandSpec makeGrammar() {
    // The entries take a bare character pointer, so the string behind the default of --parallel
    // has to outlive this function; being static, it lasts as long as the table needs it.
    static const std::string parallelDefault = std::to_string(kDefaultParallel);
    // The group's address is the field NextcloudURL, typed as --nextcloud-url, which leaves --url
    // to the download subcommand. Both have the key url, but on different levels. Upload and List
    // repeat the same defaults for Id and Dirname, velmor and DB_backups, so that a plain list
    // shows the folder that a plain upload fills; change them together.
    CommandSpec nextcloud{
        "Nextcloud", "nextcloud", "Работа с nextcloud",
        {
            {"Login", "login", 0, nullptr, false, "Логин nextcloud", F(Nextcloud.Login)},
            {"Password", "password", 0, nullptr, false, "Пароль пользователя в nextcloud",
             F(Nextcloud.Password)},
            {"NextcloudURL", "url", 0, nullptr, false, "Адрес nextcloud, начинается с https://",
             F(Nextcloud.NextcloudURL)},
        },
        {
            {"Upload", "upload", "Загрузка данных в Nextcloud",
             {
                 {"Id", "id", 0, "velmor", false,
                  "Идентификатор клиента или какой-то другой вариант идентификации для лучшей "
                  "структуры на файлообменнике",
                  F(Nextcloud.Upload.Id)},
                 {"Postfix", "postfix", 0, "latest", false, kPostfixHelp,
                  F(Nextcloud.Upload.Postfix)},
                 {"Dir", "dir", 0, nullptr, false, kDirScanHelp, F(Nextcloud.Upload.Dir)},
                 {"Dirname", "dirname", 0, "DB_backups", false,
                  "Имя папки, которая будет создана на файлообменнике и в неё будет загружен "
                  "указанный файл. Шаблон загрузки будет PLAV/Sync/{Идентификатор клиента "
                  "(--id)}/{Имя сервера}/{Указанный параметр}. Если используется параметр "
                  "--dir, то тогда к шаблону загрузки добавляется имя этой дирректории. Можно "
                  "указать в виде foo/bar/z/test",
                  F(Nextcloud.Upload.Dirname)},
                 {"File", "file", 0, nullptr, false, "Файл, который будет загружен в nextcloud",
                  F(Nextcloud.Upload.File)},
             },
             {},
             Command::NextcloudUpload},
            {"List", "list", "Список файлов в Nextcloud и строки для их восстановления",
             {
                 {"Id", "id", 0, "velmor", false,
                  "Идентификатор клиента, как при загрузке (--id): вместе с именем сервера и "
                  "--dirname задаёт папку PLAV/Sync/{--id}/{Имя сервера}/{--dirname}, которая "
                  "показывается без --folder",
                  F(Nextcloud.List.Id)},
                 {"Dirname", "dirname", 0, "DB_backups", false,
                  "Имя папки с копиями на файлообменнике, как при загрузке (--dirname)",
                  F(Nextcloud.List.Dirname)},
                 {"Folder", "folder", 0, nullptr, false,
                  "Показать указанную папку от корня пользователя (например, "
                  "PLAV/Sync/velmor/SERVER/DB_backups с копиями другого сервера) вместо папки "
                  "этого сервера",
                  F(Nextcloud.List.Folder)},
                 {"Dest", "dest", 0, ".", false,
                  "Папка, которая подставляется в строки восстановления (--dest команды "
                  "nextcloud download)",
                  F(Nextcloud.List.Dest)},
             },
             {},
             Command::NextcloudList},
            {"Download", "download", "Получение данных из Nextcloud",
             {
                 {"URL", "url", 0, nullptr, false, "URL до скачиваемого файла",
                  F(Nextcloud.Download.URL)},
                 {"Dest", "dest", 0, nullptr, false,
                  "Путь до папки, куда нужно сохранить скачиваемый файл",
                  F(Nextcloud.Download.Dest)},
                 {"As", "as", 0, nullptr, false, kAsHelp, F(Nextcloud.Download.As)},
                 {"AllowUnverified", "allowUnverified", 0, "false", false, kAllowUnverifiedHelp,
                  F(Nextcloud.Download.AllowUnverified)},
             },
             {},
             Command::NextcloudDownload},
        }};

    // The field name S3 gives the command word s-3, while the key is s3. DirName has a capital N
    // and becomes --dir-name, unlike --dirname of nextcloud. The defaults of Id, DirPrefix and
    // DirName have to agree between Upload and List, or a plain list would look in another folder
    // than a plain upload fills. Both --parallel flags default to kDefaultParallel; the range 1 to
    // 16 stands only in their help and is not expressed by the entry.
    CommandSpec s3{
        "S3", "s3", "Работа с s3",
        {
            {"AccessId", "accessId", 0, nullptr, false, "AccessID в S3", F(S3.AccessId)},
            {"SecretKey", "secretKey", 0, nullptr, false, "SecretKey в S3", F(S3.SecretKey)},
            {"Url", "url", 0, nullptr, false, "Адрес s3, без https://", F(S3.Url)},
            {"Bucket", "bucket", 0, nullptr, false, "Имя бакета", F(S3.Bucket)},
            {"Region", "region", 0, nullptr, false, "Имя региона, если требуется то указываем",
             F(S3.Region)},
        },
        {
            {"Upload", "upload", "Загрузка данных в S3",
             {
                 {"Id", "id", 0, "velmor", false,
                  "Идентификатор клиента или какой-то другой вариант идентификации для лучшей "
                  "структуры на s3",
                  F(S3.Upload.Id)},
                 {"Postfix", "postfix", 0, "latest", false, kPostfixHelp, F(S3.Upload.Postfix)},
                 {"DirScan", "dirScan", 0, nullptr, false, kDirScanHelp, F(S3.Upload.DirScan)},
                 {"DirPrefix", "dirPrefix", 0, "Sync", false,
                  "Имя папки, от которой будет строиться путь хранения на s3. Шаблон загрузки "
                  "будет {Указанный параметр}/{Идентификатор клиента (--id)}/{Имя "
                  "сервера}/{--dirName}",
                  F(S3.Upload.DirPrefix)},
                 {"DirName", "dirName", 0, "DB_backups", false,
                  "Имя папки, которая будет создана на S3 и в неё будет загружен указанный файл. "
                  "Шаблон загрузки будет {Префикс --dir-prefix}/{Идентификатор клиента "
                  "(--id)}/{Имя сервера}/{Указанный параметр}. Если используется параметр "
                  "--dir, то тогда к шаблону загрузки добавляется имя этой дирректории. Можно "
                  "указать в виде foo/bar/z/test",
                  F(S3.Upload.DirName)},
                 {"File", "file", 0, nullptr, false, "Файл, который будет загружен в S3",
                  F(S3.Upload.File)},
                 {"Parallel", "parallel", 0, parallelDefault.c_str(), false,
                  "Сколько частей большого файла загружать одновременно (от 1 до 16)",
                  F(S3.Upload.Parallel)},
             },
             {},
             Command::S3Upload},
            {"List", "list", "Список объектов в S3",
             {
                 {"Id", "id", 0, "velmor", false,
                  "Идентификатор клиента, как при загрузке (--id): вместе с --dir-prefix, именем "
                  "сервера и --dir-name задаёт папку, которая показывается без --prefix",
                  F(S3.List.Id)},
                 {"DirPrefix", "dirPrefix", 0, "Sync", false,
                  "Имя папки, от которой строится путь хранения на s3, как при загрузке",
                  F(S3.List.DirPrefix)},
                 {"DirName", "dirName", 0, "DB_backups", false,
                  "Имя папки с копиями на S3, как при загрузке", F(S3.List.DirName)},
                 {"Prefix", "prefix", 0, nullptr, false,
                  "Показать объекты, имена которых начинаются с указанного текста, вместо папки "
                  "этого сервера",
                  F(S3.List.Prefix)},
                 {"All", "all", 0, "false", false, "Показать все объекты бакета", F(S3.List.All)},
             },
             {},
             Command::S3List},
            {"Download", "download", "Получение данных из S3",
             {
                 {"Object", "object", 0, nullptr, false,
                  "Полное имя объекта в бакете, например Sync/velmor/SERVER/DB_backups/base_latest.bak",
                  F(S3.Download.Object)},
                 {"Dest", "dest", 0, nullptr, false,
                  "Путь до папки, куда нужно сохранить скачиваемый файл", F(S3.Download.Dest)},
                 {"Parallel", "parallel", 0, parallelDefault.c_str(), false,
                  "Сколько частей файла скачивать одновременно (от 1 до 16)",
                  F(S3.Download.Parallel)},
                 {"As", "as", 0, nullptr, false, kAsHelp, F(S3.Download.As)},
                 {"AllowUnverified", "allowUnverified", 0, "false", false, kAllowUnverifiedHelp,
                  F(S3.Download.AllowUnverified)},
             },
             {},
             Command::S3Download},
        }};

    // The one group without subcommands: it is a leaf itself, so it carries a Command, and the
    // line may end after the word publication and its flags. ClusterPort points at a string, so
    // 1541 is kept as text and not as a number; the same holds for the ports of rac and onec.
    CommandSpec publication{
        "Publication", "publication", "Работа с публикацией баз 1С",
        {
            {"Remove", "remove", 0, "false", false, "Удалить указанную публикацию",
             F(Publication.Remove)},
            {"Db", "db", 0, nullptr, true, "Имя базы 1С", F(Publication.Db)},
            {"HostURL", "url", 0, "http://localhost", false,
             "URL сервера, указывается полностью с протоколом. Если локальная публикация - то "
             "http://localhost или http://{Имя сервера}",
             F(Publication.HostURL)},
            {"ClusterPort", "clusterPort", 0, "1541", false,
             "Порт службы 1С, обычно 1541. Указывается для формирования строки подключения к "
             "базе 1С",
             F(Publication.ClusterPort)},
            {"Webserver", "webserver", 0, "", false,
             "Запущенный вэб сервер, на котором нужно выполнить публикацию. Возможны варианты: "
             "apache2, apache22, apache24 или iis. Если не указано - то пытаемся сами определить "
             "по параметру URL",
             F(Publication.Webserver)},
            {"PublicDir", "publicdir", 0, nullptr, false,
             "Папка для создания публикаций, указывать без слэшей в конце. Если не указано - то "
             "парсится файл настроек Apache или IIS и находим упоминание о первом DocumentRoot "
             "или virtualDirectory",
             F(Publication.PublicDir)},
            {"PublicFile", "publicfile", 0, "./config/templates/default.vrd", false,
             "Файл default.vrd, на основе которого будет выполнена публикация. Если файл не "
             "указан, то ищется заготовленный файл по пути ./config/templates/default.vrd Если "
             "и его нет - то тогда публикация происходит со стандартными настройками 1С",
             F(Publication.PublicFile)},
        },
        {},
        Command::Publication};

    // ClusterUID is required on the group, not on the leaf, yet rac createdb asks for it together
    // with the leaf's own flags. Its run of capitals stays whole, which gives --cluster-uid.
    CommandSpec rac{
        "Rac", "rac", "Работа с RAC",
        {
            {"ClusterUser", "clusteruser", 0, "", false, kClusterUserHelp, F(Rac.ClusterUser)},
            {"ClusterPass", "clusterpass", 0, "", false, kClusterPassHelp, F(Rac.ClusterPass)},
            {"ClusterUID", "clusteruid", 0, nullptr, true, "UID кластера 1С", F(Rac.ClusterUID)},
            {"RasPort", "rasport", 0, "1545", false, "Порт службы RAS 1С, обычно 1545",
             F(Rac.RasPort)},
            {"Ver", "ver", 0, "", false,
             "Версия платформы 1С, которая используется на указанном сервере. Например "
             "8.3.20.2180",
             F(Rac.Ver)},
            {"Server", "server", 0, "", false,
             "Имя сервера, с которым работаем в рамках RAC. Например server-1c-sql",
             F(Rac.Server)},
        },
        {
            {"Createdb", "createdb", "Создание базы 1С с помощью RAC",
             createdbFlags<&GlobalConf::Rac>("Пользователь  базы данных с правами создания базы"),
             {},
             Command::RacCreatedb},
        }};

    // Createdb has the same flags as under rac but fills its own record: --db-name goes to
    // Onec.Createdb.DbName here. The field name has a single capital on purpose of the command
    // word: Onec gives onec, whereas OneC would give one-c.
    CommandSpec onec{
        "Onec", "onec", "Работа непосредственно с 1С",
        {
            {"ClusterUser", "clusteruser", 0, "", false, kClusterUserHelp, F(Onec.ClusterUser)},
            {"ClusterPass", "clusterpass", 0, "", false, kClusterPassHelp, F(Onec.ClusterPass)},
            {"Server", "server", 0, "", false,
             "Имя сервера, с которым работаем в 1C. Например server-1c-sql", F(Onec.Server)},
            {"Port", "port", 0, "1541", false, "Порт службы 1С, обычно 1541", F(Onec.Port)},
        },
        {
            {"Createdb", "createdb", "Создание базы 1С",
             createdbFlags<&GlobalConf::Onec>("Пользователь базы данных с правами создания базы"),
             {},
             Command::OnecCreatedb},
        }};

    // Port points at a 64-bit integer, unlike the ports of the other groups, so its value is
    // checked as a number, the help shows INT, and its default must be text that stoll can read.
    // SQLPassword becomes --sql-password, while Servername, with one capital, becomes
    // --servername.
    CommandSpec sql{
        "Sql", "sql", "Работа с mssql",
        {
            {"User", "user", 0, nullptr, false,
             "Пользователь MS SQL, если windows аутентификация, то нет нужды заполнять",
             F(Sql.User)},
            {"SQLPassword", "sqlpassword", 0, nullptr, false,
             "Пароль от пользователя для доступа в MS SQL, если windows аутентификация, то нет "
             "нужды заполнять",
             F(Sql.SQLPassword)},
            {"Database", "database", 0, "ZEMT_7RUQ_service_db", false,
             "Имя базы, к которой подключаемся. Если ничего не указано, то подключаемся к "
             "сервисной базе ZEMT_7RUQ_service_db",
             F(Sql.Database)},
            {"Port", "port", 0, "1433", false, "Порт подключения к MS SQL, обычно ", F(Sql.Port)},
            {"Servername", "servername", 0, "localhost", false, "Имя сервера, с которым работаем",
             F(Sql.Servername)},
        },
        {
            {"ExecFile", "execfile", "Выполнение скрипта MS SQL",
             {{"FilePath", "filepath", 0, nullptr, true,
               "Путь до файла, который нужно выполнить в MS SQL", F(Sql.ExecFile.FilePath)}},
             {},
             Command::SqlExecFile},
            {"ExecQuery", "execquery", "Выполнение запроса MS SQL",
             {{"Query", "query", 0, nullptr, true, "Запрос, который нужно выполнить в MS SQL",
               F(Sql.ExecQuery.Query)}},
             {},
             Command::SqlExecQuery},
        }};

    // Only ServerSecrets has a command of its own. The other two carry Command::SettingsOnly and
    // one more string that lists the commands their settings are for, so a new command that uses
    // them belongs in that list. Command and flag names inside such texts are typed by hand and do
    // not follow a renamed field. The default address is a macro, which must expand to a string
    // that lives as long as the table, as a literal does.
    CommandSpec vault{
        "Vault", "vault", "Работа с Vault",
        {
            {"VaultURL", "url", 0, VELMOR_DEFAULT_VAULT_URL, false, "URL сервера vault",
             F(Vault.VaultURL)},
            {"RoleId", "roleId", 0, nullptr, false,
             "ID роли для работы с Approle способа авторизации. Обязательно к заполнению, если "
             "не указан конфиг файл",
             F(Vault.RoleId)},
            {"SecretId", "secretId", 0, nullptr, false,
             "ID роли для работы с Approle. Обязательно к заполнению, если не указан конфиг файл",
             F(Vault.SecretId)},
        },
        {
            {"ServerSecrets", "serverSecrets", "Получение секретов сервера",
             {
                 {"ApiKeySecrets", "apiKeySecrets", 0, "secrets", false, kApiKeySecretsHelp,
                  F(Vault.ServerSecrets.ApiKeySecrets)},
                 {"SecretPath", "secretPath", 0, nullptr, false,
                  "Шаблон пути для получения информации по серверам",
                  F(Vault.ServerSecrets.SecretPath)},
                 {"ServerName", "serverName", 0, nullptr, false,
                  "Имя сервера, если не указано, то будет получено автоматически",
                  F(Vault.ServerSecrets.ServerName)},
                 {"JiraKey", "jiraKey", 0, nullptr, false, "Ключ проекта для клиента в Jira",
                  F(Vault.ServerSecrets.JiraKey)},
             },
             {},
             Command::VaultServerSecrets},
            {"NextcloudSecrets", "nextcloudSecrets",
             "Получение из vault пароля пользователя (параметр --secret-key) для обмена через "
             "Nextcloud",
             {
                 {"ApiKeySecrets", "apiKeySecrets", 0, "secrets", false, kApiKeySecretsHelp,
                  F(Vault.NextcloudSecrets.ApiKeySecrets)},
                 {"SecretPath", "secretPath", 0, "Internal/Services/Nextcloud", false,
                  "Путь до секретов Nextcloud", F(Vault.NextcloudSecrets.SecretPath)},
                 {"SecretKey", "secretKey", 0, "zemt_sync", false,
                  "Ключ, он же логин пользователя, у которого нужно узнать пароль.",
                  F(Vault.NextcloudSecrets.SecretKey)},
             },
             {},
             Command::SettingsOnly,
             "nextcloud upload, nextcloud list и nextcloud download"},
            {"S3Secrets", "s3Secrets",
             "Получение из vault AccessId и SecretKey (параметры --access-id --secret-key) для "
             "обмена через S3",
             {
                 {"ApiKeySecrets", "apiKeySecrets", 0, "secrets", false, kApiKeySecretsHelp,
                  F(Vault.S3Secrets.ApiKeySecrets)},
                 {"SecretPath", "secretPath", 0, "Internal/Services/S3/Velmor", false,
                  "Путь до секретов S3", F(Vault.S3Secrets.SecretPath)},
                 {"AccessId", "accessId", 0, "AccessId", false, "Ключ, он же логин для S3",
                  F(Vault.S3Secrets.AccessId)},
                 {"SecretKey", "secretKey", 0, "SecretKey", false, "Ключ, он же пароль для S3",
                  F(Vault.S3Secrets.SecretKey)},
             },
             {},
             Command::SettingsOnly,
             "s-3 upload, s-3 list и s-3 download"},
        }};

    // The root has no name, and its flags are accepted before, between and after the command
    // words. The order of the groups is the order in which the user sees them when a command is
    // missing. c and v are the only short letters in the tree; -h and --help have no entry, so no
    // field of the record stands for them. The groups are copied into the list, which the
    // accessors allow because they do not refer to these locals.
    return CommandSpec{
        "", "", "",
        {
            {"UseVault", "useVault", 0, "false", false,
             "Использовать Vault для получения секретной информации", F(UseVault)},
            {"ConfigFile", "configfile", 'c', "", false,
             "Относительный или абсолютный путь до yaml файла конфигурации, например "
             "./config/config.yaml",
             F(ConfigFile)},
            {"NotifyURL", "notifyUrl", 0, nullptr, false,
             "Адрес для отметок о запуске (протокол Healthchecks): в начале работы запрос на "
             "<адрес>/start, в конце на <адрес> при успехе или <адрес>/fail при ошибке",
             F(NotifyURL)},
            {"Version", "version", 'v', "false", false, "Показать версию программы.", F(Version)},
        },
        {nextcloud, s3, publication, rac, onec, sql, vault}};
}

#undef F

// Visits the whole tree, not just one chosen command, so each group ends up with its defaults. No
// two entries point at the same field, so the order of the visits does not matter.
void applyDefaults(const CommandSpec& cmd, GlobalConf& conf) {
    for (const FlagSpec& f : cmd.flags) {
        // Null means that there is no default, and the field keeps what the record was built with.
        // An empty text is a default and is assigned.
        if (f.def == nullptr) continue;
        // The pointer leads into the caller's record, so the assignments below change conf itself.
        FieldPtr p = f.ref(conf);
        const std::string def = f.def;
        // The type of the pointer picks the conversion. Only the exact word true switches a bool
        // on. The last branch takes whatever is left as a number, so a new kind of field needs a
        // branch of its own: get_if would return null there and be dereferenced. stoll throws when
        // the text does not start with a number, so such a default fails as soon as Defaults()
        // runs.
        if (auto s = std::get_if<std::string*>(&p)) **s = def;
        else if (auto b = std::get_if<bool*>(&p)) **b = def == "true";
        else **std::get_if<std::int64_t*>(&p) = std::stoll(def);
    }
    // The recursion ends at the leaves, whose lists of children are empty.
    for (const CommandSpec& c : cmd.children) applyDefaults(c, conf);
}

}  // namespace

// Cuts the name into runs of one character kind, hands the last capital of a run to the lower-case
// run after it, and joins the runs with hyphens in lower case. DbName is cut into D, b, N and ame,
// regrouped as Db and Name, and becomes db-name. S3Secrets becomes s-3-secrets, because a digit is
// a run of its own. An empty name, such as the root's, stays empty.
std::string NameFromField(std::string_view field) {
    std::vector<std::string> runs;
    RunKind last = RunKind::Other;
    for (size_t i = 0; i < field.size(); ++i) {
        RunKind k = kindOf(static_cast<unsigned char>(field[i]));
        // The test for i == 0 is needed besides the comparison: last starts as Other, so a name
        // beginning with such a character would otherwise be appended to a run that does not
        // exist.
        if (i == 0 || k != last) runs.emplace_back();
        runs.back() += field[i];
        last = k;
    }
    // In "SQLPassword" the runs are "SQLP" and "assword": the last capital
    // belongs to the word that follows.
    for (size_t i = 0; i + 1 < runs.size(); ++i) {
        // Both runs have a first character here: a run loses its capital only in its own turn, and
        // before that it can only have gained one. Neighbouring runs differ in kind, so a run that
        // has just grown from luster to Cluster is not followed by another lower-case run and is
        // not split again.
        if (kindOf(static_cast<unsigned char>(runs[i][0])) == RunKind::Upper &&
            kindOf(static_cast<unsigned char>(runs[i + 1][0])) == RunKind::Lower) {
            // The letter is copied before it is removed; the other order would move the wrong one
            // or read an empty run. In HostURL, H gives its only letter to ost and is left empty,
            // while URL has no lower-case run after it and stays whole.
            runs[i + 1].insert(runs[i + 1].begin(), runs[i].back());
            runs[i].pop_back();
        }
    }
    std::string out;
    for (const std::string& r : runs) {
        // A run of one capital is empty after the move. Without this skip DbName would come out as
        // db--name, since the emptied N would add a hyphen of its own.
        if (r.empty()) continue;
        // Tests the text so far and not the index, because the first run may be one of the emptied
        // ones.
        if (!out.empty()) out += '-';
        for (char c : r) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// Built anew on each call from the field name; the configuration file's key plays no part in it.
std::string FlagSpec::name() const { return NameFromField(field); }
namespace {
// The kind of a field is the kind of its pointer; any record will tell.
FieldPtr probe(FieldRef ref) {
    // Static, so that the returned pointer does not dangle. All callers share this record and its
    // values mean nothing: use the pointer for its type and do not write through it.
    static GlobalConf sample;
    return ref(sample);
}
}  // namespace

// Taken from the field's own type, so the table cannot disagree with the record: if UseVault
// became a string in GlobalConf, this would turn false without a change to the entry.
bool FlagSpec::isBool() const { return std::holds_alternative<bool*>(probe(ref)); }
// A flag for which both this and isBool are false holds text.
bool FlagSpec::isInt() const { return std::holds_alternative<std::int64_t*>(probe(ref)); }
// The same rule as for flags, so the field ServerSecrets gives the word server-secrets, whatever
// its key is.
std::string CommandSpec::name() const { return NameFromField(field); }

const CommandSpec& Grammar() {
    // Built on the first call, and the language guarantees a single initialisation even when
    // several threads arrive at once. The entries are not moved afterwards, so a pointer to one of
    // its flags can be kept, as a ParsedLine does with such pointers in given.
    static const CommandSpec grammar = makeGrammar();
    return grammar;
}

// The result differs from a freshly built GlobalConf: Sql.Port is 1433 and not 0, and
// S3.Download.Parallel is 4 and not 0. A flag without a default, required or not, keeps the
// record's initial value, and nothing here reports it. Each call returns a separate record that
// the caller may change.
GlobalConf Defaults() {
    GlobalConf conf;
    applyDefaults(Grammar(), conf);
    return conf;
}

}  // namespace velmor::config
