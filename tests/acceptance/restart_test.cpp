/*
 * Checks that a host stopped and started again on the same program folder still holds what the
 * first run stored: a computer binding, a terminal account, an allowed terminal address, a UI
 * setting and remembered login credentials. The first run writes each item through page calls and
 * expects each call to report success. The second run reads the shared items back before any
 * login, then logs in with the stored account and reads the UI setting after that login.
 */
#include "acceptance/acceptance_fixture.h"

namespace velquon::acceptance {
namespace {

// Unwraps the result member of a page call's answer. A missing answer, a non-object or an object
// without result records a non-fatal failure and yields an empty object, so the checks that index
// into it still run and fail on their own instead of crashing.
Json result(const std::optional<Json>& answer) {
    if (!answer || !answer->is_object() || !answer->contains("result")) {
        ADD_FAILURE() << "no result: " << (answer ? answer->dump() : "none");
        return Json::object();
    }
    return (*answer)["result"];
}

TEST_F(AcceptanceTest, ARestartOnTheSameFolderKeepsWhatWasSaved) {
    startHost();
    login();
    EXPECT_EQ(result(page->Call("BindComputerToRoom", Json::array({"PC-099", "102"})))["success"], true);
    ASSERT_EQ(createDeskAccount()["success"], true);
    EXPECT_EQ(result(page->Call("AddSubControlIP", Json::array({"127.0.0.1"})))["success"], true);
    EXPECT_EQ(
        result(page->Call("SaveUISetting", Json::array({{{"key", "theme"}, {"value", "dark"}}})))["success"],
        true);
    EXPECT_EQ(
        result(page->Call("SaveLoginCredentials", Json::array({{{"username", "cafe01"},
                                                                {"password", "cafe01-pass"},
                                                                {"rememberPassword", true}}})))["success"],
        true);
    // The second startHost uses the same folder, so everything checked after it must have come
    // back from what the first run saved.
    stopHost();

    startHost();
    // Before any login: what the shared tables hold.
    EXPECT_EQ(result(page->Call("GetComputerNameBindings"))["PC-099"], "102");
    EXPECT_EQ(result(page->Call("GetSubControlConfig"))["allowedIPs"], Json::array({"127.0.0.1"}));
    Json accounts = result(page->Call("ListSubControlAccounts"));
    ASSERT_TRUE(accounts.is_array()) << accounts;
    ASSERT_EQ(accounts.size(), 1u);
    EXPECT_EQ(accounts[0]["username"], "desk1");
    Json remembered = result(page->Call("GetLoginCredentials"));
    EXPECT_EQ(remembered["username"], "cafe01") << remembered;
    EXPECT_EQ(remembered["password"], "cafe01-pass");
    // The stored account still logs in.
    login();
    EXPECT_EQ(result(page->Call("GetUISetting", Json::array({"theme"}))), "dark");
}

}  // namespace
}  // namespace velquon::acceptance
