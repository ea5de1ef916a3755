// The shared model rules: reasoning support and the effort check, the image-part count and
// the tested-profile rules, and model identity (with golden fingerprints that must never
// drift), context windows and the GPU layer argument.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "korvel/base/crypto/digest.hpp"
#include "korvel/server/reasoning/support.hpp"
#include "korvel/server/targets/identity.hpp"
#include "korvel/server/targets/profile_rules.hpp"
#include "korvel/testing/record_cases.hpp"
#include "server_fixtures.hpp"

namespace korvel::server {
namespace {

using base::json::JsonValue;
using base::json::read_json_bytes;
using base::json::write_json_compact;
using korvel::testing::golden;
using targets::ExecutionTarget;

// Unwraps the result without checking it first, so the text passed in must be valid JSON; these
// tests only hand it literals written in this file.
JsonValue parse(std::string_view text) {
  return read_json_bytes<JsonValue>(text).value();
}

// Leaves `knowledge` as a new ExecutionTarget has it, which makes this the "no knowledge" case of
// the reasoning and identity tests. The profile is derived from the model, so its context follows
// the offer's.
ExecutionTarget plain_target() {
  ExecutionTarget target;
  target.model = fixtures::component("llama-3.2-1b-q4", "model");
  target.engine = fixtures::component("engine", "engine");
  target.profile = targets::default_profile(target.model, "engine");
  return target;
}

// Differs from plain_target() in `knowledge` alone, so a different result can only come from the
// knowledge text.
ExecutionTarget target_with(std::string_view knowledge) {
  ExecutionTarget target = plain_target();
  target.knowledge = parse(knowledge);
  return target;
}

TEST(ReasoningSupport, WithAndWithoutKnowledge) {
  // Without knowledge the answer still has its four members, with an empty effort list and no
  // "reason". That differs from knowledge that lacks members, where "efforts" turns null and
  // "reason" is present as null.
  EXPECT_EQ(write_json_compact(reasoning::reasoning_support_json(plain_target().knowledge)),
            R"({"state":"unknown","efforts":[],"continuity":false,"evidence":null})");
  const std::string digest(64, 'a');
  // The comparison is on compact text, so member order counts: the input starts with "reason", the
  // answer with "state". The evidence object shrinks to one string, "sha256:" plus its digest, and
  // its revision and schema version are dropped.
  EXPECT_EQ(
      write_json_compact(reasoning::reasoning_support_json(
          target_with(
              R"({"reason":"r","efforts":["high","low"],"continuity":true,"state":"supported",)"
              R"("evidence":{"revision":3,"sha256":")" +
              digest + R"(","schema_version":"1"}})")
              .knowledge)),
      R"({"state":"supported","efforts":["high","low"],"continuity":true,"evidence":"sha256:)" +
          digest + R"(","reason":"r"})");
  // Missing members and an evidence without a text digest become null.
  EXPECT_EQ(
      write_json_compact(reasoning::reasoning_support_json(
          target_with(R"({"evidence":{"sha256":7},"state":"unknown"})").knowledge)),
      R"({"state":"unknown","efforts":null,"continuity":null,"evidence":null,"reason":null})");
}

