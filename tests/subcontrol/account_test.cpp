/*
 * Exercises the sub-control account store against a fresh database for each test. Creation checks
 * its input in a fixed order, and IDs are version-4 UUIDs. Passwords are stored as a 32-character
 * lower-case hex salt, a colon and a 64-character hex SHA-256 digest. Login refusals come back as
 * distinct errors and are logged without the password. The DbTest fixture opens storage before
 * each test, and raw() reads the tables through a second connection, so assertions can see stored
 * columns the API never returns. Tests holding a ScopedManualClock fix wall time, so stored
 * timestamps can be compared exactly.
 */
#include "subcontrol/account.h"

#include <gtest/gtest.h>

#include <chrono>

#include "storage/database.h"
#include "storage/shared_tables.h"
#include "support/db_fixture.h"
#include "util/clock.h"
#include "util/text.h"

namespace velquon::subcontrol {
namespace {

using AccountTest = testing::DbTest;
using Strings = std::vector<std::string>;

// True for an empty string too. Only digits and a to f pass, so an upper-case digit fails; the
// stored-hash checks use it on each side of the colon.
bool isLowerHex(const std::string& s) {
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Records a non-fatal failure instead of aborting, so the test goes on; on failure it answers a
// default-constructed Account.
Account mustCreate(const std::string& user, const std::string& password = "secret1",
                   const std::string& display = "") {
    auto a = CreateAccount(user, password, display);
    EXPECT_TRUE(a.ok()) << a.message();
    return a.ok() ? *a : Account{};
}

// alice is created first so the taken-name case has something to collide with.
TEST_F(AccountTest, CreateChecksItsInputInOrder) {
    mustCreate("alice");
    struct Case {
        std::string username, password;
        const util::Error* want;  // nullptr: created
    };
    // Length counts bytes, not characters. One Chinese character is 3 bytes and fails, and two are
    // 6 and pass, matching 12345 failing and 123456 passing. The alice/123 case shows the password
    // is checked before the name lookup.
    const Case cases[] = {
        {"", "", &ErrEmptyUsername},
        {"", "secret1", &ErrEmptyUsername},
        {"bob", "", &ErrEmptyPassword},
        {"bob", "12345", &ErrPasswordTooShort},
        {"bob", "中", &ErrPasswordTooShort},     // 3 bytes
        {"alice", "123", &ErrPasswordTooShort},  // the length is checked before the name
        {"alice", "123456", &ErrUsernameTaken},
        {"bob", "123456", nullptr},
        {"carol", "中文", nullptr},    // two Chinese characters are 6 bytes
        {"Alice", "123456", nullptr},  // names compare case-sensitively
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.username + "/" + c.password);
        auto got = CreateAccount(c.username, c.password, "");
        if (c.want == nullptr) {
            EXPECT_TRUE(got.ok()) << got.message();
        } else {
            ASSERT_FALSE(got.ok());
            // Both the error's identity and its exact message are checked, so a changed message
            // text fails even when the kind is right.
            EXPECT_TRUE(IsError(got.error(), *c.want)) << got.message();
            EXPECT_EQ(got.message(), c.want->message);
        }
    }
    // alice plus the three cases that succeed; every refused creation must leave no row.
    EXPECT_EQ(ListAccounts()->size(), 4u);
}

TEST_F(AccountTest, CreatedAccountAndItsStoredRow) {
    util::ScopedManualClock clock;
    const int64_t now = util::UnixSeconds(clock->WallNow());
    Account a = mustCreate("alice", "secret1", "前台");

    // The canonical 8-4-4-4-12 form: 32 hex digits and 4 hyphens.
    ASSERT_EQ(a.ID.size(), 36u);
    for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(a.ID[i], '-') << a.ID;
    EXPECT_EQ(a.ID[14], '4') << a.ID;                                          // version 4
    EXPECT_NE(std::string("89ab").find(a.ID[19]), std::string::npos) << a.ID;  // RFC 4122 variant
    EXPECT_NE(mustCreate("bob").ID, a.ID);

    EXPECT_EQ(a.Username, "alice");
    EXPECT_EQ(a.DisplayName, "前台");
    EXPECT_TRUE(a.Enabled);
    EXPECT_EQ(a.CreatedAt, now);
    // The key order is fixed, and an account that never logged in has no lastLoginAt or
    // lastLoginIP keys at all rather than nulls.
    EXPECT_EQ(util::Dump(ToJson(a)),
              R"({"id":")" + a.ID +
                  R"(","username":"alice","displayName":"前台","enabled":true,"createdAt":)" +
                  std::to_string(now) + "}");

