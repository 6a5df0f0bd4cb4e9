#include <array>
#include <cmath>

#include <gtest/gtest.h>

#include "base/json_reader.h"
#include "base/json_writer.h"

namespace velorand {
namespace {

TEST(JSONWriter, EscapesHTMLSeparatorsAndInvalidUTF8) {
  JSONWriter w;
  w.string("<a href=\"x\">&</a>\xE2\x80\xA8\xE2\x80\xA9\xff\x01\n\xC3\xA9");
  EXPECT_EQ(w.str(),
            "\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\\u2028\\u2029\\ufffd\\u0001\\n\xC3\xA9\"");
}

TEST(JSONWriter, StringSizeIsWhatTheStringTakesWritten) {
  for (std::string_view text :
       {std::string_view(""), std::string_view("plain"), std::string_view("<<>>&&\"\\"),
        std::string_view("\b\f\n\r\t\x01\x1f\x7f"), std::string_view("\xE2\x80\xA8\xE2\x80\xA9 \xC3\xA9 \xF0\x9F\x98\x80"),
        std::string_view("\xff\xfe\xC3 \xE2\x80 \xED\xA0\x80 \xC0\x80"), std::string_view("\0in\0side", 9)}) {
    std::string out;
    appendJSONString(out, text);
    EXPECT_EQ(jsonStringSize(text), out.size()) << out;
  }
}

TEST(JSONWriter, NestedContainersAndCommas) {
  JSONWriter w;
  w.beginObject().field("a", int64_t{1}).key("b").beginArray().integer(1).boolean(true).null().endArray();
  w.key("c").beginObject().endObject().fieldOmitEmpty("d", std::string_view{}).field("e", "x").endObject();
  EXPECT_EQ(w.str(), R"({"a":1,"b":[1,true,null],"c":{},"e":"x"})");
}

TEST(JSONWriter, FloatsShortestWithExponentOutsideRange) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0.1, "0.1"},        {1.0, "1"},           {-0.0, "-0"},        {12.5, "12.5"},    {1e20, "100000000000000000000"},
      {1e21, "1e+21"},     {1e-6, "0.000001"},   {1e-7, "1e-7"},      {1.5e-10, "1.5e-10"}, {37.7749, "37.7749"},
      {-122.41941550000001, "-122.41941550000001"}, {NAN, "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendJSONNumber(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(JSONReader, RejectsMalformedInput) {
  std::string deep(100, '[');
  deep += std::string(100, ']');
  for (std::string bad : {std::string("{"), std::string("{\"a\":1} x"), std::string("{\"a\":\"\xff\"}"),
                          std::string("// c\n{}"), std::string("[1,]"), deep, std::string("")}) {
    EXPECT_FALSE(parseJSON(bad).has_value()) << bad.substr(0, 20);
  }
  EXPECT_TRUE(parseJSON("{\"a\":[1.5,2e3,{\"b\":null}]}").has_value());
}

// What a parse may take grows with the text: ordinary texts of any size pass, texts built to
// inflate are refused rather than held, and the value stays usable once parsed.
TEST(JSONReader, MemoryOfAParseIsBoundedByTheTextsSize) {
  std::string records = "[";
  for (int i = 0; i < 4000; ++i) {
    if (i) records += ',';
    records += R"({"id":"camera-)" + std::to_string(i) + R"(","sourceNode":"node-with-a-long-name","status":"online",)"
               R"("lat":51.5012345,"lon":-0.1234567,"tags":["a","b"]})";
  }
  records += "]";
  auto v = parseJSON(records);
  ASSERT_TRUE(v) << v.error().text;
  EXPECT_EQ(v->as_array().size(), 4000u);
  v->as_array().emplace_back(std::string(1 << 20, 'x'));  // no limit once parsed

  std::string zeros = "[";
  for (int i = 0; i < 100000; ++i) zeros += i ? ",0" : "0";
  zeros += "]";
  auto inflated = parseJSON(zeros);
  ASSERT_FALSE(inflated);
  EXPECT_EQ(inflated.error().text, "json: the text takes more memory than its size allows");
  EXPECT_TRUE(parseJSON(zeros, {.maxBytesPerTextByte = 64})) << "a caller that expects such texts allows more";
}

// The initial values show which fields a decode left alone.
struct Rec {
  std::string s;
  int64_t i = 0;
  double f = 0;
  bool b = false;
  Time t;
};

Result<Rec> decodeRec(std::string_view text) {
  auto v = parseJSON(text);
  if (!v) return fail(v.error());
  Rec r;
  const std::array<JSONField, 5> fields{{{"Name", &r.s}, {"Count", &r.i}, {"lat", &r.f}, {"on", &r.b}, {"When", &r.t}}};
  if (auto d = decodeFields(v->as_object(), fields); !d) return fail(d.error());
  return r;
}

TEST(JSONReader, KeysMatchExactlyOrWithoutCaseAndLastWins) {
  auto r = decodeRec(R"({"name":"a","COUNT":3,"LAT":1.5,"On":true,"extra":[1,2],"When":"2023-11-14T22:13:20Z"})");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->s, "a");
  EXPECT_EQ(r->i, 3);
  EXPECT_EQ(r->f, 1.5);
  EXPECT_TRUE(r->b);
  EXPECT_EQ(r->t.rfc3339(), "2023-11-14T22:13:20Z");

  auto dup = decodeRec(R"({"Name":"first","name":"second"})");
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->s, "second");

  auto nulls = decodeRec(R"({"Name":null,"Count":null})");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(nulls->s, "");
}

TEST(JSONReader, WrongTypesRejectTheWholeObject) {
  for (const char* bad : {R"({"Name":1})", R"({"Count":"3"})", R"({"Count":1.5})", R"({"Count":1e2})",
                          R"({"Count":18446744073709551615})", R"({"lat":"x"})", R"({"on":1})",
                          R"({"When":"yesterday"})", R"({"When":5})", R"({"Name":["a"]})"}) {
    EXPECT_FALSE(decodeRec(bad).has_value()) << bad;
  }
  auto ok = decodeRec(R"({"lat":3})");  // an integer literal is a fine float
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->f, 3.0);
}

TEST(JSONReader, FindMemberIgnoresCase) {
  auto v = parseJSON(R"({"Network":"a","other":1})");
  ASSERT_TRUE(v);
  const auto* m = findMember(v->as_object(), "network");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->as_string(), "a");
  EXPECT_EQ(findMember(v->as_object(), "missing"), nullptr);
}

TEST(JSONReader, ExactStringsAndTruncatedIntegers) {
  auto o = parseJSONObject(R"({"pub":"a","Pub":"b","n":1,"big":1e300,"neg":-1e300,"frac":-2.9,"u":18446744073709551615,"s":"7"})");
  ASSERT_TRUE(o);
  EXPECT_EQ(exactString(*o, "pub"), "a");
  EXPECT_EQ(exactString(*o, "PUB"), "") << "no case folding";
  EXPECT_EQ(exactString(*o, "n"), "") << "a number is not a string";
  struct Case {
    const char* key;
    int64_t want;
  } cases[] = {{"n", 1},           {"big", INT64_MAX}, {"neg", INT64_MIN}, {"frac", -2},
               {"u", INT64_MAX},   {"s", 0},           {"missing", 0}};
  for (const auto& c : cases) EXPECT_EQ(truncatedInt64(o->if_contains(c.key)), c.want) << c.key;
  EXPECT_FALSE(parseJSONObject("[1]"));
  EXPECT_FALSE(parseJSONObject("{"));
}

}  // namespace
}  // namespace velorand
