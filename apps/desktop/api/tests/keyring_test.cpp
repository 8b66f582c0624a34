// The system credential store against a real keyring: gnome-keyring in a private D-Bus session
// (keyring_session.sh), checked from outside with secret-tool as well.

#include "kt_desktop/api/credential_store.hpp"

#include <array>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>

namespace {

std::string secret_tool_lookup() {
    std::string out;
    FILE* p = popen("secret-tool lookup service Kestrune user refresh_token 2>/dev/null", "r");
    if (p == nullptr) {
        return out;
    }
    std::array<char, 256> buf{};
    while (std::fgets(buf.data(), buf.size(), p) != nullptr) {
        out += buf.data();
    }
    pclose(p);
    return out;
}

TEST(Keyring, StoresReadsAndRemovesTheRefreshToken) {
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