TEST(ReasoningSupport, EffortCheck) {
  const ExecutionTarget known = target_with(R"({"efforts":["high","low"]})");
  struct Case {
    // Only a pointer, so the targets have to be local variables that outlive the case list; a
    // temporary would dangle.
    const ExecutionTarget* target;
    std::string request;
    bool passes;
  };
  const ExecutionTarget plain = plain_target();
  // A present "reasoning_effort" must equal a listed effort exactly, so "LOW" fails against "low".
  // An explicit null counts as present and fails too, while a missing member or a request that is
  // not an object passes. Without knowledge, no effort is accepted, but leaving it out still is.
  const std::vector<Case> cases = {
      {&known, R"({"reasoning_effort":"low"})", true},
      {&known, R"({"reasoning_effort":"medium"})", false},
      {&known, R"({"reasoning_effort":"LOW"})", false},
      {&known, R"({"reasoning_effort":null})", false},
      {&known, R"({"model":"m"})", true},
      {&known, R"(["reasoning_effort"])", true},
      {&plain, R"({"reasoning_effort":"low"})", false},
      {&plain, R"({"reasoning_effort":null})", false},
      {&plain, R"({})", true},
  };
  for (const Case& c : cases) {
    const auto checked = reasoning::check_reasoning_effort(c.target->knowledge, parse(c.request));
    EXPECT_EQ(checked.has_value(), c.passes) << c.request;
    if (!checked) {
      EXPECT_EQ(checked.error(), (base::Error{"UNSUPPORTED_REASONING_EFFORT", 400}));
    }
  }
  // Numbers compare by kind too: 1 is not 1.0.
  const ExecutionTarget numeric = target_with(R"({"efforts":[1]})");
  EXPECT_TRUE(
      reasoning::check_reasoning_effort(numeric.knowledge, parse(R"({"reasoning_effort":1})")));
  EXPECT_FALSE(
      reasoning::check_reasoning_effort(numeric.knowledge, parse(R"({"reasoning_effort":1.0})")));
}

TEST(ReasoningSupport, ProfilesAndImageParts) {
  // Only entries 0, 1 and 2 count. Entry 3 has reasoning unsupported, entry 4 names no effort, and
  // entry 5 gives a number instead of text.
  const JsonValue profiles = parse(
      R"([{"settings":{"reasoning_effort":"medium"},"capabilities":{"reasoning":"supported"}},)"
      R"({"settings":{"reasoning_effort":"high"},"capabilities":{"reasoning":"supported"}},)"
      R"({"settings":{"reasoning_effort":"medium"},"capabilities":{"reasoning":"supported"}},)"
      R"({"settings":{"reasoning_effort":"low"},"capabilities":{"reasoning":"unsupported"}},)"
      R"({"settings":{},"capabilities":{"reasoning":"supported"}},)"
      R"({"settings":{"reasoning_effort":5},"capabilities":{"reasoning":"supported"}}])");
  // "medium" is tested twice but listed once, and "high" comes first although the input starts
  // with "medium", so the result does not follow input order.
  EXPECT_EQ(reasoning::tested_reasoning_efforts(profiles),
            (std::vector<std::string>{"high", "medium"}));
  EXPECT_EQ(reasoning::profile_reasoning_effort(profiles[0]), "medium");
  // An effort that is not text, here the number 5, reads as no effort instead of failing, and so
  // does a profile that is not an object at all.
  EXPECT_EQ(reasoning::profile_reasoning_effort(profiles[5]), std::nullopt);
  EXPECT_EQ(reasoning::profile_reasoning_effort(JsonValue("x")), std::nullopt);

  struct Case {
    std::optional<std::string> effort;  // JSON text of the requested effort
    std::string profile;
    bool matches;
  };
  // A request without an effort matches only if the profile has settings without an effort and its
  // omission is "tested"; a profile lacking "settings" does not match. A requested null follows
  // another rule: it matches a profile that names no effort, whatever the omission says, even an
  // empty object.
  const std::vector<Case> cases = {
      {std::nullopt, R"({"settings":{},"omission":"tested"})", true},
      {std::nullopt, R"({"settings":{"reasoning_effort":"low"},"omission":"tested"})", false},
      {std::nullopt, R"({"settings":{},"omission":"untested"})", false},
      {std::nullopt, R"({"omission":"tested"})", false},
      {R"("low")", R"({"settings":{"reasoning_effort":"low"}})", true},
      {R"("low")", R"({"settings":{"reasoning_effort":"high"}})", false},
      {"null", R"({"settings":{}})", true},
      {"null", R"({})", true},
      {R"("low")", R"({})", false},
  };
  for (const Case& c : cases) {
    // Keeps "no effort sent" (nullopt) apart from "null sent" (a JSON null inside the optional),
    // since the two are matched by different rules.
    const std::optional<JsonValue> effort =
        c.effort ? std::optional<JsonValue>(parse(*c.effort)) : std::nullopt;
    EXPECT_EQ(reasoning::profile_matches_effort(effort, parse(c.profile)), c.matches)
        << c.effort.value_or("(none)") << " " << c.profile;
  }

  // Two parts count, both in the first message, and the one without an "image_url" member is among
  // them because the type alone decides. Text content, a type in capitals, a bare string in the
  // list, a "kind" member and the non-object message 7 add nothing.
  const JsonValue messages = parse(
      R"([{"role":"user","content":[{"type":"text","text":"a"},{"type":"image_url"},)"
      R"({"type":"image_url","image_url":{"url":"data:"}}]},{"role":"user","content":"image_url"},)"
      R"({"content":[{"type":"IMAGE_URL"},"image_url",{"kind":"image_url"}]},7])");
  // The running total goes into each call and comes back out, so a message without images must
  // return it unchanged: 2 after the first message, still 2 after the other three.
  std::uint64_t count = 0;
  for (const JsonValue& message : messages)
    count = reasoning::count_image_parts(count, message);
  EXPECT_EQ(count, 2u);
}

