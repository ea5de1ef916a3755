// Catalog, offer, artifact, model description and release envelope: reading from text
// (offer.json) and from a parsed value (the catalog document), the written forms with
// their omission rules, the golden offer.json, and the checks on artifact lists.
#include "korvel/server/catalog/records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "korvel/testing/record_cases.hpp"

namespace korvel::server::catalog {
namespace {

namespace json = base::json;
using korvel::testing::Case;
using korvel::testing::failure_text;
using korvel::testing::golden;
using korvel::testing::read_outcome;
using korvel::testing::replace_value;
using korvel::testing::run_cases;
using korvel::testing::tree_outcome;
using korvel::testing::without;

const std::string kStructure = "structure failure/";
const std::string kSyntax = "syntax failure/";

// An offer with its thirteen required members only, and how it is written back.
const std::string kRequired =
    R"({"id":"m","kind":"model","name":"M","version":"1","download_url":"u",)"
    R"("download_bytes":1,"sha256":"s","signature":"","artifacts":[],)"
    R"("compatible_engines":[],"capabilities":[],"context":4096,"license":"MIT"})";
const std::string kWritten =
    R"({"id":"m","kind":"model","name":"M","version":"1","platform":null,)"
    R"("architecture":null,"backend":null,"download_url":"u","download_bytes":1,"sha256":"s",)"
    R"("signature":"","artifacts":[],"executable":null,"weights":null,"projector":null,)"
    R"("chat_template":null,"compatible_engines":[],"capabilities":[],"context":4096,)"
    R"("license":"MIT"})";

// `text` with `members` added at the end of the outer object.
std::string plus(const std::string& text, const std::string& members) {
  return text.substr(0, text.size() - 1) + "," + members + "}";
}

const std::string kInfoWritten = R"("model_info":{"tier":null,"model_id":"x","quantization":null,)"
                                 R"("minimum_ram_bytes":null,"minimum_vram_bytes":null})";

TEST(OfferRead, OfferJsonCases) {
  const std::vector<Case> cases = {
      {"required only", kRequired, kWritten},
      {"empty object", "{}", kStructure + "missing field"},
      {"no download_url and license", without(without(kRequired, "download_url"), "license"),
       kStructure + "missing field"},
      {"platform null", plus(kRequired, R"("platform":null)"), kWritten},
      {"platform empty", plus(kRequired, R"("platform":"")"),
       replace_value(kWritten, "platform", R"("")")},
      {"artifacts null", replace_value(kRequired, "artifacts", "null"), kStructure + "wrong type"},
      {"compatible_engines null", replace_value(kRequired, "compatible_engines", "null"),
       kStructure + "wrong type"},
      {"capabilities a string", replace_value(kRequired, "capabilities", R"("chat")"),
       kStructure + "wrong type"},
      {"context 2^32-1", replace_value(kRequired, "context", "4294967295"),
       replace_value(kWritten, "context", "4294967295")},
      {"context 2^32", replace_value(kRequired, "context", "4294967296"),
       kStructure + "value out of range"},
      {"context -1", replace_value(kRequired, "context", "-1"), kStructure + "value out of range"},
      {"context 4096.0", replace_value(kRequired, "context", "4096.0"), kStructure + "wrong type"},
      {"download_bytes 2^64-1", replace_value(kRequired, "download_bytes", "18446744073709551615"),
       replace_value(kWritten, "download_bytes", "18446744073709551615")},
      {"download_bytes 2^64", replace_value(kRequired, "download_bytes", "18446744073709551616"),
       kStructure + "wrong type"},
      {"id twice", plus(kRequired, R"("id":"m")"), kStructure + "duplicate field"},
      {"Kind in another case", plus(kRequired, R"("Kind":"model")"), kStructure + "unknown field"},
      {"extra member", plus(kRequired, R"("homepage":null)"), kStructure + "unknown field"},
      {"kind any text", replace_value(kRequired, "kind", R"("gadget")"),
       replace_value(kWritten, "kind", R"("gadget")")},
      {"distribution null", plus(kRequired, R"("distribution":null)"), kWritten},
      {"distribution given", plus(kRequired, R"("distribution":"wevra-files")"),
       plus(kWritten, R"("distribution":"wevra-files")")},
      {"model_info null", plus(kRequired, R"("model_info":null)"), kWritten},
      {"model_info empty", plus(kRequired, R"("model_info":{})"), kStructure + "missing field"},
      {"model_info with model_id only", plus(kRequired, R"("model_info":{"model_id":"x"})"),
       plus(kWritten, kInfoWritten)},
      {"trailing line feeds", kRequired + "\n\n", kWritten},
      {"trailing letter", kRequired + " x", kSyntax + "trailing characters"},
      {"array document", "[]", kStructure + "too few elements"},
      {"null document", "null", kStructure + "wrong type"},
  };
  run_cases<Offer>(cases);
}

std::string info(const std::string& members) {
  return plus(kRequired,
              R"("model_info":{"model_id":"x")" + (members.empty() ? "" : "," + members) + "}");
}
std::string info_written(const std::string& before, const std::string& after) {
  return plus(kWritten, R"("model_info":{)" + before +
                            R"("tier":null,"model_id":"x","quantization":null,)"
                            R"("minimum_ram_bytes":null,"minimum_vram_bytes":null)" +
                            after + "}");
}

TEST(OfferRead, ModelInfoCases) {
  const std::vector<Case> cases = {
      {"maximum_context", info(R"("maximum_context":8192)"),
       info_written(R"("maximum_context":8192,)", "")},
      {"maximum_context null", info(R"("maximum_context":null)"), info_written("", "")},
      {"maximum_context 2^32", info(R"("maximum_context":4294967296)"),
       kStructure + "value out of range"},
      {"evidence null", info(R"("evidence_documents":null)"), kStructure + "wrong type"},
      {"evidence empty", info(R"("evidence_documents":{})"), info_written("", "")},
      {"evidence b then a", info(R"("evidence_documents":{"b":{},"a":[1]})"),
       info_written("", R"(,"evidence_documents":{"a":[1],"b":{}})")},
      {"evidence name twice keeps the later", info(R"("evidence_documents":{"a":1,"a":2})"),
       info_written("", R"(,"evidence_documents":{"a":2})")},
      {"qualification string", info(R"("qualification":"q")"),
       info_written("", R"(,"qualification":"q")")},
      {"qualification object with a list", info(R"("qualification":{"z":[1,2.5,"x"],"a":false})"),
       info_written("", R"(,"qualification":{"z":[1,2.5,"x"],"a":false})")},
      {"qualification null", info(R"("qualification":null)"), info_written("", "")},
      {"qualification false", info(R"("qualification":false)"),
       info_written("", R"(,"qualification":false)")},
      {"minimum_ram_bytes float", info(R"("minimum_ram_bytes":1.5)"), kStructure + "wrong type"},
      {"extra member", info(R"("family":"q")"), kStructure + "unknown field"},
      {"model_id twice", info(R"("model_id":"y")"), kStructure + "duplicate field"},
      {"six elements", plus(kRequired, R"("model_info":[null,null,"x",null,null,null])"),
       info_written("", "")},
      {"seven elements", plus(kRequired, R"("model_info":[1024,"mini","x",null,null,null,7])"),
       plus(kWritten, R"("model_info":{"maximum_context":1024,"tier":"mini","model_id":"x",)"
                      R"("quantization":null,"minimum_ram_bytes":null,"minimum_vram_bytes":null,)"
                      R"("qualification":7})")},
      {"eight elements",
       plus(kRequired, R"("model_info":[null,null,"x",null,null,null,null,{"p":{}}])"),
       info_written("", R"(,"evidence_documents":{"p":{}})")},
      {"five elements", plus(kRequired, R"("model_info":[null,null,"x",null,null])"),
       kStructure + "too few elements"},
      {"nine elements", plus(kRequired, R"("model_info":[null,null,"x",null,null,null,null,{},1])"),
       kSyntax + "too many elements"},
  };
  run_cases<Offer>(cases);
}

TEST(OfferRead, ArtifactCases) {
  const std::string path = R"({"path":"a.bin","bytes":3,"sha256":"d")";
  const std::vector<Case> cases = {
      {"no mode", path + "}", R"({"path":"a.bin","bytes":3,"sha256":"d"})"},
      {"mode 420", path + R"(,"mode":420})",
       R"({"path":"a.bin","bytes":3,"sha256":"d","mode":420})"},
      {"mode 493", path + R"(,"mode":493})",
       R"({"path":"a.bin","bytes":3,"sha256":"d","mode":493})"},
      {"mode 0", path + R"(,"mode":0})", R"({"path":"a.bin","bytes":3,"sha256":"d","mode":0})"},
      {"mode null", path + R"(,"mode":null})", R"({"path":"a.bin","bytes":3,"sha256":"d"})"},
      {"mode as text", path + R"(,"mode":"0644"})", kStructure + "wrong type"},
      {"mode 2^32", path + R"(,"mode":4294967296})", kStructure + "value out of range"},
      {"bytes negative", R"({"path":"a","bytes":-1,"sha256":"d"})",
       kStructure + "value out of range"},
      {"no sha256", R"({"path":"a","bytes":1})", kStructure + "missing field"},
      {"extra member", path + R"(,"size":3})", kStructure + "unknown field"},
      {"three elements", R"(["a.bin",3,"d"])", R"({"path":"a.bin","bytes":3,"sha256":"d"})"},
      {"four elements", R"(["a.bin",3,"d",420])",
       R"({"path":"a.bin","bytes":3,"sha256":"d","mode":420})"},
      {"two elements", R"(["a.bin",3])", kStructure + "too few elements"},
      {"five elements", R"(["a.bin",3,"d",420,1])", kSyntax + "too many elements"},
  };
  run_cases<Artifact>(cases);
  // The same document from a parsed value: a too-long array is a structure failure there.
  EXPECT_EQ(tree_outcome<Artifact>(R"(["a.bin",3,"d",420,1])"), kStructure + "too many elements");
}

TEST(OfferRead, ArrayFormOfAnOffer) {
  const std::string twenty =
      R"(["m","model","M","1",null,null,null,"u",1,"s","",[],null,null,null,null,[],[],4096,"MIT")";
  const std::vector<Case> cases = {
      {"20 elements", twenty + "]", kWritten},
      {"21 elements", twenty + R"(,"wevra-files"])",
       plus(kWritten, R"("distribution":"wevra-files")")},
      {"22 elements", twenty + R"(,null,{"model_id":"x"}])", plus(kWritten, kInfoWritten)},
      {"19 elements", twenty.substr(0, twenty.rfind(',')) + "]", kStructure + "too few elements"},
      {"23 elements", twenty + ",null,null,1]", kSyntax + "too many elements"},
      {"optional left out before license",
       R"(["m","model","M","1","u",1,"s","",[],[],[],4096,"MIT"])", kStructure + "wrong type"},
  };
  run_cases<Offer>(cases);
}

// A catalog document parsed first, as the catalog client receives it.
std::string catalog_text(const std::string& offers) {
  return R"({"schema_version":1,"program":"AI-Server","offers":[)" + offers + "]}";
}

TEST(CatalogRead, FromAParsedValue) {
  const std::string written_offer = kWritten;
  const std::string catalog_written =
      R"({"schema_version":1,"program":"AI-Server","offers":[)" + written_offer + "]}";
  const std::vector<Case> cases = {
      {"one offer", catalog_text(kRequired), catalog_written},
      {"no offers", catalog_text(""), R"({"schema_version":1,"program":"AI-Server","offers":[]})"},
      {"program twice keeps the later",
       R"({"schema_version":1,"program":"x","offers":[],"program":"AI-Server"})",
       R"({"schema_version":1,"program":"AI-Server","offers":[]})"},
      {"offer id twice keeps the later",
       catalog_text(plus(replace_value(kRequired, "id", R"("first")"), R"("id":"m")")),
       catalog_written},
      {"model_id twice keeps the later",
       catalog_text(plus(kRequired, R"("model_info":{"model_id":"y","model_id":"x"})")),
       R"({"schema_version":1,"program":"AI-Server","offers":[)" + plus(kWritten, kInfoWritten) +
           "]}"},
      {"array form", R"([0,"",[]])", R"({"schema_version":0,"program":"","offers":[]})"},
      {"array of two", R"([1,"AI-Server"])", kStructure + "too few elements"},
      {"array of four", R"([1,"AI-Server",[],1])", kStructure + "too many elements"},
      {"offer in the array form",
       catalog_text(
           R"(["m","model","M","1",null,null,null,"u",1,"s","",[],null,null,null,null,[],[],4096,"MIT"])"),
       catalog_written},
      {"schema_version 2^32", R"({"schema_version":4294967296,"program":"","offers":[]})",
       kStructure + "value out of range"},
      {"offers null", R"({"schema_version":1,"program":"","offers":null})",
       kStructure + "wrong type"},
      {"extra top-level member", R"({"schema_version":1,"program":"","offers":[],"x":1})",
       kStructure + "unknown field"},
      {"artifact without sha256 in the last offer",
       catalog_text(
           kRequired + "," +
           replace_value(kRequired, "artifacts",
                         R"([{"path":"a","bytes":1,"sha256":"d"},{"path":"b","bytes":1}])")),
       kStructure + "missing field"},
      {"Kind in an offer", catalog_text(plus(kRequired, R"("Kind":"model")")),
       kStructure + "unknown field"},
      {"a string where an offer belongs", catalog_text(R"("m")"), kStructure + "wrong type"},
      {"a string document", R"("catalog")", kStructure + "wrong type"},
  };
  run_cases(cases, tree_outcome<Catalog>);
}

TEST(CatalogRead, RepeatedNameRefusedOnlyInOfferJson) {
  const std::string twice = plus(kRequired, R"("id":"n")");
  EXPECT_EQ(read_outcome<Offer>(twice), kStructure + "duplicate field");
  EXPECT_EQ(tree_outcome<Offer>(twice), replace_value(kWritten, "id", R"("n")"));
}

TEST(CatalogRead, ListsFromParsedArrays) {
  const auto parse = [](const std::string& text) {
    return json::read_json_bytes<json::JsonValue>(text).value();
  };
  const json::JsonValue offers = parse(
      "[" + kRequired +
      R"(,["n","engine","E","2",null,null,null,"u",1,"s","",[],"bin",null,null,null,[],[],0,"MIT"]])");
  const auto read = offers_from_value_array(offers.get_ref<const json::JsonValue::array_t&>());
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0].id, "m");
  EXPECT_EQ((*read)[1].executable, "bin");
  EXPECT_TRUE(offers_from_value_array({})->empty());