    const std::string stored =
        raw().Text("SELECT password_hash FROM subcontrol_accounts WHERE username = 'alice'");
    // 97 = 32 salt characters + 1 colon + 64 hex digits of a 32-byte SHA-256 digest.
    ASSERT_EQ(stored.size(), 97u);
    EXPECT_EQ(stored[32], ':');
    EXPECT_TRUE(isLowerHex(stored.substr(0, 32)));
    EXPECT_TRUE(isLowerHex(stored.substr(33)));
    EXPECT_TRUE(verifyPassword("secret1", stored));
    // RawDb writes a NULL column as the text NULL, so this checks that no login time is stored
    // yet.
    EXPECT_EQ(raw().Text("SELECT last_login_at FROM subcontrol_accounts WHERE username = 'alice'"), "NULL");
}

TEST(PasswordDigest, IsSaltTextThenPasswordUnderSha256) {
    // The salt's 32 characters are hashed as text, followed by the password's UTF-8 bytes.
    const std::string stored =
        "0123456789abcdef0123456789abcdef:878fdf36635c7ab5aedc4b00b8111509e5d0529ff3481985c4e9cc29f41835b8";
    // A digest computed outside hashPassword must verify, which pins the exact bytes hashed rather
    // than only agreement between hashPassword and verifyPassword.
    EXPECT_TRUE(verifyPassword("pässwörd", stored));

    auto a = hashPassword("pässwörd");
    auto b = hashPassword("pässwörd");
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_NE(*a, *b);  // a new salt each time
    EXPECT_TRUE(verifyPassword("pässwörd", *a));
    EXPECT_TRUE(verifyPassword("pässwörd", *b));
}

// Only the exact 97-character lower-case salt:digest form is accepted; the cases cut the good
// value to 96, 65 or 64 characters or lengthen it to 98.
TEST(PasswordDigest, VerificationRefusesEveryOtherForm) {
    const std::string good =
        "0123456789abcdef0123456789abcdef:878fdf36635c7ab5aedc4b00b8111509e5d0529ff3481985c4e9cc29f41835b8";
    std::string upper = good;
    // Upper-cases only the digest, from index 33, so the case shows the digest text is compared
    // case-sensitively.
    for (std::size_t i = 33; i < upper.size(); i++) upper[i] = static_cast<char>(std::toupper(upper[i]));
    std::string noColon = good;
    // Replaces the separator at index 32, the 33rd character.
    noColon[32] = '-';
    struct Case {
        const char* name;
        std::string password, stored;
    };
    const Case cases[] = {
        {"wrong password", "passwörd", good},
        {"upper-case digest", "pässwörd", upper},
        {"one character more", "pässwörd", good + "0"},
        {"one character less", "pässwörd", good.substr(0, 96)},
        {"no colon at 33", "pässwörd", noColon},
        {"shortest shape", "pässwörd", good.substr(0, 65)},
        {"too short", "pässwörd", good.substr(0, 64)},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(verifyPassword(c.password, c.stored)) << c.name;
    }
}

