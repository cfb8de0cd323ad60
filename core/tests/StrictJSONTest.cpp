/*
 * Checks the strict JSON reader and writer. StrictJSON::parse throws a ParseError whose kind names
 * the broken rule, and tryParse reports the same refusals as an empty result. Both take a byte
 * limit that is checked before parsing, and both bound the nesting depth. The typed accessors
 * return a value only when the stored JSON type already matches, and hasExactKeys compares an
 * object's key set. JSONWriter turns values into compact text in sorted or insertion order, and
 * throws EncodingError when a value has no JSON form.
 */
#include <gtest/gtest.h>

#include "Support/JSONWriter.h"
#include "Support/StrictJSON.h"

using namespace stagora;
using nlohmann::json;

TEST(StrictJSONTest, RefusesWhatALenientParserWouldAccept) {
    struct Case {
        std::string text;
        StrictJSON::ParseError::Kind kind;
    };
    using namespace std::string_literals;
    // The s suffix makes std::string literals that keep their embedded NUL bytes; without it, each
    // text would stop at its first NUL.
    const Case cases[] = {
        // A raw NUL ends the text for the JSON library, wherever it stands.
        {"{\"a\":1}\0garbage"s, StrictJSON::ParseError::Kind::syntax},
        {"{\"a\":1}\0"s, StrictJSON::ParseError::Kind::syntax},
        {"\0{\"a\":1}"s, StrictJSON::ParseError::Kind::syntax},
        {"{\"a\":\"x\0y\"}"s, StrictJSON::ParseError::Kind::syntax},
        {"[1,\0 2]"s, StrictJSON::ParseError::Kind::syntax},
        {R"({"a":1,"a":2})", StrictJSON::ParseError::Kind::duplicateKey},
        {R"({"o":{"x":1,"x":1}})", StrictJSON::ParseError::Kind::duplicateKey},
        {R"([{"x":1},{"x":1,"y":2,"x":3}])", StrictJSON::ParseError::Kind::duplicateKey},
        {"1", StrictJSON::ParseError::Kind::notAContainer},
        {R"("text")", StrictJSON::ParseError::Kind::notAContainer},
        {"null", StrictJSON::ParseError::Kind::notAContainer},
        {R"({"a":1,})", StrictJSON::ParseError::Kind::syntax},
        {R"({"a":1} x)", StrictJSON::ParseError::Kind::syntax},
        {"{\"a\":\"\xff\"}", StrictJSON::ParseError::Kind::syntax},
        {R"({"a":1 /* note */})", StrictJSON::ParseError::Kind::syntax},
        {"", StrictJSON::ParseError::Kind::syntax},
    };
    // Every case is checked twice: parse must throw with the listed kind, and tryParse must return
    // an empty result for the same text.
    for (const auto& c : cases) {
        try {
            StrictJSON::parse(c.text, 1000);
            ADD_FAILURE() << "accepted " << c.text;
        } catch (const StrictJSON::ParseError& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.text;
        }
        EXPECT_FALSE(StrictJSON::tryParse(c.text, 1000)) << c.text;
    }
    // The same name in sibling objects is no repetition.
    EXPECT_TRUE(StrictJSON::tryParse(R"([{"x":1},{"x":2}])", 1000));
    // With the third argument set, a bare number is accepted even though it is neither an object
    // nor an array.
    EXPECT_EQ(StrictJSON::parse("12", 10, true), json(12));
}

TEST(StrictJSONTest, SizeIsCheckedBeforeParsingAndDepthIsBounded) {
    const std::string doc = R"({"k":"v"})";
    EXPECT_TRUE(StrictJSON::tryParse(doc, doc.size()));
    try {
        // A limit one byte below the text's length is refused as tooLarge, while the exact length
        // passed above.
        StrictJSON::parse(doc, doc.size() - 1);
        ADD_FAILURE();
    } catch (const StrictJSON::ParseError& e) {
        EXPECT_EQ(e.kind(), StrictJSON::ParseError::Kind::tooLarge);
    }
    const int depth = StrictJSON::maximumDepth + 10;
    // Ten levels past maximumDepth are refused. The text is only twice depth bytes, well inside
    // the 100000-byte limit, so depth alone refuses it.
    EXPECT_FALSE(StrictJSON::tryParse(std::string(depth, '[') + std::string(depth, ']'), 100000));
    EXPECT_TRUE(StrictJSON::tryParse(std::string(100, '[') + std::string(100, ']'), 100000));
}