  const std::vector<std::pair<std::string, std::string>> artifact_cases = {
      {R"([{"path":"a","bytes":1,"sha256":"d"},["b",2,"e",493]])", "2"},
      {"[]", "0"},
      {R"([{"path":"a","bytes":1,"sha256":"d"},"b"])", kStructure + "wrong type"},
      {R"([{"path":"a","bytes":1},{"path":"b","bytes":1,"sha256":"d","x":1}])",
       kStructure + "missing field"},
      {"[null]", kStructure + "wrong type"},
  };
  for (const auto& [text, expected] : artifact_cases) {
    const json::JsonValue value = parse(text);
    const auto artifacts =
        artifacts_from_value_array(value.get_ref<const json::JsonValue::array_t&>());
    EXPECT_EQ(artifacts ? std::to_string(artifacts->size()) : failure_text(artifacts.error()),
              expected)
        << text;
  }
}

TEST(SignedReleaseRead, FromAParsedValue) {
  const std::vector<Case> cases = {
      {"object", R"({"signature":"s","manifest":"bQ=="})",
       R"({"manifest":"bQ==","signature":"s"})"},
      {"array", R"(["bQ==","s"])", R"({"manifest":"bQ==","signature":"s"})"},
      {"array of one", R"(["bQ=="])", kStructure + "too few elements"},
      {"array of three", R"(["bQ==","s","x"])", kStructure + "too many elements"},
      {"missing signature", R"({"manifest":"bQ=="})", kStructure + "missing field"},
      {"signature null", R"({"manifest":"bQ==","signature":null})", kStructure + "wrong type"},
      {"extra member", R"({"manifest":"bQ==","signature":"s","v":1})",
       kStructure + "unknown field"},
  };
  run_cases(cases, tree_outcome<SignedRelease>);
}

