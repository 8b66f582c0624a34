/*
 * Pins the JSON form of the signalling messages in both directions. Client messages go through
 * encode and are compared as exact text; server messages go through decode, whose result holds
 * either a message or an error. The error carries two texts, and both are checked: message, which
 * may quote the received value, and display(), which describes a string by its length. The tests
 * share no state, and each walks a table of cases, so a new wire rule is usually one more row.
 */
#include "kt_desktop/signal/messages.hpp"

#include <gtest/gtest.h>

namespace sig = kt_desktop::signal;
using namespace sig;

namespace {

// The comparison is on the text itself, so the order of the fields and the absence of spaces are
// part of what is fixed here. A client message that gains a field or changes its field order needs
// its row changed too.
TEST(SignalMessages, EncodesEveryClientMessageCompactly) {
    struct Case {
        ClientMsg msg;
        std::string_view json;
    };
    const Case cases[] = {
        {client::Host{"ABC-123"}, R"({"type":"host","code":"ABC-123"})"},
        {client::Join{"ABC-123"}, R"({"type":"join","code":"ABC-123"})"},
        {client::Rejoin{"XYZ-789"}, R"({"type":"rejoin","code":"XYZ-789"})"},
        {client::Offer{18446744073709551615ull, "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n"},
         R"({"type":"offer","guest":18446744073709551615,"sdp":"v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n"})"},
        {client::Reject{0, "Complet \"désolé\" \\ /"},
         R"({"type":"reject","guest":0,"reason":"Complet \"désolé\" \\ /"})"},
        {client::Answer{std::string("a\x01\b\t\f\x1f", 6)},
         R"({"type":"answer","sdp":"a\u0001\b\t\f\u001f"})"},
        {client::Leave{}, R"({"type":"leave"})"},
        {client::Ping{}, R"({"type":"ping"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode(c.msg), c.json);
    }
}

// Two shapes are accepted for a message, an object and an array. In an object the tag may come
// after other fields, and unknown keys are skipped even when their value is nested, as "extra"
// shows.
TEST(SignalMessages, DecodesEveryServerMessageInBothForms) {
    struct Case {
        std::string_view json;
        ServerMsg msg;
    };
    const Case cases[] = {
        {R"({"type":"hosting","code":"ABC-123"})", server::Hosting{"ABC-123"}},
        {R"({"code":"ABC-123","type":"hosting"})", server::Hosting{"ABC-123"}},
        {R"({"type":"join_request","guest":7,"name":"Zoé","user_id":"u1","extra":[1,{"a":null}]})",
         server::JoinRequest{7, "Zoé", "u1"}},
        {R"({"type":"rejoin_request","guest":18446744073709551615,"name":"A","user_id":"u"})",
         server::RejoinRequest{18446744073709551615ull, "A", "u"}},
        {R"({"type":"waiting","host_name":"H\u00e9\ud83c\udfb5"})",
         server::Waiting{"H\xc3\xa9\xf0\x9f\x8e\xb5"}},
        {R"({"type":"offer","sdp":"v=0\r\n"})", server::Offer{"v=0\r\n"}},
        {R"({"type":"answer","guest":3,"sdp":"s"})", server::Answer{3, "s"}},
        {R"({"type":"rejected","reason":"non"})", server::Rejected{"non"}},
        {R"({"type":"guest_gone","guest":0})", server::GuestGone{0}},
        {R"({"type":"session_ended"})", server::SessionEnded{}},
        {R"({"type":"pong"})", server::Pong{}},
        {R"({"type":"pong","at":12})", server::Pong{}},
        {R"({"type":"error","code":"bad","message":"Non."})", server::ServerError{"bad", "Non."}},
        {"{\"type\":\"pong\"}  \n\t\r", server::Pong{}},
        // The array form: the tag, then the fields by position.
        {R"(["hosting","ABC-123"])", server::Hosting{"ABC-123"}},
        {R"(["join_request",7,"N","u"])", server::JoinRequest{7, "N", "u"}},
        {R"(["answer",2,"s"])", server::Answer{2, "s"}},
        {R"(["pong"])", server::Pong{}},
        {R"(["error","c","m"])", server::ServerError{"c", "m"}},
    };
    for (const auto& c : cases) {
        auto got = decode(c.json);
        // The value is read just below, which is undefined on a result that holds an error, so
        // this must be an ASSERT; it leaves the test at the first row that fails.
        ASSERT_TRUE(got) << c.json << ": " << got.error().message;
        EXPECT_EQ(*got, c.msg) << c.json;
    }
}

// The wording is compared in full, so the tests fix the order of the checks as well as the text: a
// wrong field type, a repeated field and a missing one each have their own message.
TEST(SignalMessages, RefusesWithTheFirstProblem) {
    struct Case {
        std::string_view json;
        std::string_view error;
    };
    // Numbers are judged by how they are written: 7.0 and 1e2 are whole but count as floating
    // point, and 18446744073709551616, one more than a u64 holds, is reported as floating point
    // too. In the array form the length leaves out the tag, so ["join_request",7,"N"] has length 2
    // where 3 are expected. A repeated field is refused even when both values are equal.
    const Case cases[] = {
        {R"({"type":"join_request","guest":"7","name":"N","user_id":"u"})",
         "invalid type: string \"7\", expected u64"},
        {R"({"type":"join_request","guest":-1,"name":"N","user_id":"u"})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"type":"join_request","guest":7.0,"name":"N","user_id":"u"})",
         "invalid type: floating point `7.0`, expected u64"},
        {R"({"type":"join_request","guest":1e2,"name":"N","user_id":"u"})",
         "invalid type: floating point `100.0`, expected u64"},
        {R"({"type":"join_request","guest":18446744073709551616,"name":"N","user_id":"u"})",
         "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
        {R"({"type":"join_request","guest":null,"name":"N","user_id":"u"})",
         "invalid type: null, expected u64"},
        {R"({"type":"join_request","guest":true,"name":"N","user_id":"u"})",
         "invalid type: boolean `true`, expected u64"},
        {R"({"type":"join_request","guest":7,"name":"N"})", "missing field `user_id`"},
        {R"({"type":"join_request","name":"N","guest":7,"name":"M","user_id":"u"})",
         "duplicate field `name`"},
        {R"({"type":"hosting","type":"hosting","code":"A"})", "duplicate field `type`"},
        {R"({"code":"A"})", "missing field `type`"},
        {R"({"type":5})", "invalid type: integer `5`, expected variant identifier"},
        {R"({"type":"Hosting","code":"ABC-123"})",
         "unknown variant `Hosting`, expected one of `hosting`, `join_request`, `rejoin_request`, "
         "`waiting`, `offer`, `answer`, `rejected`, `guest_gone`, `session_ended`, `pong`, "
         "`error`"},
        {R"({"type":"error","code":"c"})", "missing field `message`"},
        {R"({"type":"hosting","code":7})", "invalid type: integer `7`, expected a string"},
        {R"({"type":"pong"} {"type":"pong"})", "trailing characters"},
        {R"({"type":"pong"}x)", "trailing characters"},
        {R"({"type":"hosting","code":"A")", "EOF while parsing an object"},
        {"", "EOF while parsing a value"},
        {"not json", "expected value"},
        {"5", "invalid type: integer `5`, expected internally tagged enum ServerMsg"},
        {"[]", "missing field `type`"},
        {R"(["join_request",7,"N"])",
         "invalid length 2, expected struct variant ServerMsg::JoinRequest with 3 elements"},
        {R"(["hosting","A","B"])",
         "invalid length 2, expected struct variant ServerMsg::Hosting with 1 elements"},
        {R"(["pong",1])",
         "invalid length 1, expected struct variant ServerMsg::Pong with 0 elements"},
        {R"([7])", "invalid type: integer `7`, expected variant identifier"},
        {"{\"type\":\"hosting\",\"code\":\"\xff\"}", "invalid unicode code point"},
    };
    for (const auto& c : cases) {
        auto got = decode(c.json);
        // error() may only be read when there is no value, so a row that decodes ends the test
        // here.
        ASSERT_FALSE(got) << c.json;
        EXPECT_EQ(got.error().message, c.error) << c.json;
    }
}

// A received value may be a whole SDP with its ICE password: the text that reaches the log
// names the value's kind and length, never the value.
TEST(SignalMessages, LoggedErrorNamesAValueByKindAndLength) {
    // The value holds a quote followed by ", expected `x`", which looks like the end of an error
    // message. Shortening the text by searching for that phrase would stop inside the value and
    // let part of it through.
    const std::string secret = "v=0\r\na=ice-pwd:s3cr3t\", expected `x`";
    // The same value as a JSON string literal: the line break and the quote are escaped, so
    // decoding gives back the 36 bytes of secret.
    const std::string quoted = "\"v=0\\r\\na=ice-pwd:s3cr3t\\\", expected `x`\"";
    struct Case {
        std::string json;
        std::string logged;
    };
    // The string is put where an error would quote it: as a field, as the tag of an object, as the
    // tag of an array and as the whole document. The last row shows that an integer is still
    // printed.
    const Case cases[] = {
        {R"({"type":"join_request","name":"N","user_id":"u","guest":)" + quoted + "}",
         "invalid type: string of 36 bytes, expected u64"},
        {R"({"type":)" + quoted + "}",
         "unknown variant of 36 bytes, expected one of `hosting`, `join_request`, "
         "`rejoin_request`, `waiting`, `offer`, `answer`, `rejected`, `guest_gone`, "
         "`session_ended`, `pong`, `error`"},
        {"[" + quoted + "]",
         "unknown variant of 36 bytes, expected one of `hosting`, `join_request`, "
         "`rejoin_request`, `waiting`, `offer`, `answer`, `rejected`, `guest_gone`, "
         "`session_ended`, `pong`, `error`"},
        {quoted, "invalid type: string of 36 bytes, expected internally tagged enum ServerMsg"},
        {R"({"type":"hosting","code":7})", "invalid type: integer `7`, expected a string"},
    };
    // Ties the "36 bytes" in the table to the string above; changing the secret without the rows
    // fails here first.
    ASSERT_EQ(secret.size(), 36u);
    for (const auto& c : cases) {
        auto got = decode(c.json);
        ASSERT_FALSE(got) << c.json;
        EXPECT_EQ(got.error().display(), c.logged) << c.json;
        EXPECT_EQ(got.error().display().find("s3cr3t"), std::string::npos) << c.json;
    }
}

} // namespace
