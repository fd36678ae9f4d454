/*
 * Manages sub-control accounts on top of storage's shared-table functions. It checks input, makes
 * salted SHA-256 digests with OpenSSL, makes random version 4 UUIDs as ids, and checks terminal
 * logins. Storage rows become Account values by copying every field except the digest. Id lookups
 * go through loadAccount, so a missing row comes back as ErrAccountNotFound. Updates, password
 * changes, deletes and permission writes first confirm that the account exists, then write,
 * logging either the failure or the success.
 */
#include "subcontrol/account.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <memory>

#include "logger/logger.h"
#include "storage/shared_tables.h"
#include "util/clock.h"
#include "util/text.h"

namespace velquon::subcontrol {

namespace {

// The salt is 16 random bytes written as 32 hex characters; the stored form is 32 + 1 + 64 = 97
// characters.
constexpr std::size_t kSaltHexLen = 32;
constexpr std::size_t kDigestHexLen = 64;
constexpr std::size_t kStoredLen = kSaltHexLen + 1 + kDigestHexLen;
// Counted in bytes, not characters: two characters that take three bytes each in UTF-8 already
// reach six.
constexpr std::size_t kMinPasswordBytes = 6;

// Each byte becomes two lower-case hex digits, high nibble first; 0x4f gives "4f".
std::string toHex(const unsigned char* data, std::size_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; i++) {
        out.push_back(kDigits[data[i] >> 4]);
        out.push_back(kDigits[data[i] & 0x0f]);
    }
    return out;
}

// Lower-case hex SHA-256 of salt text + password; empty when the digest cannot be computed.
std::string saltedDigest(const std::string& salt, const std::string& password) {
    // The unique_ptr frees the context on every return path, including the early ones.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx) return "";
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int len = 0;
    // If any step fails the result is empty, which callers catch by checking for 64 characters.
    if (EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), salt.data(), salt.size()) != 1 ||
        EVP_DigestUpdate(ctx.get(), password.data(), password.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), md.data(), &len) != 1) {
        return "";
    }
    return toHex(md.data(), len);
}

// The count is cast to int for RAND_bytes; callers pass 16.
bool randomBytes(unsigned char* out, std::size_t n) { return RAND_bytes(out, static_cast<int>(n)) == 1; }

int64_t nowSeconds() { return util::UnixSeconds(util::WallNow()); }

Account fromRecord(const storage::SubControlAccountRecord& r) {
    Account a;
    a.ID = r.ID;
    a.Username = r.Username;
    a.DisplayName = r.DisplayName;
    a.Enabled = r.Enabled;
    a.CreatedAt = r.CreatedAt;
    a.LastLoginAt = r.LastLoginAt;
    a.LastLoginIP = r.LastLoginIP;
    return a;
}

// Storage's not-found error becomes ErrAccountNotFound, and any other error passes through
// unchanged.
util::Error notFoundOr(const util::Error& e) { return e.IsNotFound() ? ErrAccountNotFound : e; }

// The stored row, with a missing one reported as ErrAccountNotFound.
util::Result<storage::SubControlAccountRecord> loadAccount(const std::string& id) {
    auto row = storage::GetSubControlAccount(id);
    if (!row.ok()) return notFoundOr(row.error());
    return row;
}

util::Status checkNewPassword(const std::string& password) {
    // Emptiness is checked first, so an empty password reports ErrEmptyPassword rather than
    // ErrPasswordTooShort.
    if (password.empty()) return ErrEmptyPassword;
    if (password.size() < kMinPasswordBytes) return ErrPasswordTooShort;
    return util::Status::Ok();
}

}  // namespace

util::OrderedJson ToJson(const Account& a) {
    util::OrderedJson j = util::OrderedJson::object();
    j["id"] = a.ID;
    j["username"] = a.Username;
    j["displayName"] = a.DisplayName;
    j["enabled"] = a.Enabled;
    j["createdAt"] = a.CreatedAt;
    if (a.LastLoginAt != 0) j["lastLoginAt"] = a.LastLoginAt;
    if (!a.LastLoginIP.empty()) j["lastLoginIP"] = a.LastLoginIP;
    return j;
}

// Both kind and message must match, which is how callers recognise the Err constants declared in
// the header.
bool IsError(const util::Error& e, const util::Error& which) {
    return e.kind == which.kind && e.message == which.message;
}

