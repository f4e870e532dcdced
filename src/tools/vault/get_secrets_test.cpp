/*
 * Checks the two decoders and the printed form of VaultServer on literal JSON texts, without a
 * server or a login. The tables of cases pin down how the decoders differ: server data ignores
 * letter case and unknown keys, while a secret table keeps exact keys and refuses any value that
 * is neither a string nor null. Failing cases also check that a secret value stays out of the
 * error text.
 */
#include "tools/vault/get_secrets.h"

#include <gtest/gtest.h>

#include "tools/common/processes.h"

namespace velmor::vault {
namespace {

// Each member has a text of its own, so two swapped members would show in the printed result.
VaultServer full() {
    VaultServer s;
    s.VELMOR_PATH = "C:\\velmor";
    s.CLUSTER_1C_USER = "cadmin";
    s.CLUSTER_1C_PASS = "cpass";
    s.COMMON_1C_USER = "user1c";
    s.COMMON_1C_USER_PASSWORD = "upass";
    s.JENKINS_USER = "jenkins";
    s.JENKINS_PASS = "jpass";
    s.MSSQL_1C_USER = "sa1c";
    s.MSSQL_1C_PASS = "spass";
    s.TEMP_SQL_FILE = "C:\\tmp\\q.sql";
    return s;
}

// Joins ten members with nine bars, so the position of a text tells its member: in "|||||j||||"
// five bars come first, which makes j the sixth member, JENKINS_USER. The test values hold no bar
// themselves.
std::string fields(const VaultServer& s) {
    return s.VELMOR_PATH + "|" + s.CLUSTER_1C_USER + "|" + s.CLUSTER_1C_PASS + "|" +
           s.COMMON_1C_USER + "|" + s.COMMON_1C_USER_PASSWORD + "|" + s.JENKINS_USER + "|" +
           s.JENKINS_PASS + "|" + s.MSSQL_1C_USER + "|" + s.MSSQL_1C_PASS + "|" + s.TEMP_SQL_FILE;
}

TEST(DecodeServerSecret, MembersByNameWithoutRegardToCase) {
    struct Case {
        const char* raw;
        const char* want;  // the members joined by "|"
    } cases[] = {
        {R"({"VELMOR_PATH":"C:\\velmor","CLUSTER_1C_USER":"cadmin","CLUSTER_1C_PASS":"cpass",
            "COMMON_1C_USER":"user1c","COMMON_1C_USER_PASSWORD":"upass","JENKINS_USER":"jenkins",
            "JENKINS_PASS":"jpass","MSSQL_1C_USER":"sa1c","MSSQL_1C_PASS":"spass",
            "TEMP_SQL_FILE":"C:\\tmp\\q.sql"})",
         "C:\\velmor|cadmin|cpass|user1c|upass|jenkins|jpass|sa1c|spass|C:\\tmp\\q.sql"},
        {R"({"jenkins_user":"j","Mssql_1c_Pass":"p","temp_sql_file":"t"})", "|||||j|||p|t"},
        // unknown keys are ignored, whatever their value
        {R"({"JENKINS_USER":"j","OTHER":5,"nested":{"a":1},"JENKINS":"x"})", "|||||j||||"},
        // null leaves a member empty
        {R"({"JENKINS_USER":null,"JENKINS_PASS":"p"})", "||||||p|||"},
        {R"({})", "|||||||||"},
        {"null", "|||||||||"},
        // of two spellings of one key the later wins
        {R"({"jenkins_user":"first","JENKINS_USER":"second"})", "|||||second||||"},
        {R"({"VELMOR_PATH":"Путь к программе"})", "Путь к программе|||||||||"},
    };
    for (const Case& c : cases) {
        Result<VaultServer> r = DecodeServerSecret(c.raw);
        // ASSERT leaves the test at the first text that fails to decode, as the fields would mean
        // nothing then; the comparison after it lets the other cases run on.
        ASSERT_FALSE(r.err) << c.raw << ": " << r.err.text();
        EXPECT_EQ(fields(r.value), c.want) << c.raw;
    }
}

TEST(DecodeServerSecret, NonStringValuesFail) {
    struct Case {
        const char* raw;
        const char* type;
    } cases[] = {
        {R"({"JENKINS_PASS":987654321})", "число"},
        {R"({"mssql_1c_pass":12.5})", "число"},
        {R"({"CLUSTER_1C_PASS":true})", "логическое значение"},
        {R"({"VELMOR_PATH":{"a":"b"}})", "объект"},
        {R"({"TEMP_SQL_FILE":["a"]})", "массив"},
        {R"(["JENKINS_USER"])", "массив"},
        {R"("text")", "строка"},
    };
    // The first five texts fail at a member's value, the last two because the whole secret is not
    // an object; both kinds of error must name the JSON type found.
    for (const Case& c : cases) {
        Result<VaultServer> r = DecodeServerSecret(c.raw);
        ASSERT_TRUE(r.err) << c.raw;
        EXPECT_NE(r.err.text().find(c.type), std::string::npos) << r.err.text();
        // a password's value never reaches the error text
        EXPECT_EQ(r.err.text().find("987654321"), std::string::npos) << r.err.text();
    }
}

TEST(DecodeSecretTable, ExactKeysNullAsEmpty) {
    Result<SecretTable> r =
        DecodeSecretTable(R"({"zemt_sync":"pw","Zemt_Sync":"other","AccessId":"AK","empty":null})");
    ASSERT_FALSE(r.err) << r.err.text();
    // Two keys that differ only in letter case stay separate entries here, where
    // DecodeServerSecret would let the later one win.
    EXPECT_EQ(r.value, (SecretTable{{"zemt_sync", "pw"}, {"Zemt_Sync", "other"}, {"AccessId", "AK"},
                                    {"empty", ""}}));

    r = DecodeSecretTable("null");
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_TRUE(r.value.empty());
}

TEST(DecodeSecretTable, AnyNonStringValueFails) {
    // The first four texts hold a bad value under some key; the last two are no object at all.
    for (const char* raw : {R"({"AccessId":"AK","SecretKey":12345})", R"({"unused":false})",
                            R"({"x":{"y":"z"}})", R"({"x":[]})", R"([])", R"(7)"}) {
        Result<SecretTable> r = DecodeSecretTable(raw);
        EXPECT_TRUE(r.err) << raw;
        EXPECT_EQ(r.err.text().find("12345"), std::string::npos) << r.err.text();
    }
}

TEST(VaultServerString, MasksPasswordsAndShowsEmptyAsNothing) {
    const std::string m = kHiddenMask;
    EXPECT_EQ(full().String(), "{C:\\velmor cadmin " + m + " user1c " + m + " jenkins " + m +
                                   " sa1c " + m + " C:\\tmp\\q.sql}");

    VaultServer s = full();
    s.CLUSTER_1C_PASS.clear();
    s.JENKINS_USER.clear();
    s.TEMP_SQL_FILE.clear();
    // Separators stay when a member is empty: the cleared CLUSTER_1C_PASS leaves two blanks
    // between cadmin and user1c, and the cleared TEMP_SQL_FILE leaves one before the brace.
    EXPECT_EQ(s.String(), "{C:\\velmor cadmin  user1c " + m + "  " + m + " sa1c " + m + " }");

    // Ten empty members leave just the nine blanks between them.
    EXPECT_EQ(VaultServer{}.String(), "{         }");
}

}  // namespace
}  // namespace velmor::vault
