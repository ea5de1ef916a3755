// Rules that pick elements out of a list of a model package or of a model's tested profiles:
// which artifact paths are the model weights, which reasoning efforts the tested profiles
// cover, and the two walks the catalog and capability code build on (keep the elements a
// test accepts; check every element in order and stop at the first failure). The input is
// never changed; results keep the input order unless a rule says otherwise. Pure functions;
// any thread.
#pragma once

#include <expected>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "korvel/base/json.hpp"

namespace korvel::core {

// True for a path that begins with "model/", ends with ".gguf" and holds no "mmproj"
// (projector files of the same package do), compared byte for byte.
bool is_model_weight_file(std::string_view path);

// The weight files among `paths`, in input order.
std::vector<std::string> model_weight_files(std::span<const std::string> paths);

// The texts of `settings.reasoning_effort` of every profile whose `capabilities.reasoning`
// is "supported" (a missing member counts as null), in byte order without repeats.
std::set<std::string> reasoning_efforts(std::span<const base::json::JsonValue> profiles);

// Of "none" and "medium", in this order, those in `efforts`.
std::vector<std::string> listed_efforts(const std::set<std::string>& efforts);

// Copies of the elements that `accepts` takes, in input order.
template <class T, class Accepts>
std::vector<T> keep_in_order(std::span<const T> elements, Accepts&& accepts) {
  std::vector<T> out;
  for (const T& element : elements) {
    if (accepts(element)) out.push_back(element);
  }
  return out;
}

// `step` applied to each element in order (it answers std::expected<R, E>); the first failure
// is the answer and later elements are not looked at.
template <class T, class Step>
auto collect_in_order(std::span<const T> elements, Step&& step)
    -> std::expected<std::vector<typename std::invoke_result_t<Step&, const T&>::value_type>,
                     typename std::invoke_result_t<Step&, const T&>::error_type> {
  using Outcome = std::invoke_result_t<Step&, const T&>;
  std::vector<typename Outcome::value_type> out;
  out.reserve(elements.size());
  for (const T& element : elements) {
    Outcome outcome = step(element);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    out.push_back(std::move(*outcome));
  }
  return out;
}

}  // namespace korvel::core