// Refusals must come back as distinct errors, each logged with the user and peer address, and
// leave last_login_at unset. A successful login then stores the time and address and returns the
// account's permissions.
TEST_F(AccountTest, LoginOutcomes) {
    util::ScopedManualClock clock;
    Account alice = mustCreate("alice", "secret1");
    Account off = mustCreate("off", "secret1");
    // Disables off; the arguments are the display name, then the enabled flag.
    ASSERT_TRUE(UpdateAccount(off.ID, "", false).ok());
    testing::LogCapture logs;

    struct Case {
        std::string user, password;
        const util::Error* want;
        const char* logLine;
    };
    // ALICE shows that login matches names case-sensitively. off with a wrong password shows the
    // password is checked before the disabled flag.
    const Case refusals[] = {
        {"nobody", "secret1", &ErrAccountNotFound, "副中控登录失败：账户不存在"},
        {"ALICE", "secret1", &ErrAccountNotFound, "副中控登录失败：账户不存在"},
        {"alice", "wrong-pass", &ErrWrongPassword, "副中控登录失败：密码错误"},
        {"off", "wrong-pass", &ErrWrongPassword, "副中控登录失败：密码错误"},  // password before the flag
        {"off", "secret1", &ErrAccountDisabled, "副中控登录失败：账户已禁用"},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.user + "/" + c.password);
        auto got = ValidateLogin(c.user, c.password, "10.0.0.9");
        ASSERT_FALSE(got.ok());
        EXPECT_TRUE(IsError(got.error(), *c.want)) << got.message();
        EXPECT_TRUE(logs.Has({c.logLine, c.user, "10.0.0.9"}));
    }
    // No refusal records a login, not even the disabled account given its right password.
    EXPECT_EQ(raw().Column("SELECT IFNULL(last_login_at, 'NULL') FROM subcontrol_accounts"),
              (Strings{"NULL", "NULL"}));
    // The rejected password text must appear in no log line.
    for (const auto& line : logs.Lines()) EXPECT_EQ(line.find("wrong-pass"), std::string::npos) << line;

    // The four lists are AC rooms, light rooms, AC groups and light groups, in that order.
    ASSERT_TRUE(SetAccountPermissions(alice.ID, {{"101"}, {}, {"g1"}, {}}).ok());
    // Ninety seconds after creation, so a login time left at the creation time would be caught.
    clock->Advance(std::chrono::seconds(90));
    const int64_t now = util::UnixSeconds(clock->WallNow());
    auto ok = ValidateLogin("alice", "secret1", "10.0.0.7");
    ASSERT_TRUE(ok.ok()) << ok.message();
    EXPECT_EQ(ok->account.ID, alice.ID);
    EXPECT_EQ(ok->account.LastLoginAt, now);
    EXPECT_EQ(ok->account.LastLoginIP, "10.0.0.7");
    EXPECT_EQ(ok->permissions.ACRooms, Strings{"101"});
    EXPECT_EQ(ok->permissions.ACGroups, Strings{"g1"});
    EXPECT_TRUE(logs.Has({"副中控登录成功", "alice", "10.0.0.7"}));
    // SQLite's || joins the two stored columns, so one query checks both.
    EXPECT_EQ(
        raw().Text("SELECT last_login_at || ' ' || last_login_ip FROM subcontrol_accounts WHERE id = '" +
                   alice.ID + "'"),
        std::to_string(now) + " 10.0.0.7");
    auto read = GetAccount(alice.ID);
    ASSERT_TRUE(read.ok());
    const util::OrderedJson j = ToJson(*read);
    std::vector<std::string> keys;
    // OrderedJson keeps insertion order, so this pins the key order; after a login the two
    // last-login keys come last.
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (Strings{"id", "username", "displayName", "enabled", "createdAt", "lastLoginAt",
                             "lastLoginIP"}));
    EXPECT_EQ(j["lastLoginAt"], now);
}

// With storage closed, a login fails with the store's own error rather than a refusal such as
// not-found. Creation is then refused with that error and logged.
TEST_F(AccountTest, StoreFailuresAreNotRefusals) {
    mustCreate("alice");
    storage::Close();
    auto login = ValidateLogin("alice", "secret1", "10.0.0.1");
    ASSERT_FALSE(login.ok());
    EXPECT_FALSE(IsError(login.error(), ErrAccountNotFound));
    EXPECT_EQ(login.message(), "local database not initialized");

    testing::LogCapture logs;
    auto created = CreateAccount("bob", "secret1", "");  // the failed name lookup counts as free
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.message(), "local database not initialized");
    EXPECT_TRUE(logs.Has({"创建副中控账户失败", "local database not initialized"}));
}

