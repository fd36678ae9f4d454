/*
 * Turns a page call's method name and positional JSON arguments into a run of one registered
 * operation, and gives operations a common set of argument readers. The operation table is built
 * once, on first use, by letting each concern add its entries to one map. Invoke looks the name up
 * and runs the entry. Any error an operation raises leaves as a PageOperationError: either as
 * raised or, for other standard exceptions, logged and rethrown with the same text. The readers
 * treat a missing or null argument as the type's empty value. A present argument of the wrong type
 * throws, with the argument's position counted from 1.
 */
#include "app/page_operations.h"

#include "app/app.h"
#include "logger/logger.h"
#include "util/utf8.h"

namespace velquon::app {

// A non-array args or an index past the end gives the shared static null, so a missing argument
// and an explicit null read the same; e.g. args ["a"], i 1 reads null.
const util::Json& Arg(const util::Json& args, std::size_t i) {
    static const util::Json kNull;
    if (!args.is_array() || i >= args.size()) return kNull;
    return args[i];
}

std::string ArgString(const util::Json& args, std::size_t i) {
    const util::Json& v = Arg(args, i);
    if (v.is_null()) return "";
    // i is zero-based and the message is one-based: i 0 reports "argument 1".
    if (!v.is_string()) throw PageOperationError("argument " + std::to_string(i + 1) + " must be a string");
    return v.get<std::string>();
}

util::Json ArgObject(const util::Json& args, std::size_t i) {
    const util::Json& v = Arg(args, i);
    if (v.is_null()) return util::Json::object();
    if (!v.is_object()) throw PageOperationError("argument " + std::to_string(i + 1) + " must be an object");
    return v;
}

int64_t ArgInt(const util::Json& args, std::size_t i) {
    const util::Json& v = Arg(args, i);
    if (v.is_null()) return 0;
    // Whatever util::AsInt cannot turn into an integer is refused here.
    auto n = util::AsInt(v);
    if (!n) throw PageOperationError("argument " + std::to_string(i + 1) + " must be a number");
    return *n;
}

bool ArgBool(const util::Json& args, std::size_t i) {
    const util::Json& v = Arg(args, i);
    if (v.is_null()) return false;
    if (!v.is_boolean()) throw PageOperationError("argument " + std::to_string(i + 1) + " must be a boolean");
    return v.get<bool>();
}

std::vector<std::string> ArgStringList(const util::Json& args, std::size_t i) {
    const util::Json& v = Arg(args, i);
    if (v.is_null()) return {};
    if (!v.is_array()) throw PageOperationError("argument " + std::to_string(i + 1) + " must be a list");
    std::vector<std::string> out;
    // One non-string element fails the whole list; no partial list is returned.
    for (const auto& el : v) {
        if (!el.is_string())
            throw PageOperationError("argument " + std::to_string(i + 1) + " must list strings");
        out.push_back(el.get<std::string>());
    }
    return out;
}

util::Json RequiredObject(const util::Json& args, std::size_t i) {
    // Null is checked before ArgObject, which would otherwise turn it into an empty object. A
    // present non-object still fails through ArgObject's "must be an object".
    if (Arg(args, i).is_null())
        throw PageOperationError("argument " + std::to_string(i + 1) + " is required");
    return ArgObject(args, i);
}

std::string RequiredText(const util::Json& obj, const char* key) {
    auto v = util::GetString(obj, key);
    // The message names the key, not the argument's position.
    if (!v) throw PageOperationError(std::string(key) + " must be a string");
    return *v;
}

namespace {

// Every add function writes into the same map t, which is then returned whole.
PageOperationTable makeTable() {
    PageOperationTable t;
    addWindowOperations(t);
    addSessionOperations(t);
    addControlOperations(t);
    addSubControlOperations(t);
    addLayoutOperations(t);
    addRoomRuleOperations(t);
    addRoomGroupOperations(t);
    addOperationLogOperations(t);
    addLightOperations(t);
    addDeviceOperations(t);
    addScannerStatusOperations(t);
    addSecondaryCentralOperations(t);
    addWeatherOperations(t);
    addSupportContactOperations(t);
    addUpdateOperations(t);
    addPatrolOperations(t);
    addCountdownOperations(t);
    addSettingsOperations(t);
    addPreferenceOperations(t);
    addCredentialOperations(t);
    addDiagnosticOperations(t);
    addComputerOperations(t);
    addAutoBindOperations(t);
    return t;
}

}  // namespace

const PageOperationTable& PageOperations() {
    // Built on the first call only; the function-local static makes that first build happen once
    // even when several threads call at the same time.
    static const PageOperationTable table = makeTable();
    return table;
}

PageLane LaneOf(const std::string& method) {
    const auto& table = PageOperations();
    auto it = table.find(method);
    // Unknown names fall back to Quick, since Invoke refuses them without doing any work.
    return it == table.end() ? PageLane::Quick : it->second.lane;
}

util::Json Invoke(App& app, const std::string& method, const util::Json& args) {
    const auto& table = PageOperations();
    auto it = table.find(method);
    if (it == table.end()) {
        // The caller's text comes back only as far as a name could reach, not as sent.
        constexpr std::size_t kShownBytes = 64;
        // Only a prefix of the unknown name goes into the error; when it is shorter than the name,
        // "…" marks the cut.
        std::string shown(util::Utf8Prefix(method, kShownBytes));
        if (shown.size() < method.size()) shown += "…";
        throw PageOperationError("unknown method: " + shown);
    }
    // Operation errors pass through untouched; other std::exception types are logged with the
    // method name and rethrown as PageOperationError, so callers catch one type.
    try {
        return it->second.run(app, args);
    } catch (const PageOperationError&) {
        throw;
    } catch (const std::exception& e) {
        logger::Error("操作异常", util::Json{{"operation", method}, {"error", e.what()}});
        throw PageOperationError(e.what());
    }
}

}  // namespace velquon::app