TEST(OfferWrite, GoldenOfferJson) {
  const std::string pretty = golden("offer.json");
  ASSERT_FALSE(pretty.empty());
  for (const std::string name : {"offer.json", "offer.input.json"}) {
    const auto offer = parse_offer_json(golden(name));
    ASSERT_TRUE(offer.has_value()) << name << ": " << json::describe(offer.error());
    EXPECT_EQ(offer_to_pretty_json(*offer).value(), pretty) << name;
  }
  const Offer offer = parse_offer_json(pretty).value();
  EXPECT_EQ(offer.name, "Qwen 7B \xC2\xB7 qwen-7b");
  ASSERT_TRUE(offer.model_info.has_value());
  EXPECT_EQ(offer.model_info->evidence_documents.begin()->first, "measurements");
  EXPECT_EQ(offer.model_info->evidence_documents.at("provenance")["source"],
            "C:\\builds\\q \"7b\"\n");
  EXPECT_EQ(offer.artifacts[0].mode, 420u);
  EXPECT_EQ(offer.artifacts[1].mode, std::nullopt);
  // The value form has the same members in the same order as the file.
  EXPECT_EQ(json::write_json_pretty(offer_to_value(offer)), pretty);
  EXPECT_EQ(json::read_json_value<Offer>(offer_to_value(offer)).value(), offer);
}