// A successful status never matches any error.
bool IsError(const util::Status& s, const util::Error& which) { return !s.ok() && IsError(s.error(), which); }

// The salt is hashed as its 32-character hex text, not as the raw bytes.
util::Result<std::string> hashPassword(const std::string& password) {
    std::array<unsigned char, kSaltHexLen / 2> raw{};
    if (!randomBytes(raw.data(), raw.size())) return ErrRandomFailed;
    std::string salt = toHex(raw.data(), raw.size());
    std::string digest = saltedDigest(salt, password);
    if (digest.size() != kDigestHexLen) return util::Error::Failed("计算密码摘要失败");
    return salt + ":" + digest;
}

bool verifyPassword(const std::string& password, const std::string& stored) {
    // A value under 65 characters, or one without ':' at index 32, is rejected before hashing. A
    // value that is not exactly 97 characters long is rejected after the digest is computed.
    if (stored.size() < kSaltHexLen + 1 + 32 || stored[kSaltHexLen] != ':') return false;
    std::string expected = saltedDigest(stored.substr(0, kSaltHexLen), password);
    if (stored.size() != kStoredLen || expected.size() != kDigestHexLen) return false;
    // CRYPTO_memcmp takes time that does not depend on where the bytes differ; the stored digest
    // must be in lower case to match.
    return CRYPTO_memcmp(stored.data() + kSaltHexLen + 1, expected.data(), kDigestHexLen) == 0;
}

// Sets the high nibble of byte 6 to 4, for version 4, and the top two bits of byte 8 to 10, for
// the variant. It then splits the 32 hex digits 8-4-4-4-12 with hyphens, giving 36 characters.
util::Result<std::string> newAccountID() {
    std::array<unsigned char, 16> b{};
    if (!randomBytes(b.data(), b.size())) return ErrRandomFailed;
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    std::string hex = toHex(b.data(), b.size());
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) +
           "-" + hex.substr(20);
}

util::Result<Account> CreateAccount(const std::string& username, const std::string& password,
                                    const std::string& displayName) {
    // Username, then password rules, then name clash are checked in that order, before any random
    // bytes are drawn.
    if (username.empty()) return ErrEmptyUsername;
    if (auto s = checkNewPassword(password); !s) return s.error();
    // A failed lookup counts as a free name; the unique constraint settles the rest.
    if (storage::GetSubControlAccountByUsername(username).ok()) return ErrUsernameTaken;

    // A failure to make the id is carried in digest, so both failures share one log line and
    // return.
    auto id = newAccountID();
    util::Result<std::string> digest =
        id.ok() ? hashPassword(password) : util::Result<std::string>(id.error());
    if (!digest.ok()) {
        logger::Error("创建副中控账户失败", util::Json{{"error", digest.message()}});
        return digest.error();
    }

    storage::SubControlAccountRecord row;
    row.ID = *id;
    row.Username = username;
    row.PasswordHash = *digest;
    row.DisplayName = displayName;
    row.Enabled = true;
    // Only CreatedAt is set; the last-login fields keep their defaults until a login is recorded.
    row.CreatedAt = nowSeconds();
    if (auto s = storage::CreateSubControlAccount(row); !s) {
        logger::Error("创建副中控账户失败", util::Json{{"error", s.message()}});
        return s.error();
    }
    logger::Success("创建副中控账户成功", util::Json{{"id", row.ID}, {"username", row.Username}});
    return fromRecord(row);
}

util::Status UpdateAccount(const std::string& id, const std::string& displayName, bool enabled) {
    // The whole loaded row is written back with only the display name and enabled flag changed.
    auto row = loadAccount(id);
    if (!row.ok()) return row.error();
    row->DisplayName = displayName;
    row->Enabled = enabled;
    if (auto s = storage::UpdateSubControlAccount(*row); !s) {
        logger::Error("更新副中控账户失败", util::Json{{"error", s.message()}});
        return s;
    }
    logger::Info("更新副中控账户成功",
                 util::Json{{"id", id}, {"displayName", displayName}, {"enabled", enabled}});
    return util::Status::Ok();
}

