#pragma once

#include <functional>
#include <map>
#include <stdexcept>
#include <string>

#include "util/json.h"

namespace velquon::app {

class App;

// Arguments that do not fit an operation.
class BindingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One page operation: positional JSON arguments in, the operation's JSON result out.
using Binding = std::function<util::Json(App& app, const util::Json& args)>;

using BindingTable = std::map<std::string, Binding>;

// Each concern adds its operations to the one table (defined beside the concern's code).
void addSessionBindings(BindingTable& b);
void addSubControlBindings(BindingTable& b);
void addPatrolBindings(BindingTable& b);
void addLayoutBindings(BindingTable& b);
void addLightBindings(BindingTable& b);
void addWeatherBindings(BindingTable& b);
void addUpdateBindings(BindingTable& b);
void addSettingsBindings(BindingTable& b);
void addComputerBindings(BindingTable& b);
void addAutoBindingBindings(BindingTable& b);

// Every operation the page may call, by its name. The program and the test host bind this one table.
const std::map<std::string, Binding>& Bindings();

// Runs an operation by name; throws BindingError for an unknown name or arguments that do not fit.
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

}  // namespace velquon::app
