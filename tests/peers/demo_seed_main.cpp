// demo-seed: gives the demo cafe's account, in a program folder's database, the machine totals a cafe
// owner enters once (they are the controller's own settings, which no backend sends): the machines of
// the demo cloud's rooms and of its light rooms. A total already there is kept.
//   demo-seed PROGRAM_DIR

#include <cstdio>
#include <set>
#include <string>

#include "config/user_data.h"
#include "peers/cafe_fixture.h"
#include "storage/database.h"
#include "storage/user_tables.h"
#include "util/json.h"
#include "util/text.h"

namespace {

using velquon::util::Json;

// The distinct machine numbers listed by the entries' "machines".
int64_t machines(const Json& entries) {
    std::set<std::string> seen;
    if (entries.is_array()) {
        for (const Json& e : entries) {
            if (const Json* list = velquon::util::GetArray(e, "machines")) {
                for (const Json& m : *list) {
                    if (m.is_string()) seen.insert(m.get<std::string>());
                }
            }
        }
    }
    return static_cast<int64_t>(seen.size());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: demo-seed PROGRAM_DIR\n");
        return 2;
    }
    namespace storage = velquon::storage;
    const velquon::peers::CafeFixture cafe = velquon::peers::DefaultCafe();
    if (auto s = storage::Init(argv[1]); !s) {
        std::fprintf(stderr, "demo-seed: %s\n", s.message().c_str());
        return 1;
    }
    // The tables of the account as the program selects them at its login: by the user's id.
    const std::string user = velquon::util::FormatNumber(cafe.account.user["id"].get<int64_t>());
    if (auto s = storage::SetCurrentUser(user); !s) {
        std::fprintf(stderr, "demo-seed: %s\n", s.message().c_str());
        return 1;
    }
    const Json* rooms = velquon::util::GetArray(cafe.config, "rooms");
    struct Total {
        const char* key;
        int64_t value;
        velquon::util::Status (*save)(int64_t);
    };
    const Total totals[] = {
        {"clientsTotal", rooms ? machines(*rooms) : 0, velquon::config::SetClientsTotal},
        {"lightClientsTotal", machines(cafe.lightRooms), velquon::config::SetLightClientsTotal},
    };
    int status = 0;
    for (const Total& t : totals) {
        auto stored = storage::GetAppSetting(t.key);
        if (!stored) {
            std::fprintf(stderr, "demo-seed: %s: %s\n", t.key, stored.message().c_str());
            status = 1;
            continue;
        }
        if (!stored->empty()) continue;
        if (auto s = t.save(t.value); !s) {
            std::fprintf(stderr, "demo-seed: %s: %s\n", t.key, s.message().c_str());
            status = 1;
        }
    }
    storage::Close();
    return status;
}