TEST(ModelIdentity, InferenceIdentity) {
  catalog::Offer offer = fixtures::component("m", "model");
  // The identity keeps its members when the model information is absent: "llm" and "quantization"
  // are written as null, not left out.
  EXPECT_EQ(write_json_compact(targets::inference_identity(offer)),
            R"({"id":"m","version":"1","sha256":")" + std::string(64, 'a') +
                R"(","llm":null,"quantization":null})");
  // Model information that exists but names no quantization also gives null.
  offer.model_info.emplace().model_id = "meta/llama";
  EXPECT_EQ(targets::inference_identity(offer)["quantization"], nullptr);
  offer.model_info->quantization = "Q8_0";
  EXPECT_EQ(write_json_compact(targets::inference_identity(offer)),
            R"({"id":"m","version":"1","sha256":")" + std::string(64, 'a') +
                R"(","llm":"meta/llama","quantization":"Q8_0"})");
}

// A model and engine described with everything the document holds, including texts that
// need every kind of escape.
ExecutionTarget golden_target() {
  ExecutionTarget target = plain_target();
  target.model.version = "2.1.0+build\"7\"";
  target.model.sha256 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  target.model.capabilities = {"tools", "vision", "json_schema"};
  target.model.context = 32768;
  catalog::ModelInfo& info = target.model.model_info.emplace();
  info.maximum_context = 131072;
  // Holds a backslash, a two-byte UTF-8 character and the DEL byte, so the golden text fixes how
  // each of them is written.
  info.model_id = "meta/Llama \\ 3.2 \xC3\xA9\x7F";
  info.quantization = "Q4_K_M";
  target.engine.version = "b4500";
  target.engine.sha256 = std::string(64, 'e');
  target.profile.revision = 7;
  target.profile.backend = "cuda";
  target.profile.device = "CUDA0\t\x01";
  target.profile.gpu_layers = 33;
  target.profile.context = 16384;
  target.profile.threads = 8;
  // The first entry is for CUDA and the second for Vulkan, as GpuLayersArgument below shows.
  target.profile.gpu_settings = targets::GpuSettings{{"maximum", 0}, {"custom", 12}};
  return target;
}