// Each change to a missing ID answers not-found, but UpdatePassword checks the new password first.
// Reading permissions of a missing account succeeds with four empty lists.
TEST_F(AccountTest, OperationsOnAnUnknownAccount) {
    const std::string ghost = "00000000-0000-4000-8000-000000000000";
    EXPECT_TRUE(IsError(UpdateAccount(ghost, "x", true), ErrAccountNotFound));
    EXPECT_TRUE(IsError(UpdatePassword(ghost, "newsecret"), ErrAccountNotFound));
    EXPECT_TRUE(IsError(UpdatePassword(ghost, "short"), ErrPasswordTooShort));  // input first
    EXPECT_TRUE(IsError(UpdatePassword(ghost, ""), ErrEmptyPassword));
    EXPECT_TRUE(IsError(DeleteAccount(ghost), ErrAccountNotFound));
    EXPECT_TRUE(IsError(SetAccountPermissions(ghost, {}), ErrAccountNotFound));
    auto get = GetAccount(ghost);
    ASSERT_FALSE(get.ok());
    EXPECT_EQ(get.message(), "账户不存在");

    auto perms = GetAccountPermissions(ghost);
    ASSERT_TRUE(perms.ok());
    EXPECT_EQ(util::Dump(storage::ToJson(*perms)),
              R"({"acRooms":[],"lightRooms":[],"acGroups":[],"lightGroups":[]})");
}

// An empty display name is stored as given, and a new password replaces the hash so that only it
// logs in. The list is newest first, and deletion removes the account's permission rows.
TEST_F(AccountTest, UpdatesPasswordsAndDeletion) {
    util::ScopedManualClock clock;
    Account a = mustCreate("alice", "secret1", "A");
    // Five seconds apart, so bob's createdAt is later and decides the newest-first order.
    clock->Advance(std::chrono::seconds(5));
    Account b = mustCreate("bob");

    ASSERT_TRUE(UpdateAccount(a.ID, "", false).ok());
    auto read = GetAccount(a.ID);
    EXPECT_EQ(read->DisplayName, "");
    EXPECT_FALSE(read->Enabled);

    const std::string before =
        raw().Text("SELECT password_hash FROM subcontrol_accounts WHERE id = '" + a.ID + "'");
    ASSERT_TRUE(UpdatePassword(a.ID, "another1").ok());
    // Re-enabled before the logins below, since a disabled account with the right password is
    // refused.
    ASSERT_TRUE(UpdateAccount(a.ID, "A", true).ok());
    EXPECT_NE(raw().Text("SELECT password_hash FROM subcontrol_accounts WHERE id = '" + a.ID + "'"), before);
    // The old password now fails as a wrong password, not as an unknown account.
    EXPECT_TRUE(IsError(ValidateLogin("alice", "secret1", "x").error(), ErrWrongPassword));
    EXPECT_TRUE(ValidateLogin("alice", "another1", "x").ok());

    auto list = ListAccounts();
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].ID, b.ID);  // newest first

    ASSERT_TRUE(SetAccountPermissions(a.ID, {{"101"}, {"L1"}, {"g"}, {"h"}}).ok());
    ASSERT_TRUE(DeleteAccount(a.ID).ok());
    EXPECT_TRUE(IsError(GetAccount(a.ID).error(), ErrAccountNotFound));
    // alice was the only account with permissions, so empty tables show her rows went with her.
    EXPECT_EQ(raw().Int("SELECT COUNT(*) FROM subcontrol_permissions"), 0);
    EXPECT_EQ(raw().Int("SELECT COUNT(*) FROM subcontrol_group_permissions"), 0);
}

// Permissions round-trip list by list. A duplicate room in one list fails in the database rather
// than as a refusal, is logged with the account ID, and leaves the earlier permissions whole.
TEST_F(AccountTest, PermissionsRoundTripAndDuplicatesFailInTheStore) {
    Account a = mustCreate("alice");
    Permissions p{{"101", "102"}, {"L1"}, {"g1"}, {}};
    ASSERT_TRUE(SetAccountPermissions(a.ID, p).ok());
    auto read = GetAccountPermissions(a.ID);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->ACRooms, p.ACRooms);
    EXPECT_EQ(read->LightRooms, p.LightRooms);
    EXPECT_EQ(read->ACGroups, p.ACGroups);
    EXPECT_TRUE(read->LightGroups.empty());

    testing::LogCapture logs;
    auto s = SetAccountPermissions(a.ID, {{"103", "103"}, {}, {}, {}});
    ASSERT_FALSE(s.ok());
    EXPECT_FALSE(IsError(s, ErrAccountNotFound));
    EXPECT_TRUE(logs.Has({"设置副中控账户权限失败", a.ID}));
    EXPECT_EQ(GetAccountPermissions(a.ID)->ACRooms, p.ACRooms);
}

}  // namespace
}  // namespace velquon::subcontrol