TEST(OfferWrite, OmissionRules) {
  Offer offer = parse_offer_json(kRequired).value();
  const json::JsonValue twenty = offer_to_value(offer);
  EXPECT_EQ(twenty.size(), 20u);
  EXPECT_TRUE(twenty["platform"].is_null());
  EXPECT_TRUE(twenty["chat_template"].is_null());
  EXPECT_FALSE(twenty.contains("distribution"));
  EXPECT_FALSE(twenty.contains("model_info"));

  offer.model_info = ModelInfo{};
  offer.model_info->model_id = "x";
  offer.artifacts.push_back(Artifact{"bin/server", 1, "d", 0755});
  const json::JsonValue value = offer_to_value(offer);
  const json::JsonValue& info = value["model_info"];
  EXPECT_FALSE(info.contains("maximum_context"));
  EXPECT_FALSE(info.contains("qualification"));
  EXPECT_FALSE(info.contains("evidence_documents"));
  EXPECT_TRUE(info["tier"].is_null());
  EXPECT_EQ(value["artifacts"][0]["mode"], 493u);
  const Offer back = parse_offer_json(offer_to_pretty_json(offer).value()).value();
  EXPECT_TRUE(back.model_info->evidence_documents.empty());
  EXPECT_EQ(back.model_info->qualification, std::nullopt);
  EXPECT_EQ(back, offer);

  Catalog catalog{1, "AI-Server", {offer}};
  const json::JsonValue catalog_value = catalog_to_value(catalog);
  EXPECT_EQ(catalog_value.begin().key(), "schema_version");
  EXPECT_EQ(catalog_value["offers"][0], value);
  EXPECT_EQ(json::read_json_value<Catalog>(catalog_value).value(), catalog);
}