TEST(ModelIdentity, GoldenFingerprints) {
  struct Case {
    std::string name;
    ExecutionTarget target;
    std::string digest;
  };
  ExecutionTarget with_identity = golden_target();
  // Nested keys stand out of alphabetical order here, next to a negative number, a fraction and
  // control characters, so the digest also depends on how the nested value is ordered and written.
  with_identity.knowledge =
      parse(R"({"state":"supported","effective_identity":{"profiles":[{"b":-1,"a":0.5}],)"
            R"("capabilities":{"vision":"supported"},"note":"line\nfeed\ftab\b\r\u001f"}})");
  // This knowledge has a state and a reason but no "effective_identity", unlike the one above.
  ExecutionTarget with_state = golden_target();
  with_state.knowledge = parse(R"({"reason":"NO_EVIDENCE","state":"unknown"})");
  const std::vector<Case> cases = {
      {"fingerprint.plain", plain_target(),
       "d91432b40741d0078df1e57e48f84a587bc6f587598a3f769852dd52edd2070b"},
      {"fingerprint.declared", golden_target(),
       "43cc8b5ebc3c594bbb08b28807157bde7a58b692a97d3eaadef1b8e1cfcdaa22"},
      {"fingerprint.identity", with_identity,
       "2473ca0e07995ef1bc380bc25b583e48ec878b25a23e82ab72b9b91096bb1647"},
      {"fingerprint.state", with_state,
       "59077e8f520a15ec97db99fa13e9be320e94d1a884cadd87c701e4bc0d15e3d5"},
  };
  // Three checks tie together: the document matches the stored text, the fingerprint matches the
  // stored digest, and the fingerprint is the SHA-256 of exactly that compact text. Any change in
  // member order, spacing or escaping therefore changes the fingerprint.
  for (const Case& c : cases) {
    const std::string text = write_json_compact(targets::model_identity_document(c.target));
    EXPECT_EQ(text, golden(c.name + ".json")) << c.name;
    EXPECT_EQ(targets::capability_identity(c.target), c.digest) << c.name << " " << text;
    EXPECT_EQ(targets::capability_identity(c.target), base::crypto::sha256_hex(text));
  }
}

TEST(ModelIdentity, WhatChangesTheFingerprint) {
  const ExecutionTarget base = golden_target();
  const std::string fingerprint = targets::capability_identity(base);
  EXPECT_EQ(fingerprint.size(), 64u);
  // A target built anew gives the same value, so the fingerprint depends on content and not on the
  // object.
  EXPECT_EQ(targets::capability_identity(golden_target()), fingerprint);

  struct Case {
    std::string name;
    std::function<void(ExecutionTarget&)> change;
  };
  // Each entry must really alter the golden target, or the inequality below fails: the revision
  // goes from 7 to 8, for example, and the model digest's first character from 0 to 1.
  const std::vector<Case> changes = {
      {"requested window", [](ExecutionTarget& t) { t.profile.context = 8192; }},
      {"profile revision", [](ExecutionTarget& t) { t.profile.revision = 8; }},
      {"engine version", [](ExecutionTarget& t) { t.engine.version = "b4501"; }},
      {"model digest", [](ExecutionTarget& t) { t.model.sha256[0] = '1'; }},
      {"declared capabilities", [](ExecutionTarget& t) { t.model.capabilities.pop_back(); }},
      {"maximum context", [](ExecutionTarget& t) { t.model.model_info->maximum_context = 65536; }},
      {"absent gpu settings", [](ExecutionTarget& t) { t.profile.gpu_settings.reset(); }},
  };
  for (const Case& c : changes) {
    // Starts from a fresh copy each time, so one change cannot hide behind an earlier one.
    ExecutionTarget changed = base;
    c.change(changed);
    EXPECT_NE(targets::capability_identity(changed), fingerprint) << c.name;
  }
  // With knowledge the qualification counts, the declared list does not.
  ExecutionTarget known = base;
  known.knowledge = parse(R"({"effective_identity":{"v":1}})");
  const std::string known_fingerprint = targets::capability_identity(known);
  // Clearing the whole list leaves the fingerprint alone here, whereas without knowledge dropping
  // one capability changed it.
  known.model.capabilities.clear();
  EXPECT_EQ(targets::capability_identity(known), known_fingerprint);
  known.knowledge = parse(R"({"effective_identity":{"v":2}})");
  EXPECT_NE(targets::capability_identity(known), known_fingerprint);
  // A non-functional member of the model offer does not.
  ExecutionTarget renamed = base;
  renamed.model.name = "Another name";
  EXPECT_EQ(targets::capability_identity(renamed), fingerprint);
}

