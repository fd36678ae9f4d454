/*
 * Keeps the remembered login in three global credential entries: the user name, the sealed
 * password, and a "true"/"false" remember flag. The page reaches save, read and clear through the
 * operation table. Each method runs under guardOperation with a named fallback result and takes
 * credentialsMu_, so a save, read or clear never sees another one half done. The owned SecretStore
 * seals the password before it is written and unseals it on read only when the remember flag is
 * exactly "true".
 */
#include "app/credentials.h"

#include "app/app.h"
#include "app/operation_edge.h"
#include "app/page_operations.h"
#include "logger/logger.h"
#include "platform/secret_store.h"
#include "storage/shared_tables.h"

namespace velquon::app {

using util::Json;

namespace {

// Keys of the three global credential entries; all three methods use the same keys, so a change
// here applies to every one of them.
constexpr const char* kLoginUsername = "login_username";
constexpr const char* kLoginPassword = "login_password";
constexpr const char* kLoginRemember = "login_remember";

}  // namespace

Credentials::Credentials(std::unique_ptr<platform::SecretStore> secrets) : secrets_(std::move(secrets)) {}

Credentials::~Credentials() = default;

SaveResult Credentials::SaveLoginCredentials(const LoginCredentials& credentials) {
    return guardOperation(
        "SaveLoginCredentials",
        [&] {
            util::MutexLock lock(credentialsMu_);
            if (credentials.RememberPassword) {
                // Protected first: when that fails nothing new is written and no older password
                // stays behind as if it were the one the user just chose to remember.
                auto sealed = secrets_->Protect(credentials.Password);
                if (!sealed) {
                    logger::Error("保护登录密码失败", Json{{"error", sealed.message()}});
                    // The failure path also drops any earlier sealed password and sets the flag to
                    // false, and it leaves the stored user name unchanged.
                    storage::DeleteGlobalCredential(kLoginPassword);
                    storage::SaveGlobalCredential(kLoginRemember, "false");
                    return SaveResult::Fail(sealed.message());
                }
                // The flag is written last, so a failed user name or password write returns before
                // the flag is touched.
                if (auto s = storage::SaveGlobalCredential(kLoginUsername, credentials.Username); !s)
                    return SaveResult::Fail(s.message());
                if (auto s = storage::SaveGlobalCredential(kLoginPassword, sealed.value()); !s)
                    return SaveResult::Fail(s.message());
                return fromStatus(storage::SaveGlobalCredential(kLoginRemember, "true"));
            }
            if (auto s = storage::SaveGlobalCredential(kLoginUsername, credentials.Username); !s)
                return SaveResult::Fail(s.message());
            // Without remembering, the sealed password is deleted before the flag goes to false;
            // the deletion's own result is not checked.
            storage::DeleteGlobalCredential(kLoginPassword);
            return fromStatus(storage::SaveGlobalCredential(kLoginRemember, "false"));
        },
        failedResult);
}

LoginCredentials Credentials::GetLoginCredentials() {
    return guardOperation(
        "GetLoginCredentials",
        [&] {
            util::MutexLock lock(credentialsMu_);
            LoginCredentials c;
            if (auto u = storage::GetGlobalCredential(kLoginUsername)) c.Username = u.value();
            auto remember = storage::GetGlobalCredential(kLoginRemember);
            // A missing flag, or any value other than exactly "true", counts as not remembered;
            // then only the user name is returned and the password stays empty.
            c.RememberPassword = remember && remember.value() == "true";
            if (!c.RememberPassword) return c;
            auto stored = storage::GetGlobalCredential(kLoginPassword);
            if (!stored) return c;
            auto opened = secrets_->Unprotect(stored.value());
            if (opened) {
                c.Password = std::move(opened.value());
            } else {
                logger::Warn("解密登录密码失败", Json{{"error", opened.message()}});
                c.Password = stored.value();
            }
            return c;
        },
        [](const std::string&) { return LoginCredentials{}; });
}

SaveResult Credentials::ClearLoginCredentials() {
    return guardOperation(
        "ClearLoginCredentials",
        [&] {
            util::MutexLock lock(credentialsMu_);
            // Deletion results are ignored and the fallback also answers Ok, so this reports
            // success whatever the store does.
            for (const char* key : {kLoginUsername, kLoginPassword, kLoginRemember})
                storage::DeleteGlobalCredential(key);
            return SaveResult::Ok();
        },
        [](const std::string&) { return SaveResult::Ok(); });
}

void addCredentialOperations(PageOperationTable& t) {
    // Each entry takes the App and the page's argument array; the save reads its object from
    // argument 0.
    t["SaveLoginCredentials"] = [](App& a, const Json& args) {
        return ToJson(a.credentials().SaveLoginCredentials(LoginCredentialsFromJson(ArgObject(args, 0))));
    };
    t["GetLoginCredentials"] = [](App& a, const Json&) {
        return Json(ToJson(a.credentials().GetLoginCredentials()));
    };
    t["ClearLoginCredentials"] = [](App& a, const Json&) {
        return ToJson(a.credentials().ClearLoginCredentials());
    };
}

}  // namespace velquon::app
