// One HTTP answer body through every reader of the answers the program fetches: the backend login
// and support contacts, the geolocation, weather and city-search services. The readers must take
// any body without throwing, and keep their documented bounds.

#include "app/web_answers.h"
#include "fuzz/fuzz_env.h"
#include "util/json.h"

using velquon::util::Json;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    velquon::fuzz::QuietStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace velquon::app;
    auto body = DecodeAnswerObject(velquon::fuzz::AsText(data, size));
    if (!body) return 0;
    (void)CityOfGeoAnswer(*body);
    WeatherResult w = WeatherOfAnswer(*body);
    (void)velquon::util::Dump(Json{{"city", w.City}, {"temp", w.Temp}, {"text", w.Text}});
    if (CitiesOfAnswer(*body).size() > 10) std::abort();
    for (const auto& c : ContactsOfAnswer(*body)) (void)velquon::config::ToJson(c);
    LoginAnswer login = ReadLoginAnswer(*body);
    if (login.accepted && !login.user.is_object()) std::abort();
    (void)velquon::util::Dump(login.user);
    return 0;
}
