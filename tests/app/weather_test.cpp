/*
 * Exercises the application's weather lookups and support-contact list against loopback mock
 * servers and checks both the results and the log lines they leave. WeatherTest brings up three
 * mocks after the base fixture: geolocation and weather over HTTP, and city search over HTTPS.
 * services() builds the address set that each test gives the weather component before it calls
 * GetWeather, SetWeatherCity or SearchCities. The tests then read the mocks' recorded requests to
 * see which city codes were asked, which answers were served from cache and what the query strings
 * held. SupportContactsTest routes the backend fixture's HTTP server instead and checks how
 * contact entries are shaped or dropped.
 */
#include "app/weather.h"

#include <future>
#include <thread>

#include "app/subcontrol_admin.h"
#include "app/support_contacts.h"
#include "app_fixture.h"
#include "config/user_data.h"
#include "peers/http_server.h"
#include "peers/terminal_sim.h"
#include "server/subcontrol.h"
#include "util/clock.h"

namespace velquon::app::testing {
namespace {

using peers::HttpRequest;
using peers::HttpResponse;

// Serializes the JSON into a response that keeps HttpResponse's default status, for routes that
// answer well-formed data.
HttpResponse jsonAnswer(const Json& body) {
    HttpResponse r;
    r.body = util::Dump(body);
    return r;
}

// Sends the text exactly as given, so tests can serve non-JSON, truncated or oversized bodies.
HttpResponse rawAnswer(std::string body) {
    HttpResponse r;
    r.body = std::move(body);
    return r;
}

// Builds a body in the layout the weather service answers with: the city under cityInfo, the
// temperature text under data.wendu and the forecast array under data.forecast. The tests below
// expect the first forecast entry's type to become the result's text.
Json weatherBody(const std::string& city, const std::string& temp, Json forecast) {
    return Json{{"cityInfo", {{"city", city}}},
                {"data", {{"wendu", temp}, {"forecast", std::move(forecast)}}}};
}

// Reverses the percent-encoding checked in the search test by turning each two-hex-digit escape
// back into one byte, so a multi-byte character encoded as several escapes becomes whole again.
std::string percentDecode(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); i++) {
        if (s[i] == '%' && i + 2 < s.size()) {
            // Parses the two characters after '%' in base 16, for example "2F" gives 47, which is
            // '/'. The index then skips past both digits.
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// An application whose weather services are loopback mocks: geolocation and weather over HTTP,
// the city search over HTTPS with a certificate made for the test.
class WeatherTest : public AppTest {
protected:
    // Starts the base fixture first and then the mocks, so each server has a port before
    // services() reads its BaseUrl.
    void SetUp() override {
        AppTest::SetUp();
        geo.Start();
        weather.Start();
        search.Start();
    }
    // Tears the application down first, while the mocks can still answer, and then stops the
    // servers in the reverse of their start order.
    void TearDown() override {
        AppTest::TearDown();
        search.Stop();
        weather.Stop();
        geo.Stop();
    }
    // Points every service at its mock. caFile is the test certificate, which lets the HTTPS
    // search mock be accepted; the search-failure test shows that clearing it makes the search
    // fail.
    WebServices services() {
        WebServices s;
        s.geoLocation = geo.BaseUrl();
        s.weather = weather.BaseUrl();
        s.citySearch = search.BaseUrl();
        s.caFile = cert.certFile;
        return s;
    }
    // Selects user "7" because storing a chosen city needs that user's table; the failed-store
    // test shows what happens without it. ASSERT_TRUE in a void helper only returns from this
    // helper, not from the test.
    void startWithUser() {
        start();
        app->weather().setWebServices(services());
        ASSERT_TRUE(storage::SetCurrentUser("7"));
    }
    void serveWeather(const std::string& code, HttpResponse answer) {
        // Captures the answer by value, so every request gets its own copy. Serving the same code
        // again replaces the answer, which the caching test relies on when it switches to a body
        // without a city.
        weather.Route("GET", "/api/weather/city/" + code, [answer](const HttpRequest&) { return answer; });
    }
    // Codes asked of the weather service, in order.
    std::vector<std::string> askedCodes() {
        std::vector<std::string> out;
        for (const auto& r : weather.Requests())
            out.push_back(r.target.substr(std::string("/api/weather/city/").size()));
        return out;
    }
    // Starts a server only to learn a free port and then stops it, so the returned URL points
    // where nothing listens. The geolocation case that expects the service to be unreachable uses
    // this address.
    static std::string freePort() {
        peers::HttpServer s;
        uint16_t port = s.Start();
        s.Stop();
        return "http://127.0.0.1:" + std::to_string(port);
    }

    // The declaration order matters here: certDir must exist before cert writes into it, and cert
    // must be built before search, which takes it.
    TempDir certDir;
    peers::TestCertificate cert = peers::MakeTestCertificate(certDir.path().string());
    peers::HttpServer geo;
    peers::HttpServer weather;
    peers::HttpServer search{cert};
};

// With no chosen city, the geolocated name is mapped to a code. Names found in the table resolve,
// with or without the trailing suffix. Any name outside the table, an empty or non-text city, an
// unreadable answer or an unreachable service all fall back to 101010100.
TEST_F(WeatherTest, WithoutAChosenCityTheGeolocatedCityIsLookedUp) {
    startWithUser();
    // Every weather answer has no city, so nothing is cached and each call asks again.
    weather.Route("GET", "/api/weather/city/101280601", [](const HttpRequest&) { return rawAnswer("{}"); });
    weather.Route("GET", "/api/weather/city/101010100", [](const HttpRequest&) { return rawAnswer("{}"); });
    struct Case {
        const char* name;
        std::optional<HttpResponse> geoAnswer;  // none: the service is unreachable
        std::string code;
    };
    const Case cases[] = {
        {"suffix cut", jsonAnswer({{"city", "深圳市"}}), "101280601"},
        {"name without suffix", jsonAnswer({{"city", "深圳"}}), "101280601"},
        {"outside the table", jsonAnswer({{"city", "纽约"}}), "101010100"},
        {"empty city", jsonAnswer({{"city", ""}}), "101010100"},
        {"city not a text", jsonAnswer({{"city", 12}}), "101010100"},
        {"unreadable", rawAnswer("<html>"), "101010100"},
        {"unreachable", std::nullopt, "101010100"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the recorded requests for each case means askedCodes() shows only this case's
        // single request.
        weather.ClearRequests();
        auto s = services();
        if (c.geoAnswer) {
            geo.Route("GET", "/json/", [a = *c.geoAnswer](const HttpRequest&) { return a; });
        } else {
            s.geoLocation = freePort();
        }
        // The services are set again for every case because the unreachable case swaps the
        // geolocation address.
        app->weather().setWebServices(s);
        app->weather().GetWeather();
        EXPECT_EQ(askedCodes(), std::vector<std::string>{c.code});
    }
    ASSERT_FALSE(geo.Requests().empty());
    // The geolocation request asks for Chinese names and only the city field.
    EXPECT_EQ(geo.Requests()[0].target, "/json/?lang=zh-CN&fields=city");
    auto located = logs.Data("IP定位城市");
    // Only the two cases that matched the table log a located city. The first of them was answered
    // "深圳市", yet it logs "深圳", so the suffix is cut before the name is logged.
    ASSERT_EQ(located.size(), 2u);
    EXPECT_EQ(located[0], (Json{{"city", "深圳"}, {"code", "101280601"}}));
}

// Once a city is configured, the stored code is asked for directly and geolocation is never
// called. The answer names "武汉市", but the result and the log both carry "武汉".
TEST_F(WeatherTest, AChosenCityIsAskedForWithoutGeolocation) {
    startWithUser();
    ASSERT_TRUE(config::SetWeatherCity("101200101", "武汉"));
    serveWeather("101200101", jsonAnswer(weatherBody("武汉市", "31", Json::array({{{"type", "晴"}}}))));
    auto w = app->weather().GetWeather();
    EXPECT_EQ(ToJson(w), (util::OrderedJson{{"city", "武汉"}, {"temp", "31"}, {"text", "晴"}}));
    EXPECT_TRUE(geo.Requests().empty());
    EXPECT_EQ(logs.Data("获取天气").back(), (Json{{"city", "武汉"}, {"temp", "31"}, {"text", "晴"}}));
}

TEST_F(WeatherTest, AnswersAreCachedForFiveMinutesWhileTheyNameACity) {
    // The manual clock is installed before the application starts, so every cache timestamp the
    // application takes comes from it.
    util::ScopedManualClock clock;
    startWithUser();
    ASSERT_TRUE(config::SetWeatherCity("101280101", "广州"));
    serveWeather("101280101",
                 jsonAnswer(weatherBody("广州", "28", Json::array({{{"type", "多云"}}, {{"type", "晴"}}}))));
    EXPECT_EQ(app->weather().GetWeather().Text, "多云");
    // At 299 s the first answer is still served from cache. One more second, making 300 s, forces
    // a new request, so an entry lives for strictly less than 300 s.
    clock->Advance(std::chrono::seconds(299));
    EXPECT_EQ(app->weather().GetWeather().City, "广州");
    EXPECT_EQ(askedCodes().size(), 1u);
    clock->Advance(std::chrono::seconds(1));
    EXPECT_EQ(app->weather().GetWeather().Temp, "28");
    EXPECT_EQ(askedCodes().size(), 2u);

    // An answer without a city is passed on but not kept; an empty forecast gives no text.
    serveWeather("101280101", jsonAnswer(weatherBody("", "20", Json::array())));
    // The last fetch was at t=300, and advancing 301 s reaches t=601, past that entry's lifetime.
    // The city-less answer is then fetched twice, which brings the request count from 2 to 4.
    clock->Advance(std::chrono::seconds(301));
    auto w = app->weather().GetWeather();
    EXPECT_EQ(ToJson(w), (util::OrderedJson{{"city", ""}, {"temp", "20"}, {"text", ""}}));
    app->weather().GetWeather();
    EXPECT_EQ(askedCodes().size(), 4u);
}

// Each kind of failure yields a result whose three fields are all empty and adds exactly one line
// to the log that names the failure. A 2 MiB body (1 << 21 bytes) is over the client's body cap.
TEST_F(WeatherTest, FailedOrUnreadableAnswersGiveAnEmptyResult) {
    startWithUser();
    ASSERT_TRUE(config::SetWeatherCity("101010100", "北京"));
    HttpResponse dropped;
    dropped.drop = true;
    struct Case {
        const char* name;
        HttpResponse answer;
        const char* log;
    };
    const Case cases[] = {
        {"not JSON", rawAnswer("<html>busy</html>"), "解析天气数据失败"},
        {"not an object", rawAnswer("[1,2]"), "解析天气数据失败"},
        {"connection dropped", dropped, "获取天气失败"},
        {"body over the cap", rawAnswer(std::string(std::size_t{1} << 21, ' ')), "获取天气失败"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serveWeather("101010100", c.answer);
        // Counting before each call ties the expected increase to this case alone, whatever
        // earlier cases logged.
        auto before = logs.Count(c.log);
        EXPECT_EQ(ToJson(app->weather().GetWeather()),
                  (util::OrderedJson{{"city", ""}, {"temp", ""}, {"text", ""}}));
        EXPECT_EQ(logs.Count(c.log), before + 1);
    }
    // Members of the wrong type count as absent.
    serveWeather("101010100", jsonAnswer({{"cityInfo", {{"city", "北京"}}},
                                          {"data", {{"wendu", 12}, {"forecast", "晴"}}}}));
    // wendu is a number and forecast is a string, so temp and text come back empty while the city
    // text is kept.
    EXPECT_EQ(ToJson(app->weather().GetWeather()),
              (util::OrderedJson{{"city", "北京"}, {"temp", ""}, {"text", ""}}));
}

// No route serves this code; only the request target matters. The characters '/', '?' and '#'
// become %2F, %3F and %23, which keeps the code inside one path segment.
TEST_F(WeatherTest, TheCityCodeIsEncodedIntoThePath) {
    startWithUser();
    ASSERT_TRUE(config::SetWeatherCity("10/1?x#y", "奇怪"));
    app->weather().GetWeather();
    ASSERT_EQ(weather.Requests().size(), 1u);
    EXPECT_EQ(weather.Requests()[0].target, "/api/weather/city/10%2F1%3Fx%23y");
}

TEST_F(WeatherTest, ChangingTheCityRefreshesInTheBackgroundAndPushesToTerminals) {
    startWithUser();
    ASSERT_TRUE(config::SetWeatherCity("101010100", "北京"));
    serveWeather("101010100", jsonAnswer(weatherBody("北京", "10", Json::array({{{"type", "晴"}}}))));
    serveWeather("101280601", jsonAnswer(weatherBody("深圳", "27", Json::array({{{"type", "阵雨"}}}))));
    auto account =
        app->subControlAdmin().CreateSubControlAccount(Json{{"username", "t1"}, {"password", "secret1"}});
    ASSERT_EQ(account["success"], true) << account;
    peers::TerminalSimulator terminal;
    ASSERT_TRUE(terminal.Connect(app->subControlServer().Port()).ok());
    ASSERT_TRUE(terminal.Login("t1", "secret1"));
    // The full state's own refresh goes first, so that it cannot ask for the new city.
    auto first = terminal.WaitFor("weather_update");
    ASSERT_TRUE(first);
    // The first weather_update comes from the login's full state and still names the old city.
    EXPECT_EQ(first->json["weather"]["city"], "北京");

    EXPECT_EQ(ToJson(app->weather().SetWeatherCity("深圳", "101280601")), (Json{{"success", true}}));
    EXPECT_EQ(config::GetWeatherCity(), "101280601");
    EXPECT_EQ(config::GetWeatherCityName(), "深圳");
    EXPECT_EQ(logs.Data("设置天气城市").back(), (Json{{"cityName", "深圳"}, {"cityCode", "101280601"}}));

    bool pushed = false;
    // The loop skips pushes that don't carry the new city. It ends when WaitFor yields nothing,
    // which leaves pushed false.
    while (auto m = terminal.WaitFor("weather_update")) {
        if (m->json["weather"] == Json{{"city", "深圳"}, {"temp", "27"}, {"text", "阵雨"}}) {
            pushed = true;
            break;
        }
    }
    EXPECT_TRUE(pushed);
    // The push was served from the cache that the refresh filled.
    auto codes = askedCodes();
    // The new code was asked for exactly once, and the GetWeather call below adds no request, so
    // it was answered from the refreshed cache.
    EXPECT_EQ(std::count(codes.begin(), codes.end(), "101280601"), 1);
    EXPECT_EQ(app->weather().GetWeather().City, "深圳");
    EXPECT_EQ(askedCodes().size(), codes.size());
}

// A fetch for the old city that is still in flight when the city changes returns its answer to its
// own caller but does not overwrite the cache. The refresh for the new city logs its fetch, and a
// later GetWeather is answered from cache without a second request.
TEST_F(WeatherTest, AFetchStartedBeforeACityChangeDoesNotRefillTheCache) {
    startWithUser();
    ASSERT_TRUE(config::SetWeatherCity("101010100", "北京"));
    HttpResponse slow = jsonAnswer(weatherBody("北京", "10", Json::array()));
    // Long enough that the city changes while the old fetch is out, even on a loaded machine.
    slow.delayMs = 2000;
    serveWeather("101010100", slow);
    serveWeather("101020100", jsonAnswer(weatherBody("上海", "18", Json::array())));

    auto old = std::async(std::launch::async, [&] { return app->weather().GetWeather(); });
    // Waiting until the slow request has been recorded guarantees the city change happens while
    // that request is still in flight.
    velquon::testing::WaitUntil([&] { return !weather.Requests().empty(); });
    ASSERT_EQ(weather.Requests().size(), 1u);
    ASSERT_TRUE(app->weather().SetWeatherCity("上海", "101020100").Success);
    EXPECT_EQ(old.get().City, "北京");
    EXPECT_TRUE(velquon::testing::WaitUntil([&] { return logs.Has({"获取天气", "上海"}); }));

    EXPECT_EQ(app->weather().GetWeather().City, "上海");
    auto codes = askedCodes();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), "101020100"), 1);
}

TEST_F(WeatherTest, AFailedStoreOfTheCityAnswersItsError) {
    start();
    app->weather().setWebServices(services());
    // No user is selected, so the per-user table is missing.
    auto r = app->weather().SetWeatherCity("深圳", "101280601");
    EXPECT_FALSE(r.Success);
    EXPECT_FALSE(r.Error.empty());
    EXPECT_EQ(logs.Data("设置天气城市失败").size(), 1u);
    EXPECT_FALSE(logs.Has({"设置天气城市 "}));
    // The short wait gives any background refresh time to run, and the empty request list shows
    // that a failed store starts none.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(weather.Requests().empty());
}

// A query that is only whitespace sends nothing. Otherwise the query is trimmed and
// percent-encoded, and the results are shaped from the search answer's data object. Entries whose
// value is not text are skipped, a single-part name stays as it is, and a comma-separated name
// becomes its last part followed by its first part in parentheses. Thirteen entries have text
// values, but only ten come back.
TEST_F(WeatherTest, SearchTrimsEncodesAndShapesTheMatches) {
    startWithUser();
    Json data = Json::object();
    data["101280101"] = "中国, 广东, 广州";
    data["101280102"] = "中国, 广东, 广州, 番禺";
    data["101010100"] = "北京";
    data["101010101"] = 7;
    // Adds ten keys "10190" through "10199" with two-part names.
    for (int i = 0; i < 10; i++) data["1019" + std::to_string(i)] = "中国, 城" + std::to_string(i);
    search.Route("GET", "/city/like", [data](const HttpRequest&) { return jsonAnswer({{"data", data}}); });

    EXPECT_TRUE(app->weather().SearchCities(" \t ").empty());
    EXPECT_TRUE(search.Requests().empty());

    auto matches = app->weather().SearchCities("  广州 & #1+2 ");
    ASSERT_EQ(search.Requests().size(), 1u);
    const std::string target = search.Requests()[0].target;
    const std::string prefix = "/city/like?source=pc&city=";
    // rfind with position 0 checks that the target starts with the prefix.
    ASSERT_EQ(target.rfind(prefix, 0), 0u) << target;
    std::string value = target.substr(prefix.size());
    // None of the characters space, '&', '#' or '+' may appear raw in the value; otherwise the
    // trimmed query would split or change meaning.
    EXPECT_EQ(value.find_first_of(" &#+"), std::string::npos) << value;
    EXPECT_EQ(percentDecode(value), "广州 & #1+2");

    ASSERT_EQ(matches.size(), 10u);
    // The answer's keys come in byte order: 101010100, 101010101 (skipped), 101280101, 101280102, 10190...
    EXPECT_EQ(ToJson(matches[0]), (util::OrderedJson{{"name", "北京"}, {"code", "101010100"}}));
    EXPECT_EQ(ToJson(matches[1]), (util::OrderedJson{{"name", "广州 (中国)"}, {"code", "101280101"}}));
    EXPECT_EQ(ToJson(matches[2]), (util::OrderedJson{{"name", "番禺 (中国)"}, {"code", "101280102"}}));
}

TEST_F(WeatherTest, SearchFailuresGiveAnEmptyList) {
    startWithUser();
    search.Route("GET", "/city/like", [](const HttpRequest&) { return rawAnswer("oops"); });
    EXPECT_TRUE(app->weather().SearchCities("广州").empty());
    // A body that is not JSON gives an empty list and one parse-failure log.
    EXPECT_EQ(logs.Count("解析城市数据失败"), 1u);

    // Without the test's trust anchor the certificate is refused.
    auto s = services();
    s.caFile.clear();
    app->weather().setWebServices(s);
    // Without the CA file the TLS handshake fails before any request is sent, so the mock's
    // request count stays at one.
    EXPECT_TRUE(app->weather().SearchCities("广州").empty());
    EXPECT_EQ(logs.Count("搜索城市失败"), 1u);
    EXPECT_EQ(search.Requests().size(), 1u);
}

class SupportContactsTest : public AppTest {
protected:
    void answer(HttpResponse r) {
        // Each call replaces the contacts route on the backend fixture's HTTP server with a fixed
        // answer.
        backend.Http().Route("GET", "/api/support/contacts", [r](const HttpRequest&) { return r; });
    }
};

// With code 1, each object in data becomes a contact and anything else is skipped. The id 3.9 is
// truncated to 3, a text id "x" becomes 0, and missing fields become empty strings.
TEST_F(SupportContactsTest, AnswersTheBackendsList) {
    start();
    answer(jsonAnswer(
        {{"code", 1},
         {"data", Json::array({{{"id", 3.9}, {"region", "华南"}, {"name", "李工"}, {"phone", "139"}},
                               "not an object",
                               {{"id", "x"}, {"wechat", "w"}}})}}));
    util::Json out = util::Json::array();
    for (const auto& c : app->supportContacts().GetSupportContacts())
        out.push_back(util::Json(config::ToJson(c)));
    EXPECT_EQ(
        out, Json::array({{{"id", 3}, {"region", "华南"}, {"name", "李工"}, {"wechat", ""}, {"phone", "139"}},
                          {{"id", 0}, {"region", ""}, {"name", ""}, {"wechat", "w"}, {"phone", ""}}}));
}

// Only code 1 is accepted: code 0 or a missing code gives an empty list without logging. Reading,
// parsing and transport failures each log their own line.
TEST_F(SupportContactsTest, FailuresGiveAnEmptyList) {
    start();
    HttpResponse dropped;
    dropped.drop = true;
    struct Case {
        const char* name;
        HttpResponse answer;
        const char* log;  // empty: none
    };
    const Case cases[] = {
        {"code 0", jsonAnswer({{"code", 0}, {"data", Json::array({{{"id", 1}}})}}), ""},
        {"no code", jsonAnswer({{"data", Json::array({{{"id", 1}}})}}), ""},
        {"unreadable", rawAnswer("{\"code\":1,"), "解析联系人数据失败"},
        {"dropped", dropped, "获取技术支持联系人失败"},
        {"body over the cap", rawAnswer(std::string(std::size_t{1} << 21, ' ')), "读取响应失败"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer(c.answer);
        // Snapshotting all three counters lets each case check both that its own log grew by one
        // and that no other failure log moved.
        const char* texts[] = {"解析联系人数据失败", "获取技术支持联系人失败", "读取响应失败"};
        std::vector<std::size_t> before;
        for (auto t : texts) before.push_back(logs.Count(t));
        EXPECT_TRUE(app->supportContacts().GetSupportContacts().empty());
        for (std::size_t i = 0; i < std::size(texts); i++) {
            // A case whose log is empty matches none of the texts, so it expects every counter to
            // stay the same.
            bool expected = std::string_view(texts[i]) == c.log;
            EXPECT_EQ(logs.Count(texts[i]), before[i] + (expected ? 1 : 0)) << texts[i];
        }
    }
}

}  // namespace
}  // namespace velquon::app::testing