// The text the catalog route answers is the value form written compact, byte for byte.
TEST(OfferWrite, CatalogTextIsTheValueWritten) {
  const Offer golden_offer = parse_offer_json(golden("offer.json")).value();
  Offer bare = parse_offer_json(kRequired).value();
  const Catalog catalog{1, "AI-Server", {golden_offer, bare}};
  EXPECT_EQ(*catalog_text(catalog), json::write_json_compact(catalog_to_value(catalog)));
  EXPECT_EQ(*catalog_text(Catalog{1, "AI-Server", {}}),
            R"({"schema_version":1,"program":"AI-Server","offers":[]})");
}

TEST(OfferWrite, TextThatIsNotUtf8IsRefused) {
  Offer offer = parse_offer_json(kRequired).value();
  offer.name = "caf\xE9";
  EXPECT_EQ(offer_to_pretty_json(offer).error(), (base::Error{"STORAGE_UNAVAILABLE", 500}));
  offer.name = "caf\xC3\xA9";
  EXPECT_TRUE(offer_to_pretty_json(offer).has_value());
}

TEST(ArtifactChecks, FindQualificationJson) {
  const std::vector<Artifact> artifacts = {
      {"docs/qualification.json", 1, "a", std::nullopt},
      {"Qualification.json", 2, "b", std::nullopt},
      {"qualification.json", 3, "c", std::nullopt},
      {"qualification.json", 4, "d", std::nullopt},
  };
  EXPECT_EQ(find_qualification_json(artifacts)->bytes, 3u);
  EXPECT_EQ(find_qualification_json(std::span(artifacts).first(2)), std::nullopt);
  EXPECT_EQ(find_qualification_json({}), std::nullopt);
}

TEST(ArtifactChecks, HasInvalidFileEntry) {
  const std::string digest(64, 'a');
  const auto one = [&](std::string path, std::string sha256) {
    return std::vector<Artifact>{{"ok.bin", 1, digest, std::nullopt},
                                 {std::move(path), 1, std::move(sha256), std::nullopt}};
  };
  struct Check {
    std::string name;
    std::vector<Artifact> artifacts;
    bool invalid;
  };
  const std::vector<Check> checks = {
      {"empty list", {}, false},
      {"good entries", one("weights/model.gguf", digest), false},
      {"63-character digest", one("b.bin", std::string(63, 'a')), true},
      {"65-character digest", one("b.bin", std::string(65, 'a')), true},
      {"upper-case digest of 64", one("b.bin", std::string(64, 'A')), false},
      {"dot-dot path", one("../b.bin", digest), true},
      {"absolute path", one("/b.bin", digest), true},
      {"reserved name", one("aux.bin", digest), true},
  };
  for (const auto& c : checks)
    EXPECT_EQ(has_invalid_file_entry(c.artifacts), c.invalid) << c.name;
}

TEST(CatalogErrors, InvalidCatalogDropsTheCause) {
  const auto failure = json::read_json_value<Catalog>(json::JsonValue::array()).error();
  EXPECT_EQ(invalid_catalog_error(failure), (base::Error{"INVALID_WEVRA_CATALOG", 503}));
}

}  // namespace
}  // namespace korvel::server::catalog
