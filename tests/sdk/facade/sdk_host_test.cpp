// A host of the SDK: includes only the public interface and links only libVaderSdk.so. The SDK
// runs against the loopback test portal; what it did is read back from its own log file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sdk/core/vader_sdk.h"
#include "tests/sdk/facade/sdk_portal_test.h"
#include "tests/support/wait_for.h"

namespace vader {
namespace {

namespace fs = std::filesystem;
using test::kWorkspace;
using test::PortalAgent;
using test::ReadSdkLog;

// What the callbacks saw; callbacks run on the SDK's threads.
struct Seen {
  std::mutex m;
  std::condition_variable cv;
  std::vector<ActivationEventData> activations;
  std::vector<DeactivationEventData> deactivations;
  std::vector<FeedbackEventData> feedback;
  std::vector<AutoUpdateEventData> updates;
  std::vector<std::thread::id> activationThreads;

  template <typename F>
  bool WaitUntil(F done, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, timeout, done);
  }
};

AppInitParams Params(const fs::path& configDir, const fs::path& modelDir, Seen& seen) {
  AppInitParams p;
  p.env_type = EnvironmentType::Prod;
  p.config_dir = configDir.string();
  p.model_dir = modelDir.string();
  p.activation_callback = [&seen](const ActivationEventData& r) {
    std::lock_guard lock(seen.m);
    seen.activations.push_back(r);
    seen.activationThreads.push_back(std::this_thread::get_id());
    seen.cv.notify_all();
  };
  p.deactivation_callback = [&seen](const DeactivationEventData& r) {
    std::lock_guard lock(seen.m);
    seen.deactivations.push_back(r);
    seen.cv.notify_all();
  };
  p.feedback_callback = [&seen](const FeedbackEventData& r) {
    std::lock_guard lock(seen.m);
    seen.feedback.push_back(r);
    seen.cv.notify_all();
  };
  p.auto_update_callback = [&seen](const AutoUpdateEventData& r) {
    std::lock_guard lock(seen.m);
    seen.updates.push_back(r);
    seen.cv.notify_all();
  };
  return p;
}

// Position of `text` in `log` at or after `from`; npos when missing.
size_t Find(const std::string& log, const std::string& text, size_t from = 0) { return log.find(text, from); }

class SdkHostTest : public test::SdkPortalTest {
 protected:
  Seen seen_;
};

// Creation writes the start line and hands "requests_cache" to the request queue; release
// stops the I/O thread, then the services in order, then the queue and the log.
TEST_F(SdkHostTest, CreationStartLineAndShutdownOrder) {
  auto sdk = CreateVaderAppSdk(Params(configDir_, modelDir_, seen_));
  ASSERT_NE(sdk, nullptr);
  EXPECT_EQ(sdk->GetSdkVersion(), "4.3.14");
  EXPECT_TRUE(fs::is_directory(configDir_ / "requests_cache"));
  EXPECT_EQ(sdk->GetModelVersion(), sdk->GetModelVersion());  // a waiting call, twice
  sdk.reset();

  const std::string log = ReadSdkLog(configDir_);
  const std::string start = "SdkImpl::Initialize(): env_type:'prod' app_version:'4.3.14' sdk_branch:'";
  const size_t startAt = Find(log, start);
  ASSERT_NE(startAt, std::string::npos) << log;
  EXPECT_NE(Find(log, "config_dir:'" + configDir_.string() + "' model_dir:'" + modelDir_.string() + "'"),
            std::string::npos);
  EXPECT_NE(Find(log, "RetryService initialized with storage directory: " + (configDir_ / "requests_cache").string()),
            std::string::npos)
      << log;
  // Lines end in CR LF and carry the UTC time stamp with the literal "T ".
  EXPECT_NE(Find(log, "SdkImpl: Running io context\r\n"), std::string::npos);
  const size_t lineStart = log.rfind('\n', startAt) == std::string::npos ? 0 : log.rfind('\n', startAt) + 1;
  EXPECT_EQ(log.substr(lineStart, 1), "[");
  EXPECT_EQ(log.substr(lineStart + 11, 2), "T ");

  // Destruction order: the I/O thread ends before the services go, the exit line comes after
  // them and nothing is logged after it (the services' own destructors log at debug level).
  const size_t ioExit = Find(log, "SdkImpl: exit io context");
  const size_t exitLine = Find(log, "SdkImpl: Exit..");
  ASSERT_NE(ioExit, std::string::npos) << log;
  ASSERT_NE(exitLine, std::string::npos) << log;
  EXPECT_LT(ioExit, exitLine);
  EXPECT_EQ(log.find('\n', exitLine), log.size() - 1) << "lines after the exit line";
}

// Without a sound server the SDK starts and signs in; the list is empty, the virtual
// microphone is not found, and sign-in and sign-out reach the host's callbacks.
TEST_F(SdkHostTest, SignInWithoutSoundServerThenSignOut) {
  auto sdk = CreateVaderAppSdk(Params(configDir_, modelDir_, seen_));
  EXPECT_TRUE(sdk->GetDevices().empty());

  EXPECT_TRUE(sdk->Synthesis(SynthesisParams{}));  // before sign-in: ignored, still true

  const ActivationEventData result = sdk->ActivateUserSync(kWorkspace, "alice.smith", false);
  EXPECT_TRUE(result.success) << result.message;
  EXPECT_FALSE(result.isVaderDeviceFound);
  {
    std::lock_guard lock(seen_.m);
    ASSERT_EQ(seen_.activations.size(), 1u);
    EXPECT_EQ(seen_.activations[0], result);
    EXPECT_EQ(seen_.activationThreads[0], std::this_thread::get_id());  // waiting sign-in: caller's thread
  }

  // Without models the switch is accepted and changes nothing.
  SynthesisParams on;
  on.enabled = true;
  on.productType = result.productType;
  on.deviceId = "some-microphone";
  on.context = SynthesisContext::User;
  EXPECT_TRUE(sdk->Synthesis(on));

  // The queued feedback raises its callback once; the waiting one returns its result only.
  sdk->SubmitFeedback(true, "fine");
  EXPECT_TRUE(seen_.WaitUntil([&] { return seen_.feedback.size() == 1; }));
  const FeedbackEventData sync = sdk->SubmitFeedbackSync(false, "again");
  {
    std::lock_guard lock(seen_.m);
    EXPECT_EQ(seen_.feedback.size(), 1u);
    EXPECT_EQ(seen_.feedback[0].success, sync.success);
  }

  const DeactivationEventData out = sdk->DeactivateUserSync();
  EXPECT_TRUE(out.success) << out.reason;
  EXPECT_TRUE(seen_.WaitUntil([&] { return seen_.deactivations.size() == 1; }));
  sdk.reset();

  const std::string log = ReadSdkLog(configDir_);
  EXPECT_NE(Find(log, "EngineService::Initialize: Failed to fetch models from: "), std::string::npos) << log;
  EXPECT_NE(Find(log, "SdkImpl: Exit.."), std::string::npos);
}

// A waiting call made from inside a callback (on the I/O thread) runs at once.
TEST_F(SdkHostTest, WaitingCallInsideCallbackDoesNotBlock) {
  std::atomic<bool> returned{false};
  std::shared_ptr<IVaderAppSdk> sdk;
  std::mutex sdkMutex;
  AppInitParams p = Params(configDir_, modelDir_, seen_);
  p.activation_callback = [&](const ActivationEventData&) {
    std::shared_ptr<IVaderAppSdk> self;
    {
      std::lock_guard lock(sdkMutex);
      self = sdk;
    }
    (void)self->GetModelVersion();
    (void)self->SubmitFeedbackSync(true, "from a callback");
    // The test's own reference stays the last, so the SDK is released on the test's thread.
    self.reset();
    returned = true;
    std::lock_guard lock(seen_.m);
    seen_.cv.notify_all();
  };
  {
    std::lock_guard lock(sdkMutex);
    sdk = CreateVaderAppSdk(p);
  }
  sdk->ActivateUser(kWorkspace, "alice.smith", false);  // queued: the callback runs on the I/O thread
  EXPECT_TRUE(seen_.WaitUntil([&] { return returned.load(); }));
  // Released outside the lock: a callback still on its way must be able to take it.
  std::shared_ptr<IVaderAppSdk> last;
  {
    std::lock_guard lock(sdkMutex);
    last = std::move(sdk);
  }
  last.reset();
}

// The host lets its last pointer go inside a callback, on the I/O thread. The SDK is destroyed
// after the callback has returned: the I/O thread leaves its loop ("exit io context") before
// the object goes, and the log ends with the exit line as after any release.
TEST_F(SdkHostTest, LastPointerReleasedInsideACallback) {
  std::mutex m;
  std::shared_ptr<IVaderAppSdk> held;
  std::latch hostDropped(1);
  std::atomic<bool> released{false};
  AppInitParams p = Params(configDir_, modelDir_, seen_);
  p.activation_callback = [&](const ActivationEventData&) {
    hostDropped.wait();
    std::shared_ptr<IVaderAppSdk> last;
    {
      std::lock_guard lock(m);
      last = std::move(held);
    }
    last.reset();  // the last copy
    released = true;
  };
  auto sdk = CreateVaderAppSdk(p);
  {
    std::lock_guard lock(m);
    held = sdk;
  }
  sdk->ActivateUser(kWorkspace, "alice.smith", false);  // queued: the callback runs on the I/O thread
  sdk.reset();
  hostDropped.count_down();

  ASSERT_TRUE(test::WaitFor([&] { return released.load(); }, std::chrono::seconds(30)));
  std::string log;
  ASSERT_TRUE(test::WaitFor(
      [&] {
        log = ReadSdkLog(configDir_);
        return Find(log, "SdkImpl: Exit..") != std::string::npos;
      },
      std::chrono::seconds(30)))
      << log;
  const size_t ioExit = Find(log, "SdkImpl: exit io context");
  const size_t exitLine = Find(log, "SdkImpl: Exit..");
  ASSERT_NE(ioExit, std::string::npos) << log;
  EXPECT_LT(ioExit, exitLine);
  EXPECT_EQ(log.find('\n', exitLine), log.size() - 1) << "lines after the exit line";
}

// An unusable queue folder still gives a working SDK; the log says why.
TEST_F(SdkHostTest, BlockedRequestQueueFolderStillWorks) {
  { std::ofstream(configDir_ / "requests_cache") << "not a folder"; }
  auto sdk = CreateVaderAppSdk(Params(configDir_, modelDir_, seen_));
  EXPECT_TRUE(sdk->ActivateUserSync(kWorkspace, "alice.smith", false).success);
  sdk.reset();
  const std::string log = ReadSdkLog(configDir_);
  // The queue reports the unusable folder either at start-up or when each service registers.
  const bool refused = Find(log, "Failed to set RetryService storage directory to: ") != std::string::npos ||
                       Find(log, "Failed to initialize RetryService: ") != std::string::npos ||
                       Find(log, "Failed to register agent service with retry service") != std::string::npos;
  EXPECT_TRUE(refused) << log;
}

// A second SDK while the first lives shares the log and the queue; releasing it leaves both to
// the first. An SDK made after the last one went finds no queue and uses direct requests.
TEST_F(SdkHostTest, SecondSdkNeverTearsDownTheFirstsQueueOrLog) {
  auto first = CreateVaderAppSdk(Params(configDir_, modelDir_, seen_));
  Seen otherSeen;
  auto second = CreateVaderSdk([&] {
    InitParams p;
    p.config_dir = configDir_.string();
    p.model_dir = modelDir_.string();
    return p;
  }());
  second.reset();
  // The first still logs to its file and its queue still works.
  EXPECT_TRUE(first->ActivateUserSync(kWorkspace, "alice.smith", false).success);
  first.reset();
  std::string log = ReadSdkLog(configDir_);
  const size_t secondExit = Find(log, "SdkImpl: Exit..");
  ASSERT_NE(secondExit, std::string::npos) << log;
  EXPECT_NE(Find(log, "ActivateUser: workspace_id=", secondExit), std::string::npos) << log;
  EXPECT_NE(Find(log, "SdkImpl: Exit..", secondExit + 1), std::string::npos);
  EXPECT_EQ(Find(log, "RetryService instance is null"), std::string::npos);

  auto third = CreateVaderAppSdk(Params(configDir_, modelDir_, otherSeen));
  EXPECT_TRUE(third->ActivateUserSync(kWorkspace, "alice.smith", false).success);
  third.reset();
  log = ReadSdkLog(configDir_);
  EXPECT_NE(Find(log, "Failed to initialize RetryService: RetryService instance is null - initialization failed. "
                      "Services will use direct HTTP requests."),
            std::string::npos)
      << log;
}

// Files of the given folder whose names start with `prefix`.
size_t CountFiles(const fs::path& dir, const std::string& prefix) {
  size_t n = 0;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().filename().string().rfind(prefix, 0) == 0) ++n;
  return n;
}