util::Status UpdatePassword(const std::string& id, const std::string& newPassword) {
    // Password rules are checked before the lookup; every change draws a fresh salt.
    if (auto s = checkNewPassword(newPassword); !s) return s;
    if (auto row = loadAccount(id); !row.ok()) return row.error();
    auto digest = hashPassword(newPassword);
    if (!digest.ok()) {
        logger::Error("更新副中控账户密码失败", util::Json{{"error", digest.message()}});
        return digest.error();
    }
    if (auto s = storage::UpdateSubControlAccountPassword(id, *digest); !s) {
        logger::Error("更新副中控账户密码失败", util::Json{{"error", s.message()}});
        return s;
    }
    logger::Info("更新副中控账户密码成功", util::Json{{"id", id}});
    return util::Status::Ok();
}

util::Status DeleteAccount(const std::string& id) {
    // The lookup first makes a missing id report ErrAccountNotFound.
    if (auto row = loadAccount(id); !row.ok()) return row.error();
    if (auto s = storage::DeleteSubControlAccount(id); !s) {
        logger::Error("删除副中控账户失败", util::Json{{"error", s.message()}});
        return s;
    }
    logger::Info("删除副中控账户成功", util::Json{{"id", id}});
    return util::Status::Ok();
}

util::Result<Account> GetAccount(const std::string& id) {
    auto row = loadAccount(id);
    if (!row.ok()) return row.error();
    return fromRecord(*row);
}

util::Result<std::vector<Account>> ListAccounts() {
    // The accounts keep the order in which storage returns them.
    auto rows = storage::ListSubControlAccounts();
    if (!rows.ok()) return rows.error();
    std::vector<Account> out;
    out.reserve(rows->size());
    for (const auto& r : *rows) out.push_back(fromRecord(r));
    return out;
}

util::Result<Login> ValidateLogin(const std::string& username, const std::string& password,
                                  const std::string& ip) {
    const util::Json who{{"username", username}, {"ip", ip}};
    auto row = storage::GetSubControlAccountByUsername(username);
    if (!row.ok()) {
        // A storage failure other than not-found is returned as it stands, without a warning.
        if (!row.IsNotFound()) return row.error();
        logger::Warn("副中控登录失败：账户不存在", who);
        return ErrAccountNotFound;
    }
    if (!verifyPassword(password, row->PasswordHash)) {
        logger::Warn("副中控登录失败：密码错误", who);
        return ErrWrongPassword;
    }
    if (!row->Enabled) {
        logger::Warn("副中控登录失败：账户已禁用", who);
        return ErrAccountDisabled;
    }
    (void)storage::UpdateSubControlAccountLogin(row->ID, ip);

    auto perms = GetAccountPermissions(row->ID);
    // Permissions are read after the login is recorded; a failure here returns the error even
    // though the login was already stored.
    if (!perms.ok()) return perms.error();

    logger::Success("副中控登录成功",
                    util::Json{{"username", username}, {"displayName", row->DisplayName}, {"ip", ip}});
    Login login;
    login.account = fromRecord(*row);
    // The returned account is given the current time and this ip directly instead of reading the
    // row again.
    login.account.LastLoginAt = nowSeconds();
    login.account.LastLoginIP = ip;
    login.permissions = std::move(*perms);
    return login;
}

util::Result<Permissions> GetAccountPermissions(const std::string& id) {
    auto p = storage::GetSubControlAllPermissions(id);
    if (!p.ok()) return p.error();
    return std::move(*p);
}

util::Status SetAccountPermissions(const std::string& id, const Permissions& permissions) {
    // The account must exist; the success log records how many entries each of the four lists
    // holds.
    if (auto row = loadAccount(id); !row.ok()) return row.error();
    Permissions copy = permissions;
    if (auto s = storage::SetSubControlAllPermissions(id, copy); !s) {
        logger::Error("设置副中控账户权限失败", util::Json{{"accountID", id}, {"error", s.message()}});
        return s;
    }
    logger::Info("设置副中控账户权限成功", util::Json{{"accountID", id},
                                                      {"acRooms", copy.ACRooms.size()},
                                                      {"lightRooms", copy.LightRooms.size()},
                                                      {"acGroups", copy.ACGroups.size()},
                                                      {"lightGroups", copy.LightGroups.size()}});
    return util::Status::Ok();
}

}  // namespace velquon::subcontrol
