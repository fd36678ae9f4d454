/*
 * Holds the fixed name-to-code city table behind LookupCityCode and turns weather results and city
 * matches into JSON objects with keys in a fixed order for the page.
 */
#include "app/weather_types.h"

#include <array>

namespace velquon::app {

namespace {

struct KnownCity {
    std::string_view name;
    std::string_view code;
};

// Names are stored without the 市 suffix, which matches what cutCitySuffix leaves on names from the
// web answers.
constexpr std::array<KnownCity, 47> kKnownCities{{
    {"北京", "101010100"},   {"上海", "101020100"}, {"天津", "101030100"},     {"重庆", "101040100"},
    {"哈尔滨", "101050101"}, {"长春", "101060101"}, {"沈阳", "101070101"},     {"大连", "101070201"},
    {"石家庄", "101090101"}, {"太原", "101100101"}, {"呼和浩特", "101080101"}, {"济南", "101120101"},
    {"青岛", "101120201"},   {"南京", "101190101"}, {"苏州", "101190401"},     {"无锡", "101190201"},
    {"常州", "101191101"},   {"杭州", "101210101"}, {"宁波", "101210401"},     {"温州", "101210701"},
    {"合肥", "101220101"},   {"福州", "101230101"}, {"厦门", "101230201"},     {"南昌", "101240101"},
    {"武汉", "101200101"},   {"长沙", "101250101"}, {"广州", "101280101"},     {"深圳", "101280601"},
    {"东莞", "101281601"},   {"佛山", "101280800"}, {"珠海", "101280701"},     {"成都", "101270101"},
    {"贵阳", "101260101"},   {"昆明", "101290101"}, {"西安", "101110101"},     {"兰州", "101160101"},
    {"银川", "101170101"},   {"西宁", "101150101"}, {"乌鲁木齐", "101130101"}, {"拉萨", "101140101"},
    {"海口", "101310101"},   {"南宁", "101300101"}, {"郑州", "101180101"},     {"洛阳", "101180901"},
    {"开封", "101180801"},   {"绵阳", "101270401"}, {"德阳", "101272001"},
}};

}  // namespace

// OrderedJson keeps insertion order, so the page always gets city, temp, text in that order.
util::OrderedJson ToJson(const WeatherResult& w) {
    util::OrderedJson j;
    j["city"] = w.City;
    j["temp"] = w.Temp;
    j["text"] = w.Text;
    return j;
}

util::OrderedJson ToJson(const CityMatch& c) {
    util::OrderedJson j;
    j["name"] = c.Name;
    j["code"] = c.Code;
    return j;
}

// A linear scan with exact byte comparison; the first match wins. A name that still carries 市 or
// has extra spaces finds nothing and returns empty.
std::string LookupCityCode(std::string_view name) {
    for (const auto& c : kKnownCities) {
        if (c.name == name) return std::string(c.code);
    }
    return "";
}

}  // namespace velquon::app