std::string Junk(size_t n, unsigned seed) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + seed) & 0xFF);
  return out;
}

// A machine after a crash: the credential file (with another store's key beside it) and the
// queue database hold bytes nobody can read. Both are kept aside and replaced at start; the
// sign-in is stored, telemetry reaches the collector, and the next start signs in from what
// was stored.
TEST_F(SdkHostTest, DamagedVaultAndQueueDatabaseAreRecovered) {
  using namespace std::chrono_literals;
  test::ScopedEnv fileVault("VADER_CREDENTIAL_STORE", "file");
  CollectTelemetryOnThePortal();
  const fs::path vault = locations_.dataDir() / "vault";
  const fs::path queue = configDir_ / "requests_cache";
  fs::create_directories(vault);
  fs::create_directories(queue);
  std::ofstream(vault / "credentials.vault", std::ios::binary) << Junk(400, 7);
  std::ofstream(vault / "master.key", std::ios::binary) << Junk(32, 11);
  std::ofstream(queue / "queue.db", std::ios::binary) << Junk(8192, 13);

  auto sdk = CreateVaderAppSdk(Params(configDir_, modelDir_, seen_));
  const ActivationEventData result = sdk->ActivateUserSync(kWorkspace, "alice.smith", false);
  EXPECT_TRUE(result.success) << result.message;
  // The start event (parked until the sign-in brought the collector) and the login event.
  EXPECT_TRUE(portal_.WaitForRequests("/v2/track", 2, 30s));
  sdk.reset();
  EXPECT_EQ(CountFiles(vault, "credentials.vault.damaged-"), 1u);
  EXPECT_EQ(CountFiles(queue, "queue.db.damaged-"), 1u);
  const std::string log = ReadSdkLog(configDir_);
  EXPECT_NE(Find(log, "CredentialVault: the credential file "), std::string::npos) << log;
  EXPECT_NE(Find(log, "DbService: The database " + (queue / "queue.db").string() + " is damaged"), std::string::npos);

  Seen next;
  auto again = CreateVaderAppSdk(Params(configDir_, modelDir_, next));
  const ActivationEventData cached = again->CachedActivateUserSync();
  EXPECT_TRUE(cached.success) << cached.message;
  EXPECT_EQ(cached.userId, "alice.smith");
}

