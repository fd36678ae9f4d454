#pragma once

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/json.h"

namespace velquon::app {

class App;

// An unknown operation, or arguments that do not fit one.
class PageOperationError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One page operation: positional JSON arguments in, the operation's JSON result out.
using PageOperation = std::function<util::Json(App& app, const util::Json& args)>;

// Where a call runs. Most take no longer than the database and the locks they need; those that
// may wait on the network (an HTTP request, a dial) run apart, so that however many of them wait,
// the others still find a thread.
enum class PageLane { Quick, Network };

struct PageOperationEntry {
    PageOperation run;
    PageLane lane = PageLane::Quick;

    PageOperationEntry() = default;
    template <typename F,
              typename = std::enable_if_t<std::is_invocable_r_v<util::Json, F&, App&, const util::Json&>>>
    PageOperationEntry(F f, PageLane l = PageLane::Quick) : run(std::move(f)), lane(l) {}
};

// An operation that may wait on the network.
inline PageOperationEntry NetworkOperation(PageOperation run) { return {std::move(run), PageLane::Network}; }

using PageOperationTable = std::map<std::string, PageOperationEntry>;

// Each concern adds its operations to the one table (defined beside the concern's code).
void addWindowOperations(PageOperationTable& t);
void addSessionOperations(PageOperationTable& t);
void addControlOperations(PageOperationTable& t);
void addSubControlOperations(PageOperationTable& t);
void addLayoutOperations(PageOperationTable& t);
void addRoomRuleOperations(PageOperationTable& t);
void addRoomGroupOperations(PageOperationTable& t);
void addOperationLogOperations(PageOperationTable& t);
void addLightOperations(PageOperationTable& t);
void addDeviceOperations(PageOperationTable& t);
void addScannerStatusOperations(PageOperationTable& t);
void addSecondaryCentralOperations(PageOperationTable& t);
void addWeatherOperations(PageOperationTable& t);
void addSupportContactOperations(PageOperationTable& t);
void addUpdateOperations(PageOperationTable& t);
void addPatrolOperations(PageOperationTable& t);
void addCountdownOperations(PageOperationTable& t);
void addSettingsOperations(PageOperationTable& t);
void addPreferenceOperations(PageOperationTable& t);
void addCredentialOperations(PageOperationTable& t);
void addDiagnosticOperations(PageOperationTable& t);
void addComputerOperations(PageOperationTable& t);
void addAutoBindOperations(PageOperationTable& t);

// Every operation the page may call, by its name. The program and the test host bind this one table.
const PageOperationTable& PageOperations();

// The lane of an operation; an unknown name is quick (it is refused at once).
PageLane LaneOf(const std::string& method);

// Runs an operation by name; throws PageOperationError for an unknown name or arguments that do not
// fit.
util::Json Invoke(App& app, const std::string& method, const util::Json& args);

// Positional argument readers; a missing argument reads as the type's empty value.
const util::Json& Arg(const util::Json& args, std::size_t i);
std::string ArgString(const util::Json& args, std::size_t i);
util::Json ArgObject(const util::Json& args, std::size_t i);
int64_t ArgInt(const util::Json& args, std::size_t i);
bool ArgBool(const util::Json& args, std::size_t i);
std::vector<std::string> ArgStringList(const util::Json& args, std::size_t i);

// For changing operations: a missing argument is an argument error, so nothing is changed with
// empty values.
util::Json RequiredObject(const util::Json& args, std::size_t i);
// A text member of an argument object that must be there as text.
std::string RequiredText(const util::Json& obj, const char* key);

// A list of records, each read by fromJson.
template <typename T>
std::vector<T> ArgRecordList(const util::Json& args, std::size_t i, T (*fromJson)(const util::Json&)) {
    const util::Json& v = Arg(args, i);
    std::vector<T> out;
    if (v.is_null()) return out;
    if (!v.is_array()) throw PageOperationError("argument " + std::to_string(i + 1) + " must be a list");
    for (const auto& el : v) {
        if (!el.is_object())
            throw PageOperationError("argument " + std::to_string(i + 1) + " must list objects");
        out.push_back(fromJson(el));
    }
    return out;
}

}  // namespace velquon::app
