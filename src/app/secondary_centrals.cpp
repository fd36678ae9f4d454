/*
 * Turns page records into secondary-central configurations and passes them to the config store's
 * replace, add, update and delete calls. Each attempt and its outcome are logged, and a store
 * error becomes a failed result carrying its message. The page operations registered at the end
 * unpack the arguments and forward them to these methods.
 */
#include "app/secondary_centrals.h"

#include "app/app.h"
#include "app/page_operations.h"
#include "config/user_data.h"
#include "logger/logger.h"

namespace velquon::app {

namespace {

// Missing or wrongly typed members become empty text or false. The port is set only when a number
// is present, so otherwise it keeps the struct's default.
config::SecondaryCentralConfig centralFromJson(const util::Json& j) {
    config::SecondaryCentralConfig c;
    c.ID = util::GetString(j, "id").value_or("");
    c.Name = util::GetString(j, "name").value_or("");
    c.Enabled = util::GetBool(j, "enabled").value_or(false);
    c.IP = util::GetString(j, "ip").value_or("");
    if (auto port = util::GetNumber(j, "port")) c.Port = util::ToInt64(*port);
    return c;
}

}  // namespace

util::Json SecondaryCentrals::GetSecondaryCentrals() {
    util::Json out = util::Json::array();
    for (const auto& c : config::GetSecondaryCentrals()) out.push_back(util::Json(config::ToJson(c)));
    return out;
}

SaveResult SecondaryCentrals::SaveSecondaryCentrals(const util::Json& list) {
    std::vector<config::SecondaryCentralConfig> centrals;
    // A null or non-array list yields an empty set of centrals, and that empty set is still passed
    // to the store. Entries that are not objects are skipped without notice.
    if (list.is_array()) {
        for (const auto& el : list) {
            if (el.is_object()) centrals.push_back(centralFromJson(el));
        }
    }
    logger::Info("保存副中控端配置", util::Json{{"count", centrals.size()}});
    if (auto s = config::SetSecondaryCentrals(centrals); !s) {
        logger::Error("保存副中控端配置失败", util::Json{{"error", s.message()}});
        return SaveResult::Fail(s.message());
    }
    logger::Success("副中控端配置保存成功");
    return SaveResult::Ok();
}

SaveResult SecondaryCentrals::AddSecondaryCentral(const util::Json& record) {
    // No member is checked here, so an empty ID or IP reaches the store, which alone decides
    // whether to refuse it.
    auto c = centralFromJson(record);
    logger::Info("添加副中控端", util::Json{{"id", c.ID}, {"name", c.Name}, {"ip", c.IP}});
    if (auto s = config::AddSecondaryCentral(c); !s) {
        logger::Error("添加副中控端失败", util::Json{{"error", s.message()}});
        return SaveResult::Fail(s.message());
    }
    logger::Success("副中控端添加成功");
    return SaveResult::Ok();
}

SaveResult SecondaryCentrals::UpdateSecondaryCentral(const util::Json& record) {
    auto c = centralFromJson(record);
    logger::Info("更新副中控端", util::Json{{"id", c.ID}, {"name", c.Name}});
    if (auto s = config::UpdateSecondaryCentral(c); !s) {
        logger::Error("更新副中控端失败", util::Json{{"error", s.message()}});
        return SaveResult::Fail(s.message());
    }
    logger::Success("副中控端更新成功");
    return SaveResult::Ok();
}

SaveResult SecondaryCentrals::DeleteSecondaryCentral(const std::string& id) {
    logger::Info("删除副中控端", util::Json{{"id", id}});
    if (auto s = config::DeleteSecondaryCentral(id); !s) {
        logger::Error("删除副中控端失败", util::Json{{"error", s.message()}});
        return SaveResult::Fail(s.message());
    }
    logger::Success("副中控端删除成功");
    return SaveResult::Ok();
}

void addSecondaryCentralOperations(PageOperationTable& t) {
    t["GetSecondaryCentrals"] = [](App& a, const util::Json&) {
        return a.secondaryCentrals().GetSecondaryCentrals();
    };
    t["SaveSecondaryCentrals"] = [](App& a, const util::Json& args) {
        const util::Json& list = Arg(args, 0);
        // Null is let through, and SaveSecondaryCentrals then saves an empty list. Any other
        // argument that is not a list is refused before anything is stored.
        if (!list.is_null() && !list.is_array()) throw PageOperationError("argument 1 must be a list");
        return ToJson(a.secondaryCentrals().SaveSecondaryCentrals(list));
    };
    t["AddSecondaryCentral"] = [](App& a, const util::Json& args) {
        return ToJson(a.secondaryCentrals().AddSecondaryCentral(RequiredObject(args, 0)));
    };
    t["UpdateSecondaryCentral"] = [](App& a, const util::Json& args) {
        return ToJson(a.secondaryCentrals().UpdateSecondaryCentral(RequiredObject(args, 0)));
    };
    t["DeleteSecondaryCentral"] = [](App& a, const util::Json& args) {
        return ToJson(a.secondaryCentrals().DeleteSecondaryCentral(ArgString(args, 0)));
    };
}

}  // namespace velquon::app