// The basic SDK has no update callback: the update check logs and raises nothing.
TEST_F(SdkHostTest, UpdateOffersReachOnlyTheAppSdk) {
  portal_.UpdateAgent("alice.smith", [](PortalAgent& a) {
    a.appConfig["autoUpdate"] = {{"isEnabled", true}, {"latestVersion", "4.4.0"}, {"lastModifiedTime", "t1"}};
  });
  portal_.SetVersionDetails(nlohmann::json{{"Version", "4.4.0"},
                                           {"DownloadUrl", "https://127.0.0.1/setup.exe"},
                                           {"Sha256Hash", "ab"},
                                           {"UpdateStartTime", "01:00"},
                                           {"UpdateEndTime", "05:00"}});
  auto sdk = CreateVaderAppSdk(Params(configDir_, modelDir_, seen_));
  EXPECT_TRUE(sdk->ActivateUserSync(kWorkspace, "alice.smith", false).success);
  EXPECT_TRUE(seen_.WaitUntil([&] { return !seen_.updates.empty(); }));
  {
    std::lock_guard lock(seen_.m);
    EXPECT_TRUE(seen_.updates[0].is_enabled);
    EXPECT_EQ(seen_.updates[0].version, "4.4.0");
    EXPECT_FALSE(seen_.updates[0].isScreenUnlockEvent);
  }
  sdk.reset();
  EXPECT_NE(Find(ReadSdkLog(configDir_), "HandleAutoUpdateConfigChange: {"), std::string::npos);
}

