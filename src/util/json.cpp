#include "util/json.h"

#include <cmath>
#include <limits>

namespace velquon::util {

std::optional<Json> ParseJson(std::string_view text) {
    std::size_t ignored = 0;
    return ParseJson(text, ignored);
}

std::optional<Json> ParseJson(std::string_view text, std::size_t& errorOffset) {
    errorOffset = 0;
    Json value = Json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded()) {
        // Locate the failure with a SAX pass; it reports the byte position only.
        struct Sax : nlohmann::json_sax<Json> {
            std::size_t pos = 0;
            bool null() override { return true; }
            bool boolean(bool) override { return true; }
            bool number_integer(number_integer_t) override { return true; }
            bool number_unsigned(number_unsigned_t) override { return true; }
            bool number_float(number_float_t, const string_t&) override { return true; }
            bool string(string_t&) override { return true; }
            bool binary(binary_t&) override { return true; }
            bool start_object(std::size_t) override { return true; }
            bool key(string_t&) override { return true; }
            bool end_object() override { return true; }
            bool start_array(std::size_t) override { return true; }
            bool end_array() override { return true; }
            bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
                pos = position;
                return false;
            }
        } sax;
        Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
        errorOffset = sax.pos;
        return std::nullopt;
    }
    return value;
}

std::string Dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string Dump(const OrderedJson& value) {
    return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

int64_t ToInt64(double value) {
    if (std::isnan(value)) return 0;
    // 2^63 is exactly representable; anything at or above it saturates.
    constexpr double kMax = 9223372036854775808.0;
    if (value >= kMax) return std::numeric_limits<int64_t>::max();
    if (value <= -kMax) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(std::trunc(value));
}

namespace {
bool IsWholeInt64(double value) {
    return std::isfinite(value) && std::trunc(value) == value && value < 9223372036854775808.0 &&
           value >= -9223372036854775808.0;
}
}  // namespace

Json Number(double value) {
    if (IsWholeInt64(value)) return Json(static_cast<int64_t>(value));
    return Json(value);
}

OrderedJson OrderedNumber(double value) {
    if (IsWholeInt64(value)) return OrderedJson(static_cast<int64_t>(value));
    return OrderedJson(value);
}

const Json* GetMember(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    if (it == obj.end()) return nullptr;
    return &*it;
}

std::optional<std::string> AsString(const Json& value) {
    if (!value.is_string()) return std::nullopt;
    return value.get_ref<const std::string&>();
}

std::optional<double> AsNumber(const Json& value) {
    if (!value.is_number()) return std::nullopt;
    return value.get<double>();
}

std::optional<int64_t> AsInt(const Json& value) {
    if (value.is_number_integer()) {
        if (value.is_number_unsigned()) {
            auto u = value.get<uint64_t>();
            if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
                return std::numeric_limits<int64_t>::max();
            return static_cast<int64_t>(u);
        }
        return value.get<int64_t>();
    }
    if (value.is_number_float()) return ToInt64(value.get<double>());
    return std::nullopt;
}

std::optional<std::string> GetString(const Json& obj, std::string_view key) {
    const Json* m = GetMember(obj, key);
    return m ? AsString(*m) : std::nullopt;
}

std::optional<double> GetNumber(const Json& obj, std::string_view key) {
    const Json* m = GetMember(obj, key);
    return m ? AsNumber(*m) : std::nullopt;
}

std::optional<int64_t> GetInt(const Json& obj, std::string_view key) {
    const Json* m = GetMember(obj, key);
    return m ? AsInt(*m) : std::nullopt;
}

std::optional<bool> GetBool(const Json& obj, std::string_view key) {
    const Json* m = GetMember(obj, key);
    if (!m || !m->is_boolean()) return std::nullopt;
    return m->get<bool>();
}

const Json* GetObject(const Json& obj, std::string_view key) {
    const Json* m = GetMember(obj, key);
    return (m && m->is_object()) ? m : nullptr;
}

const Json* GetArray(const Json& obj, std::string_view key) {
    const Json* m = GetMember(obj, key);
    return (m && m->is_array()) ? m : nullptr;
}

std::optional<std::vector<std::string>> GetStringList(const Json& obj, std::string_view key) {
    const Json* list = GetArray(obj, key);
    if (!list) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& el : *list) {
        if (el.is_string()) out.push_back(el.get<std::string>());
    }
    return out;
}

int64_t SaturatingMul(int64_t a, int64_t b) {
    int64_t r = 0;
    if (__builtin_mul_overflow(a, b, &r)) {
        return ((a < 0) != (b < 0)) ? std::numeric_limits<int64_t>::min()
                                    : std::numeric_limits<int64_t>::max();
    }
    return r;
}

}  // namespace velquon::util
