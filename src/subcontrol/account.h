#pragma once

// Sub-control accounts: input checks, password digests, the terminals' login check. The rows live
// in the shared tables; these functions keep no state and the digest never leaves them.

#include <cstdint>
#include <string>
#include <vector>

#include "storage/types.h"
#include "util/json.h"
#include "util/result.h"

namespace velquon::subcontrol {

// An account as the page and the terminals see it: no digest.
struct Account {
    std::string ID;  // version 4 UUID
    std::string Username;
    std::string DisplayName;
    bool Enabled = false;
    int64_t CreatedAt = 0;    // Unix seconds
    int64_t LastLoginAt = 0;  // Unix seconds; 0: never
    std::string LastLoginIP;
};

// {"id","username","displayName","enabled","createdAt"[,"lastLoginAt"][,"lastLoginIP"]}; the last
// two are left out when 0 or empty.
util::OrderedJson ToJson(const Account& a);

// acRooms, lightRooms, acGroups, lightGroups; storage's ToJson writes them in that order.
using Permissions = storage::SubControlPermissions;

// What a successful login hands the server.
struct Login {
    Account account;
    Permissions permissions;
};

// The failures callers tell apart (with IsError); their messages are the texts to show.
inline const util::Error ErrAccountNotFound = util::Error::NotFound("账户不存在");
inline const util::Error ErrAccountDisabled = util::Error::Failed("账户已禁用");
inline const util::Error ErrWrongPassword = util::Error::Failed("密码错误");
inline const util::Error ErrUsernameTaken = util::Error::Failed("用户名已存在");
inline const util::Error ErrEmptyUsername = util::Error::Failed("用户名不能为空");
inline const util::Error ErrEmptyPassword = util::Error::Failed("密码不能为空");
inline const util::Error ErrPasswordTooShort = util::Error::Failed("密码长度至少6位");
// The secure random source failed; nothing was stored.
inline const util::Error ErrRandomFailed = util::Error::Failed("安全随机数生成失败");

bool IsError(const util::Error& e, const util::Error& which);
bool IsError(const util::Status& s, const util::Error& which);

util::Result<Account> CreateAccount(const std::string& username, const std::string& password,
                                    const std::string& displayName);
util::Status UpdateAccount(const std::string& id, const std::string& displayName, bool enabled);
util::Status UpdatePassword(const std::string& id, const std::string& newPassword);
// Removes the account with its room and group permissions.
util::Status DeleteAccount(const std::string& id);
util::Result<Account> GetAccount(const std::string& id);
// Newest first.
util::Result<std::vector<Account>> ListAccounts();

// The login of a terminal from `ip`. The password is checked before the enabled flag; a success
// records the login time and address.
util::Result<Login> ValidateLogin(const std::string& username, const std::string& password,
                                  const std::string& ip);

// Four lists, empty when nothing is stored; does not check that the account exists.
util::Result<Permissions> GetAccountPermissions(const std::string& id);
util::Status SetAccountPermissions(const std::string& id, const Permissions& permissions);

// The stored digest form: 32 lower-case hex characters of salt, ":", then the lower-case hex
// SHA-256 of the salt text followed by the password.
util::Result<std::string> hashPassword(const std::string& password);
bool verifyPassword(const std::string& password, const std::string& stored);
// A random version 4 UUID in its 36-character form.
util::Result<std::string> newAccountID();

}  // namespace velquon::subcontrol
