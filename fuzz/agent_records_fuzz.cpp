// The agent account's outside JSON: portal answers, the stored user context and agent
// records, and the preferences file as the loader reads it.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "fuzz/fuzz_support.h"
#include "sdk/agent/agent_details.h"
#include "sdk/agent/local_preferences.h"
#include "sdk/agent/portal_messages.h"

namespace {

// The loaders' way: a record starts from its defaults and a failed conversion throws.
template <typename T>
void ReadAs(const nlohmann::json& j) {
  try {
    T value{};
    from_json(j, value);
    nlohmann::json written;
    if constexpr (requires { to_json(written, value); }) to_json(written, value);
  } catch (const nlohmann::json::exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vader::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  // The preferences file: the first JSON value of the stream.
  try {
    std::istringstream in(text);
    nlohmann::json j;
    in >> j;
    vader::LocalPreferences prefs = j.get<vader::LocalPreferences>();
    const std::string written = vader::SerializeLocalPreferences(prefs);
    FUZZ_CHECK(nlohmann::json::parse(written).get<vader::LocalPreferences>() == prefs);
  } catch (const nlohmann::json::exception&) {
  }

  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false, false);
  if (j.is_discarded()) return 0;
  ReadAs<vader::AgentInfo>(j);
  ReadAs<vader::AppConfig>(j);
  ReadAs<vader::AgentPreferenceConfig>(j);
  ReadAs<vader::AuthenticateResponse>(j);
  ReadAs<vader::IsLoggedInResponse>(j);
  ReadAs<vader::InstallerVerifyResponse>(j);
  ReadAs<vader::AutoUpdateEventData>(j);
  ReadAs<vader::HeartbeatResponse>(j);
  ReadAs<vader::UserContext>(j);
  return 0;
}
