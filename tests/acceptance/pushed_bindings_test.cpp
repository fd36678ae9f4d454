#include "acceptance/acceptance_fixture.h"
#include "peers/cafe_fixture.h"
#include "support/wait.h"

namespace velquon::acceptance {
namespace {

// A configuration from the backend binds a computer and names its address; an empty address, for
// either kind of binding, leaves the address the controller knows for the computer, and a new one
// replaces it.
TEST_F(AcceptanceTest, APushedBindingWithoutAnAddressKeepsTheKnownOne) {
    struct Case {
        const char* name;
        const char* bindings;  // the map that binds the computer; the other kind binds nothing
        const char* addresses;
        std::string room;
        std::string pushedIp;
        std::string storedIp;
    };
    const std::vector<Case> cases = {
        {"air conditioning, empty address", "computerNameToRoom", "computerNameIps", "102", "",
         "127.0.0.101"},
        {"lights, empty address", "lightComputerNameToRoom", "lightComputerNameIps", "L2", "", "127.0.0.101"},
        {"air conditioning, new address", "computerNameToRoom", "computerNameIps", "201", "127.0.0.201",
         "127.0.0.201"},
    };
    startHost();
    login();
    testing::RawDb db(dbFile());
    const std::string ipOf = "SELECT ip FROM known_computers WHERE computer_name = 'PC-001'";
    ASSERT_EQ(db.Text(ipOf), "127.0.0.101");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json config = peers::DefaultCafe().config;
        for (const char* key :
             {"computerNameToRoom", "computerNameIps", "lightComputerNameToRoom", "lightComputerNameIps"}) {
            config[key] = Json::object();
        }
        config[c.bindings] = Json{{"PC-001", c.room}};
        config[c.addresses] = Json{{"PC-001", c.pushedIp}};
        const std::size_t before = page->Events("server-config-updated").size();
        backendPush(Json{{"type", "config"}, {"data", config}});
        ASSERT_TRUE(
            testing::WaitUntil([&] { return page->Events("server-config-updated").size() > before; }, 10s));
        // A call that reads the database: what the push stored is written by then.
        ASSERT_TRUE(page->Call("GetKnownComputers"));

        const std::string kind = c.bindings == std::string("computerNameToRoom") ? "ac" : "light";
        EXPECT_EQ(db.Text("SELECT room_no FROM computer_bindings WHERE computer_name = 'PC-001' AND "
                          "binding_type = '" +
                          kind + "'"),
                  c.room);
        EXPECT_EQ(db.Text(ipOf), c.storedIp);
    }
}

}  // namespace
}  // namespace velquon::acceptance
