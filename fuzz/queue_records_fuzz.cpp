// Stored queue rows: the queued-request record and the queue's metadata record.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "sdk/net/queue_metadata.h"
#include "sdk/net/retry_request.h"

// Tries the input as each kind of record in turn; whatever one accepts must survive being written
// and read again unchanged. Text that fails as metadata still goes on to the request reader.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vader::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  if (const auto record = vader::DeserializeMetadata(text)) {
    const auto again = vader::DeserializeMetadata(vader::SerializeMetadata(*record));
    FUZZ_CHECK(again && *again == *record);
  }

  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return 0;
  vader::RetryRequest request;
  try {
    vader::from_json(j, request);
  } catch (const nlohmann::json::exception&) {
    return 0;
  }
  nlohmann::json written;
  vader::to_json(written, request);
  vader::RetryRequest reread;
  // Outside the try block, so a written record that its own reader refuses ends the run as a
  // finding.
  vader::from_json(written, reread);
  FUZZ_CHECK(reread == request);
  return 0;
}
