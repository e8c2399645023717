// The one table per closed vocabulary that maps each value to its wire text, and its lookups both
// ways. Private to the component.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace apiclient::internal {

template <class E, std::size_t N>
using WireTable = std::array<std::pair<E, std::string_view>, N>;

// The text of `value`; empty for a value the table lacks.
template <class E, std::size_t N>
std::string_view TextOf(const WireTable<E, N>& table, E value) {
  for (const auto& [v, text] : table) {
    if (v == value) return text;
  }
  return {};
}

template <class E, std::size_t N>
std::optional<E> ValueOf(const WireTable<E, N>& table, std::string_view text) {
  for (const auto& [v, wire] : table) {
    if (wire == text) return v;
  }
  return std::nullopt;
}

}  // namespace apiclient::internal
