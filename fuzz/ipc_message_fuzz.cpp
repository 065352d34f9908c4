// Inter-app messages: routing of a received text and the bodies the programs read.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "ipc/ipc_message.h"

// Feeds one input to the router as raw text, then, if it parses as a JSON object, to the message
// type lookup and each body reader. A service response that reads well is also written, routed and
// read again.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vader::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const int role = vader::RouteIpcMessage(text);
  FUZZ_CHECK(role >= vader::kIpcServerMainApp && role <= vader::kIpcServerNone);

  const nlohmann::json message = nlohmann::json::parse(text, nullptr, false, false);
  if (message.is_discarded() || !message.is_object()) return 0;
  // The type check comes first because get would throw on a string, and nothing here catches it.
  if (const auto it = message.find("msgType"); it != message.end() && it->is_number_integer()) {
    (void)vader::IpcMessageTypeFromWire(it->get<int64_t>());
  }
  const auto bodyIt = message.find("body");
  // A message without a body gives null, so the readers also meet that case.
  const nlohmann::json body = bodyIt != message.end() ? *bodyIt : nlohmann::json();
  (void)vader::SynthStateBody::FromJson(body);
  (void)vader::PersonalisationBody::FromJson(body);
  if (const auto answer = vader::ServiceResponseBody::FromJson(body)) {
    // What the update service writes must route back to the main app and read the same.
    const std::string again = vader::MakeServiceResponseMessage(*answer);
    FUZZ_CHECK(vader::RouteIpcMessage(again) == vader::kIpcServerMainApp);
    const auto reread = vader::ServiceResponseBody::FromJson(nlohmann::json::parse(again).at("body"));
    // Only success and errorText are compared after the round trip.
    FUZZ_CHECK(reread && reread->success == answer->success && reread->errorText == answer->errorText);
  }
  if (const auto skipped = vader::PersonalisationSkippedBody::FromJson(body)) {
    FUZZ_CHECK(!skipped->source.empty());
  }
  return 0;
}
