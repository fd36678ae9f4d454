/*
 * Serves the page's update operations and handles the backend's version offers. onVersionPush
 * records a newer version in updateOffers_ and emits "version-push" to the page. StartUpdate
 * downloads only an offer found there, and ApplyUpdate passes on the updater's result.
 * CheckLatestVersion only sends the request; the answer comes back through onVersionPush.
 * Exceptions become {"success":false,"msg":...} answers.
 */
#include "app/updates.h"

#include "app/app.h"
#include "app/page_operations.h"
#include "app/version.h"
#include "backend/client.h"
#include "logger/logger.h"
#include "updater/updater.h"

namespace velquon::app {

namespace {

// The failure shape shared by every operation here.
util::Json failure(const std::string& msg) { return util::Json{{"success", false}, {"msg", msg}}; }

constexpr char kNotOffered[] = "更新信息与服务器提供的版本不符，未下载";

}  // namespace

Updates::Updates(updater::Updater& updater, backend::Client& link, EmitEvent emit)
    : updater_(updater), link_(&link), emit_(std::move(emit)) {}

util::Json Updates::GetCurrentVersion() {
    return util::Json{{"version", kVersion}, {"version_code", kVersionCode}};
}

// Success means the request was sent, not that a newer version exists. Current version fields are
// echoed back.
util::Json Updates::CheckLatestVersion() {
    try {
        if (!link_->IsConnected()) return failure("未连接到服务器");
        link_->SendCheckVersion(kVersion, kVersionCode);
        return util::Json{{"success", true}, {"current_version", kVersion}, {"current_code", kVersionCode}};
    } catch (const std::exception& e) {
        logger::Error("检查更新失败", util::Json{{"error", e.what()}});
        return failure(e.what());
    }
}

util::Json Updates::GetUpdateStatus() {
    auto state = updater_.GetStatus();
    // Version and error are added only when present.
    util::Json r{{"status", std::string(updater::ToString(state.status))},
                 {"progress", util::Number(state.progress)}};
    if (state.info && !state.info->version.empty()) r["version"] = state.info->version;
    if (!state.error.empty()) r["error"] = state.error;
    return r;
}

util::Json Updates::StartUpdate(const std::string& version, const std::string& downloadUrl,
                                const std::string& changelog, int64_t versionCode, int64_t fileSize,
                                const std::string& fileHash, bool forceUpdate) {
    try {
        // Built from the page's arguments. Only version, address, size and digest take part in the
        // match.
        updater::UpdateInfo asked{version,     versionCode, downloadUrl, changelog,
                                  forceUpdate, fileSize,    fileHash};
        // Only what the backend offered is ever downloaded, whatever the page passes.
        std::optional<updater::UpdateInfo> offer = updateOffers_.Find(asked);
        if (!offer) {
            logger::Warn("拒绝启动更新：不是服务器提供的版本");
            return failure(kNotOffered);
        }
        // The updater's refusal message is passed to the page.
        if (auto s = updater_.StartUpdate(*offer); !s) return failure(s.message());
        return util::Json{{"success", true}};
    } catch (const std::exception& e) {
        logger::Error("启动更新失败", util::Json{{"error", e.what()}});
        return failure(e.what());
    }
}

util::Json Updates::ApplyUpdate() {
    try {
        if (auto s = updater_.ApplyUpdate(); !s) return failure(s.message());
        return util::Json{{"success", true}};
    } catch (const std::exception& e) {
        logger::Error("应用更新失败", util::Json{{"error", e.what()}});
        return failure(e.what());
    }
}

void Updates::onVersionPush(const util::Json& offer, UpdateOffers::Source source) {
    try {
        updater::UpdateInfo info;
        info.version = util::GetString(offer, "version").value_or("");
        info.versionCode = util::GetInt(offer, "version_code").value_or(0);
        info.downloadUrl = util::GetString(offer, "download_url").value_or("");
        info.changelog = util::GetString(offer, "changelog").value_or("");
        info.fileSize = util::GetInt(offer, "file_size").value_or(0);
        info.fileHash = util::GetString(offer, "file_hash").value_or("");
        // Counts as forced when the field is boolean true or the number 1.
        info.forceUpdate = util::GetBool(offer, "force_update").value_or(false) ||
                           util::GetNumber(offer, "force_update") == 1.0;

        // Only version codes are compared. With kVersionCode 10167, a push with code 10167 or
        // lower is logged and dropped. It is never recorded, so a later StartUpdate for it is
        // refused.
        if (info.versionCode <= kVersionCode) {
            logger::Info("收到版本推送，但已是最新版本", util::Json{{"pushVersion", info.version},
                                                                    {"pushCode", info.versionCode},
                                                                    {"currentVersion", kVersion},
                                                                    {"currentCode", kVersionCode}});
            return;
        }
        logger::Info("发现新版本", util::Json{{"newVersion", info.version},
                                              {"newCode", info.versionCode},
                                              {"currentVersion", kVersion},
                                              {"currentCode", kVersionCode},
                                              {"forceUpdate", info.forceUpdate}});
        // Recorded before the event is emitted, so a StartUpdate the page sends in reply to the
        // event can find it.
        updateOffers_.Record(source, info);
        emit_("version-push", util::Json{{"version", info.version},
                                         {"version_code", info.versionCode},
                                         {"download_url", info.downloadUrl},
                                         {"changelog", info.changelog},
                                         {"force_update", info.forceUpdate},
                                         {"file_size", info.fileSize},
                                         {"file_hash", info.fileHash},
                                         {"current_version", kVersion}});
        // A forced offer with an address starts downloading at once with the pushed info. Without
        // an address, the page only gets the event.
        if (info.forceUpdate && !info.downloadUrl.empty()) {
            logger::Info("强制更新，自动开始下载", util::Json{{"version", info.version}});
            // A download already running goes on; the refusal needs no answer.
            (void)updater_.StartUpdate(info);
        }
    } catch (const std::exception& e) {
        logger::Error("处理版本推送失败", util::Json{{"error", e.what()}});
    }
}

// Argument positions 0 to 6 follow StartUpdate's parameter order: version, address, changelog,
// version code, size, digest and force flag.
void addUpdateOperations(PageOperationTable& t) {
    t["GetCurrentVersion"] = [](App& a, const util::Json&) { return a.updates().GetCurrentVersion(); };
    t["CheckLatestVersion"] = [](App& a, const util::Json&) { return a.updates().CheckLatestVersion(); };
    t["GetUpdateStatus"] = [](App& a, const util::Json&) { return a.updates().GetUpdateStatus(); };
    t["StartUpdate"] = [](App& a, const util::Json& args) {
        return a.updates().StartUpdate(ArgString(args, 0), ArgString(args, 1), ArgString(args, 2),
                                       ArgInt(args, 3), ArgInt(args, 4), ArgString(args, 5),
                                       ArgBool(args, 6));
    };
    t["ApplyUpdate"] = [](App& a, const util::Json&) { return a.updates().ApplyUpdate(); };
}

}  // namespace velquon::app