TEST(StrictJSONTest, TypedAccessorsNeverConvert) {
    const json doc = StrictJSON::parse(
        R"({"int":3,"neg":-4,"float":1.0,"exp":1e2,"bool":true,"str":"1","null":null,"big":18446744073709551615,"max":9223372036854775807})",
        4096);
    EXPECT_EQ(StrictJSON::integer(doc, "int"), 3);
    EXPECT_EQ(StrictJSON::integer(doc, "neg"), -4);
    EXPECT_EQ(StrictJSON::integer(doc, "max"), INT64_MAX);
    // The parser stores 1.0 and 1e2 as floating numbers, and the unsigned maximum does not fit in
    // int64, so integer refuses them just as it refuses bool, string, null and a missing key.
    for (const char* notInteger : {"float", "exp", "bool", "str", "null", "big", "missing"}) {
        EXPECT_FALSE(StrictJSON::integer(doc, notInteger)) << notInteger;
    }
    // number widens integers to double but never reads a boolean or a string.
    EXPECT_EQ(StrictJSON::number(doc["float"]), 1.0);
    EXPECT_EQ(StrictJSON::number(doc["int"]), 3.0);
    EXPECT_FALSE(StrictJSON::number(doc["bool"]));
    EXPECT_FALSE(StrictJSON::number(doc["str"]));
    EXPECT_EQ(StrictJSON::boolean(doc, "bool"), true);
    EXPECT_FALSE(StrictJSON::boolean(doc, "int"));
    ASSERT_NE(StrictJSON::string(doc, "str"), nullptr);
    EXPECT_EQ(*StrictJSON::string(doc, "str"), "1");
    EXPECT_EQ(StrictJSON::string(doc, "int"), nullptr);
    // member on a non-object returns nullptr instead of throwing.
    EXPECT_EQ(StrictJSON::member(json::array(), "int"), nullptr);
}

// The order of the expected keys does not matter. Missing, extra or different keys fail, and a
// non-object fails whatever keys are given.
TEST(StrictJSONTest, ExactKeySets) {
    const json doc = json::parse(R"({"a":1,"b":2})");
    EXPECT_TRUE(StrictJSON::hasExactKeys(doc, {"a", "b"}));
    EXPECT_TRUE(StrictJSON::hasExactKeys(doc, {"b", "a"}));
    EXPECT_FALSE(StrictJSON::hasExactKeys(doc, {"a"}));
    EXPECT_FALSE(StrictJSON::hasExactKeys(doc, {"a", "b", "c"}));
    EXPECT_FALSE(StrictJSON::hasExactKeys(doc, {"a", "c"}));
    EXPECT_FALSE(StrictJSON::hasExactKeys(json::array({1, 2}), {"a", "b"}));
}

// sorted writes compact text with keys in order and leaves non-ASCII text unescaped;
// escapingSolidus then rewrites each / as \/. ordered keeps insertion order, nested objects
// included.
TEST(JSONWriterTest, CompactSortedOrderedAndSolidus) {
    json sorted = {{"timestamp", "t"}, {"event", "runtime_ready"}, {"pid", 42}, {"path", "/a/b"}, {"name", "Ёлка"}};
    EXPECT_EQ(JSONWriter::sorted(sorted),
              R"({"event":"runtime_ready","name":"Ёлка","path":"/a/b","pid":42,"timestamp":"t"})");
    EXPECT_EQ(JSONWriter::escapingSolidus(JSONWriter::sorted(sorted)),
              R"({"event":"runtime_ready","name":"Ёлка","path":"\/a\/b","pid":42,"timestamp":"t"})");

    nlohmann::ordered_json ordered;
    ordered["z"] = nullptr;
    ordered["a"] = json::array({true, false});
    ordered["m"] = {{"y", 1}, {"b", 2}};
    EXPECT_EQ(JSONWriter::ordered(ordered), R"({"z":null,"a":[true,false],"m":{"y":1,"b":2}})");
}

TEST(JSONWriterTest, ValuesWithoutAJSONFormAreRefusedWhole) {
    const json cases[] = {
        {{"x", std::numeric_limits<double>::quiet_NaN()}},
        {{"x", json::array({1, std::numeric_limits<double>::infinity()})}},
        {{"x", std::string("\xc3\x28")}},
    };
    // NaN, an infinity nested in an array, and a string that is not valid UTF-8 each make the
    // writer throw instead of returning text.
    for (const auto& value : cases) {
        EXPECT_THROW(JSONWriter::sorted(value), JSONWriter::EncodingError);
    }
}
