#pragma once
// Reading helpers shared by the agent account's records: a record starts from its
// defaults; an absent or null key keeps the default; a present key is converted by the JSON
// library's own rules (integers also from floats and booleans, flags only from booleans,
// texts only from strings) and a wrong type throws its type error to the caller.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace vader::agent_json {

template <typename T>
void Read(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  it->get_to(out);  // in place: a nested record keeps what it read before a failure
}

// An optional value: null makes it unset, absence keeps what it holds.
template <typename T>
void ReadOptional(const nlohmann::json& j, const char* key, std::optional<T>& out) {
  auto it = j.find(key);
  if (it == j.end()) return;
  if (it->is_null()) {
    out.reset();
    return;
  }
  out = it->template get<T>();
}

template <typename T>
nlohmann::json WriteOptional(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace vader::agent_json