// The SDK's log (which feedback uploads carry) is its owner's only, folder and files, and holds
// neither the agent's voiceprint (in the sign-in answer) nor the update's signed download query.
TEST_F(SdkHostTest, LogIsOwnerOnlyWithoutVoiceprintOrDownloadSignature) {
  const std::string voiceprint = "dm9pY2VwcmludC1vZi1hbGljZS1zbWl0aA==";
  portal_.UpdateAgent("alice.smith", [&](PortalAgent& a) {
    a.appConfig["autoUpdate"] = {{"isEnabled", true}, {"latestVersion", "4.4.0"}, {"lastModifiedTime", "t1"}};
    a.agentPreferences["speakerEnrollment"] = {{"speakerEmbedding", voiceprint}, {"speakerEmbeddingModelVersion", "1.0"}};
  });
  portal_.SetVersionDetails(nlohmann::json{{"Version", "4.4.0"},
                                           {"DownloadUrl", "https://127.0.0.1/setup.exe?sv=2024&sig=SIGNATURE-0xC0FFEE"},
                                           {"Sha256Hash", "ab"},
                                           {"UpdateStartTime", "01:00"},
                                           {"UpdateEndTime", "05:00"}});
  const mode_t previousMask = ::umask(022);
  auto sdk = CreateVaderAppSdk(Params(configDir_, modelDir_, seen_));
  ::umask(previousMask);
  EXPECT_TRUE(sdk->ActivateUserSync(kWorkspace, "alice.smith", false).isSpeakerVoicePersonalised);
  EXPECT_TRUE(seen_.WaitUntil([&] { return !seen_.updates.empty(); }));
  {
    std::lock_guard lock(seen_.m);
    EXPECT_EQ(seen_.updates[0].download_url, "https://127.0.0.1/setup.exe?sv=2024&sig=SIGNATURE-0xC0FFEE");
  }
  sdk.reset();

  const std::string log = ReadSdkLog(configDir_);
  EXPECT_NE(Find(log, R"("download_url":"https://127.0.0.1/setup.exe")"), std::string::npos) << log;
  EXPECT_EQ(Find(log, "SIGNATURE-0xC0FFEE"), std::string::npos);
  EXPECT_EQ(Find(log, voiceprint), std::string::npos);
  EXPECT_EQ(fs::status(configDir_ / "logs").permissions(), fs::perms::owner_all);
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(configDir_ / "logs")) {
    if (entry.path().filename().string().rfind("VaderSDK_", 0) != 0) continue;
    ++files;
    EXPECT_EQ(entry.status().permissions(), fs::perms::owner_read | fs::perms::owner_write) << entry.path();
  }
  EXPECT_GE(files, 1u);
}

}  // namespace
}  // namespace vader