TEST(ContextRules, ApplyContextWindow) {
  ExecutionTarget target = plain_target();  // offer context 4096, default profile 4096
  EXPECT_EQ(targets::apply_context_window(target, std::nullopt).value(), target);
  // The model's limit is inclusive: 4096 passes and 4097 is refused.
  EXPECT_EQ(targets::apply_context_window(target, 4096)->profile.context, 4096u);
  EXPECT_EQ(targets::apply_context_window(target, 1024)->profile.context, 1024u);
  EXPECT_EQ(targets::apply_context_window(target, 4097).error(),
            (base::Error{"CONTEXT_WINDOW_EXCEEDS_MODEL", 400}));
  // Below the profile minimum of 512 the error is INVALID_PROFILE, not the one for exceeding the
  // model.
  EXPECT_EQ(targets::apply_context_window(target, 511).error(),
            (base::Error{"INVALID_PROFILE", 400}));
  // The model information's maximum wins over the offer's context.
  target.model.model_info.emplace().maximum_context = 300000;
  // The model would allow 300000, but a profile's own ceiling is 262144, so one token more is an
  // invalid profile and not a model limit error.
  EXPECT_EQ(targets::apply_context_window(target, 262144)->profile.context, 262144u);
  EXPECT_EQ(targets::apply_context_window(target, 262145).error(),
            (base::Error{"INVALID_PROFILE", 400}));
}

TEST(ContextRules, FitContextWindow) {
  struct Case {
    std::uint64_t needed;
    std::uint32_t limit;
    std::optional<std::uint32_t> size;
  };
  // The need is rounded up and then capped at the limit: 513 becomes 1024 and 3000 becomes 3072,
  // but 3100 under a limit of 3100 stays 3100. Zero gives the smallest window, 512, or the limit
  // if that is lower. A need above the limit is refused, including UINT64_MAX, where rounding up
  // before comparing could wrap around to a small number that seems to fit.
  const std::vector<Case> cases = {
      {300, 4096, 512},
      {513, 4096, 1024},
      {4096, 4000, std::nullopt},
      {3000, 3100, 3072},
      {3100, 3100, 3100},
      {0, 4096, 512},
      {0, 100, 100},
      {512, 512, 512},
      {1024, 4096, 1024},
      {262144, 262144, 262144},
      {UINT64_MAX, UINT32_MAX, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto fitted = targets::fit_context_window(c.needed, c.limit);
    if (c.size) {
      EXPECT_EQ(fitted.value(), *c.size) << c.needed << " " << c.limit;
    } else {
      EXPECT_EQ(fitted.error(), (base::Error{"CONTEXT_EXCEEDED", 400})) << c.needed;
    }
  }
}

TEST(ContextRules, GpuLayersArgument) {
  targets::Profile profile;
  profile.gpu_layers = 0;
  profile.gpu_settings = targets::GpuSettings{{"maximum", 5}, {"custom", 33}};
  struct Case {
    std::string backend;
    std::optional<std::string> engine_backend;
    bool gpu_settings;
    std::string argument;
  };
  // "cpu" on either side forces "0" despite the GPU settings, and an "auto" profile passes "auto"
  // on. Otherwise the backend's own setting decides: "maximum" gives 999 and ignores its 5 layers,
  // "custom" gives its 33. With no settings the profile's `gpu_layers`, here 0, is used.
  const std::vector<Case> cases = {
      {"cpu", "cuda", true, "0"},     {"cuda", "cpu", true, "0"},
      {"auto", "cuda", true, "auto"}, {"auto", std::nullopt, false, "auto"},
      {"cuda", "cuda", true, "999"},  {"vulkan", "vulkan", true, "33"},
      {"cuda", "auto", false, "0"},   {"vulkan", std::nullopt, false, "0"},
  };
  for (const Case& c : cases) {
    // Works on a copy because the reset below would otherwise strip the settings from every later
    // case.
    targets::Profile p = profile;
    p.backend = c.backend;
    if (!c.gpu_settings) p.gpu_settings.reset();
    EXPECT_EQ(targets::gpu_layers_argument(p, c.engine_backend), c.argument) << c.backend;
  }
  // Without settings `gpu_layers` is passed on as it is, so 1000 is not cut to the 999 that
  // "maximum" stands for.
  profile.backend = "vulkan";
  profile.gpu_settings.reset();
  profile.gpu_layers = 1000;
  EXPECT_EQ(targets::gpu_layers_argument(profile, "vulkan"), "1000");
}

}  // namespace
}  // namespace korvel::server
