// The system credential store against a real keyring: gnome-keyring in a private D-Bus session
// (keyring_session.sh), checked from outside with secret-tool as well.

#include "kt_desktop/api/credential_store.hpp"
#include "kt_test_support/child.hpp"

#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

namespace {

// Looks the entry up by its attributes from another program, which pins the names under which the
// store files it. An entry that is absent and a tool that fails both give an empty string, so the
// final check for emptiness means something only because the same lookup found the token earlier.
std::string secret_tool_lookup() {
    kt_test_support::ChildOptions options;
    options.argv = {"secret-tool", "lookup", "service", "Kestrune", "user", "refresh_token"};
    options.discard_output = true;
    auto result = kt_test_support::run_command(std::move(options), std::chrono::seconds(30));
    return result ? std::move(result->output) : std::string();
}

TEST(Keyring, StoresReadsAndRemovesTheRefreshToken) {
    // This stops the test before it opens the store: outside the private session, its writes and
    // removal would act on the user's own keyring.
    ASSERT_NE(std::getenv("KT_IN_KEYRING_SESSION"), nullptr) << "run through keyring_session.sh";
    auto store = kt_desktop::api::make_system_credential_store();
    EXPECT_FALSE(store->read());
    EXPECT_FALSE(store->remove()) << "nothing to remove yet";

    ASSERT_TRUE(store->write("first-token"));
    ASSERT_TRUE(store->write("rotated_token-Zé"));
    EXPECT_EQ(store->read(), "rotated_token-Zé") << "a write replaces the entry";
    EXPECT_EQ(secret_tool_lookup(), "rotated_token-Zé");

    EXPECT_TRUE(store->remove());
    EXPECT_FALSE(store->read());
    EXPECT_EQ(secret_tool_lookup(), "");
}

} // namespace
