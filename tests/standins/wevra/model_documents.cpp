// The qualification (schema 2), measurements (schema 2) and provenance documents of a model,
// shaped as the maker's contract checks want them: identities equal to the manifest's, the
// qualified context equal to the entry's, the declared maximum equal to the model's.
#include "model_builds.hpp"

namespace korvel::standins::wevra {
namespace {

// Produces three JSON documents about a model from its spec and the digests handed in, without
// touching the tree. make_model turns them to text and stores them beside the manifest, and the
// offer carries them parsed. The measurements and qualification documents describe the same run,
// so they share kPeakRam, the request profile and the spec's context, and each of the three
// carries the same identity. Timings and the build date are constants, so equal input gives equal
// documents.
JsonValue identity(const ModelSpec& spec) {
  // The version is text here, whereas the listing entry and the manifest hold it as a number.
  return {{"model", spec.model},
          {"version", std::to_string(spec.version)},
          {"platform", kModelPlatform},
          {"architecture", "x86_64"}};
}

// Reasoning switched off, asked for explicitly.
JsonValue request_profile() {
  return {{"scope", "explicit-request"},
          {"consumerDefault", false},
          {"reasoning_effort", "none"},
          {"reasoning_budget_tokens", 0},
          {"chat_template_kwargs", {{"enable_thinking", false}}}};
}

// Other memory figures derive from this: the process limit and the least available memory are
// twice it, 1 GiB, and the headroom a quarter, 128 MiB. Peak plus headroom is then 640 MiB, inside
// the limit.
constexpr std::uint64_t kPeakRam = 536'870'912;  // 512 MiB

}  // namespace

JsonValue qualification_document(const ModelSpec& spec) {
  // The evidence entries are bare file names and must match those make_model stores in the same
  // folder. With the default weights fileSizeHeuristicBytes is 21, the length of that text.
  return {{"schemaVersion", "2.0.0"},
          {"platform", kModelPlatform},
          {"architecture", "x86_64"},
          {"identity", identity(spec)},
          {"capabilities",
           {{"contextLength", spec.context},
            {"concurrency", 1},
            {"fullGpuOffload", false},
            {"multimodal", false}}},
          {"performance", {{"result", "passed"}}},
          {"testProtocol", "fixture-qualification-2"},
          {"evidence", JsonValue::array({"measurements.json", "provenance.json"})},
          {"memory",
           {{"method", "process-telemetry-v1"},
            {"scope", "sampled-process-budget"},
            {"classTargetVramBytes", 0},
            {"processLimitBytes", 2 * kPeakRam},
            {"observedPeakProcessVramBytes", 0},
            {"observedPeakProcessRamBytes", kPeakRam},
            {"peakSharedGpuBytes", 0},
            {"peakWholeGpuBytes", 0},
            {"minimumAvailableRamBytes", 2 * kPeakRam},
            {"fileSizeHeuristicBytes", spec.weights.size()},
            {"reservedHeadroomBytes", kPeakRam / 4},
            {"physicalTargetDeviceTested", false},
            {"exclusiveResidency", false},
            {"compatibility", "passed"}}},
          {"requestProfile", request_profile()},
          {"qualityAcceptance",
           {{"decision", "accepted-with-limitations"},
            {"scope", "test fixture"},
            {"limitations", JsonValue::array({"Made for tests; says nothing about answers."})}}}};
}

JsonValue measurements_document(const ModelSpec& spec, const std::vector<ListedFile>& measured) {
  // Starts as an array so that no measured files give an empty list. make_model passes the
  // weights, the template and the licence, not the full manifest list.
  JsonValue artifact_set = JsonValue::array();
  for (const ListedFile& file : measured)
    artifact_set.push_back(
        {{"path", file.path}, {"sizeBytes", file.bytes}, {"sha256", file.sha256}});
  // The declared maximum comes from llm_context and the run from context, so a model from an odd
  // index declares 4096 and ran at 2048. The sampling interval of 100 stands twice as a literal,
  // as the run's maximum and the protocol's nominal value.
  return {{"schemaVersion", "2.0.0"},
          {"identity", identity(spec)},
          {"declaredMaximumContextTokens", spec.llm_context},
          {"environment", {{"gpu", "none"}, {"driver", "none"}, {"dedicatedVramBytes", 0}}},
          {"compatibilityChecks", JsonValue::array({{{"name", "loads"}, {"passed", true}}})},
          {"runs", JsonValue::array({{{"contextTokens", spec.context},
                                      {"peakRamBytes", kPeakRam},
                                      {"diskBytes", spec.weights.size()},
                                      {"peakVramBytes", 0},
                                      {"promptTokensPerSecond", 120.5},
                                      {"generationTokensPerSecond", 30.25},
                                      {"loadMilliseconds", 250},
                                      {"repetitions", 3},
                                      {"minimumInputTokens", 0},
                                      {"prefixReusedTokens", 0},
                                      {"peakSharedGpuBytes", 0},
                                      {"peakWholeGpuBytes", 0},
                                      {"minimumAvailableRamBytes", 2 * kPeakRam},
                                      {"maximumSampleIntervalMs", 100},
                                      {"fullGpuLayersObserved", false},
                                      {"samplingValid", true}}})},
          {"requestProfile", request_profile()},
          {"memoryProtocol",
           {{"method", "process-telemetry-v1"},
            {"scope", "sampled-process-budget"},
            {"nominalIntervalMs", 100},
            {"hostDedicatedVramBytes", 1},
            {"physicalTargetDeviceTested", false},
            {"exclusiveResidency", false},
            {"mappedHostMemoryIncludedInRam", true},
            {"limitations", "Measured on a processor without a graphics device."}}},
          {"artifactSet", artifact_set}};
}

JsonValue provenance_document(const ModelSpec& spec, const std::string& source_url,
                              const std::string& weights_sha256) {
  // The weights digest appears twice, with the sha256: prefix in releaseSpecDigest and bare in the
  // material. Revision and quantization repeat literals of the manifest's llm block, so change
  // them together. A build time taken from the clock would change this document's digest on each
  // run, and with it the manifest's.
  return {
      {"schemaVersion", "1.0.0"},
      {"identity", identity(spec)},
      {"releaseSpecDigest", "sha256:" + weights_sha256},
      {"builder", {{"name", "fixture-builder"}, {"version", "1.0.0"}}},
      {"materials",
       JsonValue::array({{{"uri", source_url}, {"revision", "r1"}, {"sha256", weights_sha256}}})},
      {"invocation", {{"runtime", "llama-cpp"}, {"quantization", "Q4_K_M"}}},
      {"builtAt", "2026-01-01T00:00:00Z"}};
}

}  // namespace korvel::standins::wevra
