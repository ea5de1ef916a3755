/*
 * Checks the stored preferences and the remembered connection, from plain validation through the
 * JSON text forms to reading them back after the store is reopened. Validation and text conversion
 * are tried without a store, from tables of cases. The store test then writes both records in one
 * call and damages them one at a time, to tell a missing record, unreadable text and a wrong
 * column type apart.
 */
#include "korvel/chat/store/meta.hpp"

#include "store_fixture.hpp"

namespace korvel::chat::store {
namespace {

TEST(Preferences, ValidationAtBothSidesOfEveryLimit) {
  struct Case {
    Preferences preferences;
    bool ok;
  };
  // Changes one field of otherwise default preferences, so a refused case can be blamed on that
  // field alone. The first case shows that the defaults themselves pass.
  const auto with = [](auto change) {
    Preferences p;
    change(p);
    return p;
  };
  // Both ends of each range are included: a budget of 1 and 131072 passes, 0 and 131073 fails; 160
  // model characters pass, 161 fail. Control characters are refused beyond ASCII too, as U+0085
  // shows.
  const Case cases[] = {
      {Preferences{}, true},
      {with([](Preferences& p) { p.locale = "en"; }), true},
      {with([](Preferences& p) { p.locale = "EN"; }), false},
      {with([](Preferences& p) { p.locale = "en-GB"; }), false},
      {with([](Preferences& p) { p.theme = "dark"; }), true},
      {with([](Preferences& p) { p.theme = "Dark"; }), false},
      {with([](Preferences& p) { p.output_budget = 0; }), false},
      {with([](Preferences& p) { p.output_budget = 1; }), true},
      {with([](Preferences& p) { p.output_budget = 131072; }), true},
      {with([](Preferences& p) { p.output_budget = 131073; }), false},
      {with([](Preferences& p) { p.preferred_model = std::string(160, 'm'); }), true},
      {with([](Preferences& p) { p.preferred_model = std::string(161, 'm'); }), false},
      {with([](Preferences& p) { p.preferred_model = "a\tb"; }), false},
      {with([](Preferences& p) { p.preferred_model = "a\u0085b"; }), false},
  };
  for (const auto& c : cases) {
    const auto result = validate_preferences(c.preferences);
    EXPECT_EQ(result.has_value(), c.ok) << preferences_to_text(c.preferences);
    if (!result) {
      EXPECT_EQ(result.error().code, "INVALID_PREFERENCES");
    }
  }
}

TEST(Preferences, TextFormsReadAndWritten) {
  struct Case {
    const char* text;
    const char* read;  // the preferences written back, or nullptr for INVALID_DATA
  };
  // Text is read as an object or as an array by position. The model may be left out, by key or as
  // a fourth entry, and is then empty, but null is refused. Unknown keys are skipped, while a
  // repeated key, a fifth entry or text after the value fails. 4294967296 is 2^32, one more than
  // 32 unsigned bits hold.
  const Case cases[] = {
      {R"({"locale":"de","theme":"dark","output_budget":7,"preferred_model":"x"})",
       R"({"locale":"de","theme":"dark","output_budget":7,"preferred_model":"x"})"},
      {R"({"theme":"dark","locale":"de","output_budget":7,"extra":[1]} )",
       R"({"locale":"de","theme":"dark","output_budget":7,"preferred_model":""})"},
      {R"(["fr","light",9])",
       R"({"locale":"fr","theme":"light","output_budget":9,"preferred_model":""})"},
      {R"(["fr","light",9,"m"])",
       R"({"locale":"fr","theme":"light","output_budget":9,"preferred_model":"m"})"},
      {R"(["fr","light"])", nullptr},
      {R"(["fr","light",9,"m",1])", nullptr},
      {R"({"locale":"de","theme":"dark","output_budget":7,"preferred_model":null})", nullptr},
      {R"({"locale":"de","theme":"dark","output_budget":"7"})", nullptr},
      {R"({"locale":"de","theme":"dark","output_budget":4294967296})", nullptr},
      {R"({"locale":"de","theme":"dark","output_budget":-1})", nullptr},
      {R"({"locale":"de","locale":"en","theme":"dark","output_budget":7})", nullptr},
      {R"({"locale":"de","theme":"dark"})", nullptr},
      {R"({"locale":"de","theme":"dark","output_budget":7} x)", nullptr},
      {R"("auto")", nullptr},
  };
  for (const auto& c : cases) {
    const auto read = preferences_from_text(c.text);
    if (c.read == nullptr) {
      ASSERT_FALSE(read) << c.text;
      EXPECT_EQ(read.error().code, "INVALID_DATA");
    } else {
      ASSERT_TRUE(read) << c.text;
      // Comparing the rewritten text checks the values read and also the fixed key order, whatever
      // order or form came in.
      EXPECT_EQ(preferences_to_text(*read), c.read);
    }
  }
}

TEST_F(StoreTest, PreferencesAndRememberedConnectionAcrossOpens) {
  // With no records at all, loading gives the defaults and no connection, not an error.
  sql("DELETE FROM meta");
  reopen();
  auto loaded = load_preferences(*store);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(preferences_to_text(*loaded),
            R"({"locale":"auto","theme":"system","output_budget":1024,"preferred_model":""})");
  EXPECT_EQ(*load_remembered_connection(*store), std::nullopt);

  Preferences chosen{"sv", "dark", 77, "tiny"};
  ASSERT_TRUE(store_connection_settings(*store, chosen,
                                        Connection{"conn-2", "https://a.example", true, false}));
  // The same id again replaces the address and both flags in the existing row; the count below
  // stays at 1.
  ASSERT_TRUE(store_connection_settings(*store, chosen,
                                        Connection{"conn-2", "https://b.example", false, true}));
  reopen();
  EXPECT_EQ(preferences_to_text(*load_preferences(*store)), preferences_to_text(chosen));
  const auto remembered = *load_remembered_connection(*store);
  ASSERT_TRUE(remembered);
  EXPECT_EQ(connection_to_json(*remembered).dump(),
            R"({"id":"conn-2","url":"https://b.example","has_key":false,"remembered":true})");
  EXPECT_EQ(sql("SELECT count(*) FROM connections WHERE id='conn-2'"), "1\n");
  EXPECT_EQ(sql("SELECT value FROM meta WHERE key='preferences'"),
            R"({"locale":"sv","theme":"dark","output_budget":77,"preferred_model":"tiny"})"
            "\n");

  // Invalid preferences store neither part.
  Preferences invalid = chosen;
  // Preferences and connection are stored together or not at all, so a bad budget must also keep
  // conn-3 out.
  invalid.output_budget = 0;
  EXPECT_EQ(
      store_connection_settings(*store, invalid, Connection{"conn-3", "http://c", false, false})
          .error()
          .code,
      "INVALID_PREFERENCES");
  EXPECT_EQ(sql("SELECT count(*) FROM connections WHERE id='conn-3'"), "0\n");

  // A remembered id with no row, and a damaged record.
  ASSERT_TRUE(write_meta(*store, "connection", "gone"));
  EXPECT_EQ(*load_remembered_connection(*store), std::nullopt);
  ASSERT_TRUE(write_meta(*store, "preferences", "{\"locale\":"));
  EXPECT_EQ(load_preferences(*store).error().code, "INVALID_DATA");
  // Saving doesn't depend on reading the old record, so a damaged one can be replaced.
  ASSERT_TRUE(save_preferences(*store, chosen));
  EXPECT_TRUE(load_preferences(*store));
  // The bytes spell {} but are stored as a blob. The column type is refused before any parsing,
  // hence the database error and not INVALID_DATA.
  sql("UPDATE meta SET value=x'7b7d' WHERE key='preferences'");
  EXPECT_EQ(load_preferences(*store).error().code, "LOCAL_DATABASE_UNAVAILABLE");
}

}  // namespace
}  // namespace korvel::chat::store
