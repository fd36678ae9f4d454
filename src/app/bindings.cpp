/*
 * Maps the page's method names to App calls. Helpers read positional arguments from a JSON array:
 * missing or null slots turn into defaults, and wrong types throw BindingError naming the 1-based
 * position. The add*Bindings functions fill one table, which Bindings builds once on first use.
 * Invoke looks up a name, runs its binding and turns other std::exceptions into a BindingError
 * after logging them.
 */
#include "app/bindings.h"

#include "app/app.h"
#include "logger/logger.h"
#include "util/utf8.h"

namespace velquon::app {

const util::Json& Arg(const util::Json& args, std::size_t i) {
    // The shared static null stands for any missing slot. When args is not an array at all, every
    // index counts as missing.
    static const util::Json kNull;
    if (!args.is_array() || i >= args.size()) return kNull;
    return args[i];
}

std::string ArgString(const util::Json& args, std::size_t i) {
    const util::Json& v = Arg(args, i);
    // For example, args ["a"] with i of 1 gives "", while args [5] with i of 0 throws "argument 1
    // must be a string".
    if (v.is_null()) return "";
    if (!v.is_string()) throw BindingError("argument " + std::to_string(i + 1) + " must be a string");
    return v.get<std::string>();
}

util::Json ArgObject(const util::Json& args, std::size_t i) {
    const util::Json& v = Arg(args, i);
    // A present object is returned as a copy, and null becomes an empty object.
    if (v.is_null()) return util::Json::object();
    if (!v.is_object()) throw BindingError("argument " + std::to_string(i + 1) + " must be an object");
    return v;
}

int64_t ArgInt(const util::Json& args, std::size_t i) {
    const util::Json& v = Arg(args, i);
    if (v.is_null()) return 0;
    // util::AsInt decides which JSON values count as integers, while null and a missing slot give
    // 0.
    auto n = util::AsInt(v);
    if (!n) throw BindingError("argument " + std::to_string(i + 1) + " must be a number");
    return *n;
}

bool ArgBool(const util::Json& args, std::size_t i) {
    const util::Json& v = Arg(args, i);
    if (v.is_null()) return false;
    if (!v.is_boolean()) throw BindingError("argument " + std::to_string(i + 1) + " must be a boolean");
    return v.get<bool>();
}

std::vector<std::string> ArgStringList(const util::Json& args, std::size_t i) {
    const util::Json& v = Arg(args, i);
    if (v.is_null()) return {};
    if (!v.is_array()) throw BindingError("argument " + std::to_string(i + 1) + " must be a list");
    std::vector<std::string> out;
    for (const auto& el : v) {
        // A single non-string element rejects the whole list, so no partial list is ever returned.
        if (!el.is_string()) throw BindingError("argument " + std::to_string(i + 1) + " must list strings");
        out.push_back(el.get<std::string>());
    }
    return out;
}

util::Json RequiredObject(const util::Json& args, std::size_t i) {
    // Unlike ArgObject, null or a missing slot is an error here, and a non-object still throws
    // inside ArgObject.
    if (Arg(args, i).is_null()) throw BindingError("argument " + std::to_string(i + 1) + " is required");
    return ArgObject(args, i);
}

std::string RequiredText(const util::Json& obj, const char* key) {
    auto v = util::GetString(obj, key);
    // The error names the key, not an argument position, since it checks a field inside an object.
    if (!v) throw BindingError(std::string(key) + " must be a string");
    return *v;
}

namespace {

// Missing fields become empty strings, and a userInfo that is not an object keeps the default
// empty object.
LoginParams loginParams(const util::Json& o) {
    return LoginParams{util::GetString(o, "username").value_or(""),
                       util::GetString(o, "password").value_or("")};
}

ConnectParams connectParams(const util::Json& o) {
    ConnectParams p;
    p.Token = util::GetString(o, "token").value_or("");
    if (const util::Json* u = util::GetObject(o, "userInfo")) p.UserInfo = *u;
    return p;
}

}  // namespace

// These bindings call App directly, and the window calls answer JSON null.
void addSessionBindings(BindingTable& b) {
    b["ForceQuit"] = [](App& a, const util::Json&) {
        a.ForceQuit();
        return util::Json();
    };
    b["ShowWindow"] = [](App& a, const util::Json&) {
        a.ShowWindow();
        return util::Json();
    };
    b["HideWindow"] = [](App& a, const util::Json&) {
        a.HideWindow();
        return util::Json();
    };
    b["BackendLogin"] = [](App& a, const util::Json& args) {
        return a.BackendLogin(loginParams(ArgObject(args, 0)));
    };
    b["ConnectWithToken"] = [](App& a, const util::Json& args) {
        return ToJson(a.ConnectWithToken(connectParams(ArgObject(args, 0))));
    };
    b["BackendLogout"] = [](App& a, const util::Json&) { return ToJson(a.BackendLogout()); };
    b["DisconnectWebsocket"] = [](App& a, const util::Json&) { return ToJson(a.DisconnectWebsocket()); };
    b["GetWebsocketStatus"] = [](App& a, const util::Json&) { return a.GetWebsocketStatus(); };
    // The control parameters are read from the object by ControlParamsFromJson; ControlLight takes
    // two string arguments, each "" when absent.
    b["ControlRoom"] = [](App& a, const util::Json& args) {
        return ToJson(a.ControlRoom(ControlParamsFromJson(ArgObject(args, 0))));
    };
    b["ControlLight"] = [](App& a, const util::Json& args) {
        return ToJson(a.ControlLight(ArgString(args, 0), ArgString(args, 1)));
    };
}

void addSubControlBindings(BindingTable& b) {
    b["GetSubControlConfig"] = [](App& a, const util::Json&) { return a.GetSubControlConfig(); };
    b["SetSubControlEnabled"] = [](App& a, const util::Json& args) {
        return ToJson(a.SetSubControlEnabled(ArgBool(args, 0)));
    };
    b["AddSubControlIP"] = [](App& a, const util::Json& args) {
        return ToJson(a.AddSubControlIP(ArgString(args, 0)));
    };
    b["RemoveSubControlIP"] = [](App& a, const util::Json& args) {
        return ToJson(a.RemoveSubControlIP(ArgString(args, 0)));
    };
    b["GetSubControlClients"] = [](App& a, const util::Json&) { return a.GetSubControlClients(); };
    b["KickSubControlClient"] = [](App& a, const util::Json& args) {
        return ToJson(a.KickSubControlClient(ArgString(args, 0)));
    };
    b["CreateSubControlAccount"] = [](App& a, const util::Json& args) {
        // CreateSubControlAccount returns App's JSON as it is, while the other account calls go
        // through ToJson.
        return a.CreateSubControlAccount(RequiredObject(args, 0));
    };
    b["UpdateSubControlAccount"] = [](App& a, const util::Json& args) {
        return ToJson(a.UpdateSubControlAccount(RequiredObject(args, 0)));
    };
    b["UpdateSubControlAccountPassword"] = [](App& a, const util::Json& args) {
        return ToJson(a.UpdateSubControlAccountPassword(RequiredObject(args, 0)));
    };
    b["DeleteSubControlAccount"] = [](App& a, const util::Json& args) {
        return ToJson(a.DeleteSubControlAccount(ArgString(args, 0)));
    };
    b["ListSubControlAccounts"] = [](App& a, const util::Json&) { return a.ListSubControlAccounts(); };
    b["GetSubControlAccount"] = [](App& a, const util::Json& args) {
        return a.GetSubControlAccount(ArgString(args, 0));
    };
    b["SetSubControlAccountPermissions"] = [](App& a, const util::Json& args) {
        return ToJson(a.SetSubControlAccountPermissions(RequiredObject(args, 0)));
    };
}

namespace {

// Every group assigns through operator[], so if two groups register the same name, the later one
// replaces the earlier.
BindingTable makeBindings() {
    BindingTable b;
    addSessionBindings(b);
    addSubControlBindings(b);
    addPatrolBindings(b);
    addLayoutBindings(b);
    addLightBindings(b);
    addWeatherBindings(b);
    addUpdateBindings(b);
    addSettingsBindings(b);
    addComputerBindings(b);
    addAutoBindingBindings(b);
    return b;
}

}  // namespace

const std::map<std::string, Binding>& Bindings() {
    // The static local is built once, on the first call, and is read-only after that.
    static const std::map<std::string, Binding> table = makeBindings();
    return table;
}

util::Json Invoke(App& app, const std::string& method, const util::Json& args) {
    const auto& table = Bindings();
    auto it = table.find(method);
    if (it == table.end()) {
        // The caller's text comes back only as far as a name could reach, not as sent.
        constexpr std::size_t kShownBytes = 64;
        // The name is cut to the prefix Utf8Prefix gives for 64 bytes, and an ellipsis marks the
        // cut whenever that prefix is shorter than the name.
        std::string shown(util::Utf8Prefix(method, kShownBytes));
        if (shown.size() < method.size()) shown += "…";
        throw BindingError("unknown method: " + shown);
    }
    try {
        return it->second(app, args);
    } catch (const BindingError&) {
        throw;
    } catch (const std::exception& e) {
        logger::Error("操作异常", util::Json{{"operation", method}, {"error", e.what()}});
        throw BindingError(e.what());
    }
}

}  // namespace velquon::app
