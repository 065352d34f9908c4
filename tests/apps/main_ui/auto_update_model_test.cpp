// The update model on virtual time against a real loopback server (reached as the HTTP proxy
// for the offer's host), a real encrypted store, the recording messaging client and the
// window fake. The update service's answers come in as message 8 on the messaging client.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <nlohmann/json.hpp>

#include "apps/main_ui/models/auto_update_model.h"
#include "apps/main_ui/utils/constants.h"
#include "apps/main_ui/utils/logger.h"
#include "apps/main_ui/utils/paths.h"
#include "apps/main_ui/utils/storage.h"
#include "tests/support/fake_host.h"
#include "tests/support/fake_window_facility.h"
#include "tests/support/qt_pump.h"
#include "tests/support/range_file_server.h"
#include "tests/support/recording_ipc_sender.h"
#include "tests/support/signed_installers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/virtual_scheduler.h"

namespace vader::ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::PumpUntil;
using test::RangeAnswer;
using test::RangeFileServer;
using test::SignedInstallers;
using vader_api::AutoUpdateEventData;
using S = AutoUpdateState;

// QCoreApplication keeps a reference to argc and uses argv for its whole life, so they live at
// namespace scope, and argv ends with a null pointer.
int argc_ = 1;
char arg0_[] = "main_ui_test";
char* argv_[] = {arg0_, nullptr};

class ScopedTimeZone {
 public:
  // env_ is set before the constructor's body runs, so tzset() already reads the new TZ; without
  // it the C library could go on using the old zone.
  explicit ScopedTimeZone(const char* tz) : env_("TZ", tz) { ::tzset(); }
  ~ScopedTimeZone() { ::tzset(); }

 private:
  test::ScopedEnv env_;
};

// Reads the bytes unchanged. A file that cannot be opened gives an empty string, so a comparison
// with the installer fails without an exception.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The host lies under the domain the fixture allows. The query carries a recognisable value so
// that tests can check that it does not reach the log.
constexpr const char* kAddress = "http://dl.updates.test/releases/VaderSetup-2.0.0.bin?sig=SECRET123";

// A local time of 2025-03-07 in the test's zone (UTC here).
QDateTime At(int h, int m = 0, int s = 0) {
  return QDateTime(QDate(2025, 3, 7), QTime(h, m, s), QTimeZone::utc());
}

// An offer enters through the channel's listener, the download runs over the loopback server, and
// the model's messages collect in ipc. The test plays the update service itself through Answer(),
// and moves timers with the virtual loop.
class AutoUpdateModelTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    // Logger, box store and Constants are shared by the whole process, so each test puts them into
    // a known state before it starts and again at its end.
    resetLogger();
    setupLogger({&loop, &console, std::nullopt});
    fs::create_directories(getStorageDirectory());
    // Boxes left open by an earlier test would still belong to its directory, so they are closed
    // before the store is pointed at this one.
    BoxStore::instance().closeAll();
    BoxStore::instance().init(getStorageDirectory());
    Constants::appVersion = "1.0.0";
    // A small signed script serves as the installer. Its bytes are what the server hands out and
    // its hash is what the offers carry, so both must exist before the server and any offer are
    // made.
    pki = std::make_unique<SignedInstallers>(tmp() / "pki");
    pki->Sign(tmp() / "fixture.bin", SignedInstallers::ScriptPayload("VaderSetup"),
              SignedInstallers::Signer::kPublisher);
    installer = ReadFile(tmp() / "fixture.bin");
    hash = SignedInstallers::Sha256Base64(tmp() / "fixture.bin");
    server = std::make_unique<RangeFileServer>(installer);
    // The host names the loopback server as the proxy, so requests for dl.updates.test end up
    // there and the name is not looked up.
    host.api.proxy = server->proxy();
  }
  void TearDown() override {
    // The model uses the boxes, so it goes before they are closed.
    model.reset();
    BoxStore::instance().closeAll();
    Constants::reset();
    resetLogger();
  }

  void Create(bool autoLaunched = false) {
    // The key text is read here, so a test that wants another key has to change keyText before
    // calling Create().
    model = std::make_unique<AutoUpdateModel>(autoLaunched, false, keyText, loop, channel, mgr, window);
  }
  // The clock starts at 21:00, so the default window of 22:00 to 06:00 makes an offer wait. Tests
  // that want the download to begin at once pass "21:00" as the start.
  AutoUpdateEventData Offer(const std::string& start = "22:00", const std::string& end = "06:00") {
    AutoUpdateEventData o;
    o.isEnabled = true;
    o.version = "2.0.0";
    o.downloadUrl = kAddress;
    o.sha256Hash = hash;
    o.forceUpdateDays = 5;
    o.updateStartTime = start;
    o.updateEndTime = end;
    return o;
  }
  void Deliver(const AutoUpdateEventData& offer) {
    // The listener is there once a model has been created; the tests also call onActivated()
    // before they deliver an offer.
    channel.autoUpdateListener->onAutoUpdate(offer);
    loop.runUntilIdle();
  }
  // The transfer over the loopback connection takes real time, so tests wait for a condition here
  // and use loop.advance() for the model's timers.
  bool Settle(const std::function<bool()>& pred) { return PumpUntil(loop, pred); }
  // The messages sent since the last call, as {msgType, body}.
  std::vector<nlohmann::json> Sent() {
    std::vector<nlohmann::json> out;
    const auto all = ipc.sent();
    // seen marks where the last call stopped, so each message is returned once. Calling Sent() and
    // ignoring the result skips what has been sent so far.
    for (size_t i = seen; i < all.size(); ++i) out.push_back(nlohmann::json::parse(all[i].msgArg));
    seen = all.size();
    return out;
  }
  void Answer(bool success, const std::string& text) {
    // Takes the same way in as a real answer of the update service; the loop then runs so that the
    // model has acted on it when this returns.
    mgr.onChannelCall("send", MakeServiceResponseMessage(ServiceResponseBody{success, text}));
    loop.runUntilIdle();
  }
  std::string Target() const { return getUpdatePath(kAddress); }
  bool Logged(const std::string& t) const { return console.str().find(t) != std::string::npos; }
  int Count(const std::string& t) const {
    const std::string all = console.str();
    int n = 0;
    for (size_t at = all.find(t); at != std::string::npos; at = all.find(t, at + 1)) ++n;
    return n;
  }

  // Brings the model to kReadyToInstall at 22:00 with a complete download.
  void ReachReadyToInstall() {
    Create();
    model->onActivated();
    Deliver(Offer());
    ASSERT_EQ(model->state(), S::kUpdateAvailable);
    // From 21:00 to 22:00, where the default window opens and the start timer fires.
    loop.advance(1h);
    ASSERT_EQ(model->state(), S::kDownloading);
    ASSERT_TRUE(Settle([&] { return model->state() != S::kDownloading; })) << console.str();
    ASSERT_EQ(model->state(), S::kReadyToInstall) << console.str();
  }

  // Members are built in this order, and it matters: the zone is set before any local time is
  // worked out, the loop exists before the host, channel and window that take it, and ipc before
  // the manager that points to it.
  ScopedTimeZone tz{"UTC"};
  QCoreApplication app{argc_, argv_};
  test::ScopedEnv domain{"VADER_UPDATE_DOMAIN", "updates.test"};
  test::VirtualScheduler loop{At(21)};
  std::ostringstream console;
  test::FakeHost host{loop};
  Channel channel{host.messenger(), loop};
  test::RecordingIpcSender ipc;
  IpcMgr mgr{&ipc};
  test::FakeWindowFacility window{loop};
  // 32 key bytes become 44 characters of URL-safe base64, padding included.
  std::string keyText = QByteArray(32, 'k').toBase64(QByteArray::Base64UrlEncoding).toStdString();
  std::unique_ptr<SignedInstallers> pki;
  std::string installer, hash;
  std::unique_ptr<RangeFileServer> server;
  std::unique_ptr<AutoUpdateModel> model;
  size_t seen = 0;
};

TEST_F(AutoUpdateModelTest, OfferWaitsForTheWindowResumesAfterACutAndInstallsThroughTheService) {
  // Scripted answers are used up in order, after which the server answers normally. Here the first
  // connection breaks off after 100 bytes and the second request is served in full.
  server->script({[] { RangeAnswer a; a.cutAfter = 100; return a; }()});
  Create();
  model->onActivated();
  Deliver(Offer());
  EXPECT_EQ(model->state(), S::kUpdateAvailable);
  EXPECT_TRUE(server->requests().empty());

  loop.advance(1h);  // 22:00: the window opens
  EXPECT_EQ(model->state(), S::kDownloading);
  ASSERT_TRUE(Settle([&] { return Logged("_onDownloadError"); })) << console.str();
  EXPECT_EQ(model->state(), S::kDownloading);
  // A failed attempt is repeated after 180 s, and the state stays kDownloading in between.
  loop.advance(180s);  // the retry resumes from the part
  ASSERT_TRUE(Settle([&] { return model->state() != S::kDownloading; })) << console.str();
  EXPECT_EQ(model->state(), S::kReadyToInstall);
  ASSERT_EQ(server->requests().size(), 2u);
  EXPECT_EQ(server->requests()[0].target, kAddress);  // through the proxy, whole address
  // Just the start of the header is checked, because how many of the 100 bytes reached the part
  // file before the break is left open.
  EXPECT_EQ(server->requests()[1].range.substr(0, 6), "bytes=");
  EXPECT_EQ(ReadFile(Target()), installer);
  EXPECT_EQ(model->installerState().installerPath(), Target());

  auto sent = Sent();
  ASSERT_FALSE(sent.empty());
  // State 4 is kReadyToInstall. The window's 22:00 and 06:00 go out in 12-hour form, and forceTime
  // is empty because no forced install is scheduled.
  EXPECT_EQ(sent.back(), nlohmann::json::parse(
                             R"({"msgType":401,"body":{"state":4,"startTime":"10:00 PM","endTime":"06:00 AM","forceTime":""}})"));

  model->onUpdateNowClick();
  EXPECT_EQ(model->state(), S::kInstalling);
  sent = Sent();
  // Two messages in a fixed order: 404 first, then 7, the request to the service with path,
  // version and hash.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["msgType"], 404);
  EXPECT_EQ(sent[1]["msgType"], 7);
  EXPECT_EQ(sent[1]["body"]["path"], Target());
  EXPECT_EQ(sent[1]["body"]["version"], "2.0.0");
  EXPECT_EQ(sent[1]["body"]["hash"], hash);  // base64 of the SHA-256, as the service compares it
  EXPECT_EQ(SignedInstallers::Sha256Base64(Target()), hash);
  EXPECT_FALSE(window.closed);

  // The window was still open up to here. It closes on the service's success and not on the click,
  // so a refused install leaves the program running.
  Answer(true, "Success");
  EXPECT_TRUE(Logged("AutoUpdateModel: _onServiceResponseReceived: started successfully"));
  EXPECT_TRUE(window.closed);
  EXPECT_FALSE(model->installerState().installerPath());
  // Checked at the end, so the log of the download, the retry and the install are all covered.
  EXPECT_FALSE(Logged("SECRET123"));
}

TEST_F(AutoUpdateModelTest, RefusedInstallersAreFetchedAgain) {
  // Both texts tell the model that the file itself is bad, so it must be thrown away.
  // ForcedInstallCountsDownTenMinutes shows a refusal that keeps it.
  for (const std::string text : {"Installer hash is invalid",
                                 "IsSignatureValid: CryptQueryObject failed. Error: "}) {
    SCOPED_TRACE(text);
    // The model and the boxes are let go before their directories are removed, so the second round
    // starts with no stored installer and no download.
    model.reset();
    BoxStore::instance().closeAll();
    fs::remove_all(getAutoUpdateDirectory());
    fs::remove_all(getStorageDirectory());
    fs::create_directories(getStorageDirectory());
    loop.setNow(At(21));
    // The server goes on recording through both rounds. Each round adds two requests: the first
    // download and the one after the refusal.
    const size_t before = server->requests().size();
    ReachReadyToInstall();
    // A foreign file in the update directory shows that the whole directory is emptied and not
    // just the installer.
    std::ofstream(fs::path(getAutoUpdateDirectory()) / "stray.txt") << "x";
    model->onUpdateNowClick();
    Answer(false, text);
    EXPECT_EQ(model->state(), S::kChecking);
    EXPECT_TRUE(Logged("onServiceResponseReceived: start failed. Err:" + text));
    EXPECT_FALSE(fs::exists(Target()));
    EXPECT_FALSE(fs::exists(fs::path(getAutoUpdateDirectory()) / "stray.txt"));
    EXPECT_FALSE(model->installerState().installerPath());
    // The same offer again, inside the window: downloaded afresh, not re-sent as it was.
    Deliver(Offer());
    // The clock still stands at 22:00, inside the window, so the offer starts its download without
    // waiting for a timer.
    ASSERT_TRUE(Settle([&] { return model->state() != S::kDownloading; })) << console.str();
    EXPECT_EQ(model->state(), S::kReadyToInstall);
    ASSERT_EQ(server->requests().size(), before + 2);
    // An empty range means that the file was asked for from its first byte and no old part was
    // resumed.
    EXPECT_EQ(server->requests().back().range, "");
  }
}

// Only the answer to our own request counts: one nobody asked for (a stale one, or one sent
// for another request) neither throws away the download nor closes the window.
TEST_F(AutoUpdateModelTest, AnswersWithoutAnOutstandingRequestAreIgnored) {
  ReachReadyToInstall();
  // The text is one that would discard the installer if it answered a request; here no request has
  // been sent.
  Answer(false, "x IsSignatureValid: CryptQueryObject failed");
  Answer(true, "Success");
  EXPECT_EQ(model->state(), S::kReadyToInstall);
  EXPECT_TRUE(fs::exists(Target()));
  EXPECT_EQ(model->installerState().installerPath(), Target());
  EXPECT_FALSE(window.closed);
  EXPECT_EQ(Count("service response without an install request ignored"), 2);

  // Now a request is open, and the refusal that follows is its answer. That uses the request up,
  // so the success after it is ignored like the two earlier answers.
  model->onUpdateNowClick();
  Answer(false, "Installer hash is invalid");
  EXPECT_EQ(model->state(), S::kChecking);
  // The request has had its answer: a second one is not taken for it.
  Answer(true, "Success");
  EXPECT_FALSE(window.closed);
  EXPECT_EQ(Count("service response without an install request ignored"), 3);
}

// A part resumed against a file that changed on the server makes a wrong installer; the
// service refuses its hash, and the model fetches it whole again instead of re-sending it.
TEST_F(AutoUpdateModelTest, AChangedFileOnTheServerHealsThroughTheHashRefusal) {
  std::string old = installer;
  // Flipping bits in every byte keeps the length. The resumed file therefore has the right size,
  // with old bytes at the front and new ones behind, and just the hash gives it away.
  for (auto& c : old) c = static_cast<char>(c ^ 0x55);
  server->setContent(old);
  server->script({[] { RangeAnswer a; a.cutAfter = 100; return a; }()});
  Create();
  model->onActivated();
  Deliver(Offer("21:00", "23:00"));
  // The first attempt must have ended before the content is exchanged, so that the part on disk
  // holds bytes of the old file.
  ASSERT_TRUE(Settle([&] { return Logged("_onDownloadError"); }));
  server->setContent(installer);  // a new build at the same address
  loop.advance(180s);
  ASSERT_TRUE(Settle([&] { return model->state() != S::kDownloading; })) << console.str();
  ASSERT_EQ(model->state(), S::kReadyToInstall);
  model->onUpdateNowClick();
  // The service compares the base64 SHA-256 of the file with the offer's.
  ASSERT_NE(SignedInstallers::Sha256Base64(Target()), hash);
  // The test answers as the service would after finding the mismatch checked above.
  Answer(false, "Installer hash is invalid");
  EXPECT_EQ(model->state(), S::kChecking);
  EXPECT_FALSE(fs::exists(Target()));
  Deliver(Offer("21:00", "23:00"));
  ASSERT_TRUE(Settle([&] { return model->state() != S::kDownloading; })) << console.str();
  EXPECT_EQ(model->state(), S::kReadyToInstall);
  // Resuming again would mix the files once more; the second download has to start from nothing.
  EXPECT_EQ(server->requests().back().range, "");
  EXPECT_EQ(SignedInstallers::Sha256Base64(Target()), hash);
}

TEST_F(AutoUpdateModelTest, AStalledDownloadRetriesAndA416PartCompletes) {
  // The server sends 200 bytes and then holds the connection open without sending more or closing
  // it.
  server->script({[] { RangeAnswer a; a.stallAfter = 200; return a; }()});
  Create();
  model->onActivated();
  Deliver(Offer("21:00", "23:00"));  // inside at once
  EXPECT_EQ(model->state(), S::kDownloading);
  // All 200 bytes must be on disk before the clock moves, so that the 120 s of silence are counted
  // from the last data.
  ASSERT_TRUE(Settle([&] { return fs::exists(Target() + ".part") && fs::file_size(Target() + ".part") == 200; }));
  loop.advance(120s);  // the idle watchdog ends the attempt with an error
  ASSERT_TRUE(Settle([&] { return Logged("_onDownloadError: 'Timeout: No data received in 0:02:00.000000'"); }));
  server->releaseStalls();
  // Meanwhile the rest of the file lands in the part (as after a crash before the rename).
  std::ofstream(Target() + ".part", std::ios::binary) << installer;
  loop.advance(180s);
  ASSERT_TRUE(Settle([&] { return model->state() != S::kDownloading; })) << console.str();
  EXPECT_EQ(model->state(), S::kReadyToInstall);
  // The part already holds the whole file, so the range begins one past its last byte. The server
  // has nothing to send for it, and the part is accepted as complete.
  EXPECT_EQ(server->requests().back().range, "bytes=" + std::to_string(installer.size()) + "-");
  EXPECT_EQ(ReadFile(Target()), installer);
}

TEST_F(AutoUpdateModelTest, ThreeRetriesPerWindowThenChecking) {
  // Four failures are scripted: the first attempt and its three retries. A fifth request would be
  // answered normally and the model would not end in kChecking.
  server->script({[] { RangeAnswer a; a.status = 503; return a; }(),
                  [] { RangeAnswer a; a.status = 503; return a; }(),
                  [] { RangeAnswer a; a.status = 503; return a; }(),
                  [] { RangeAnswer a; a.status = 503; return a; }()});
  Create();
  model->onActivated();
  Deliver(Offer("21:00", "23:00"));
  for (int i = 1; i <= 4; ++i) {
    ASSERT_TRUE(Settle([&] { return server->requests().size() == static_cast<size_t>(i); }));
    // The clock moves on only when this attempt's error is logged, since the 180 s to the next
    // retry start there. After the fourth error the same wait brings no new request.
    ASSERT_TRUE(Settle([&] { return Count("_onDownloadError: 'Failed to download file: 503'") == i; }));
    loop.advance(180s);
  }
  EXPECT_EQ(model->state(), S::kChecking);
  EXPECT_EQ(server->requests().size(), 4u);
}

TEST_F(AutoUpdateModelTest, WindowTable) {
  // A window that runs over midnight holds at 23:30 and at 05:00. For an end of 17:00, 16:59:00 is
  // still inside and 16:59:30 is not. Equal times, "9" to "9", hold even at 03:00, and hours or
  // minutes may be written with one digit.
  struct Case {
    const char* start;
    const char* end;
    QDateTime now;
    bool inside;
  } cases[] = {
      {"22:00", "06:00", At(23, 30), true},  {"22:00", "06:00", At(5), true},
      {"22:00", "06:00", At(12), false},     {"09:00", "17:00", At(16, 59, 30), false},
      {"09:00", "17:00", At(16, 59), true},  {"09:00", "17:00", At(8, 59, 59), false},
      {"9", "9", At(3), true},               {"07:05", "7:5:30", At(7, 5, 10), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.start) + "-" + c.end + " at " + c.now.toString().toStdString());
    // The model of the row before goes first, so each row has a model that was created at its own
    // time.
    model.reset();
    loop.setNow(c.now);
    Create();
    model->onActivated();
    Deliver(Offer(c.start, c.end));
    EXPECT_EQ(model->state(), c.inside ? S::kDownloading : S::kUpdateAvailable);
    EXPECT_EQ(model->withinScheduledPeriod(), c.inside);
  }
  // At 12:00 the start timer fires at the next 22:00.
  model.reset();
  loop.setNow(At(12));
  Create();
  model->onActivated();
  Deliver(Offer());
  EXPECT_EQ(model->startTimeText(), "10:00 PM");
  // From 12:00 it is ten hours to 22:00. One second before, the offer is still waiting; with the
  // next second the download starts.
  loop.advance(10h - 1s);
  EXPECT_EQ(model->state(), S::kUpdateAvailable);
  loop.advance(1s);
  EXPECT_EQ(model->state(), S::kDownloading);
}

TEST_F(AutoUpdateModelTest, TheSameOfferWhileWaitingStartsOneDownload) {
  Create();
  model->onActivated();
  Deliver(Offer());
  loop.advance(30min);
  // Delivered at 21:30, while the start timer of the first offer is still set for 22:00. Two
  // timers would mean two downloads.
  Deliver(Offer());
  EXPECT_EQ(model->state(), S::kUpdateAvailable);
  loop.advance(30min);
  ASSERT_TRUE(Settle([&] { return model->state() == S::kReadyToInstall; })) << console.str();
  // A second download would need a little real time to reach the server, so the loop keeps turning
  // before the requests are counted.
  test::PumpFor(loop, 100ms);
  EXPECT_EQ(server->requests().size(), 1u);
}

TEST_F(AutoUpdateModelTest, ForcedInstallCountsDownTenMinutes) {
  Create();
  model->onActivated();
  auto offer = Offer("21:00", "23:00");
  // With 0 days of grace the install is forced as soon as the installer is there: ready at 21:00,
  // it is scheduled ten minutes later, at 21:10.
  offer.forceUpdateDays = 0;
  Deliver(offer);
  ASSERT_TRUE(Settle([&] { return model->state() == S::kForceUpdateScheduled; })) << console.str();
  EXPECT_EQ(model->forceTimeText(), "09:10 PM");
  auto sent = Sent();
  EXPECT_EQ(sent.back()["body"]["state"], 6);
  EXPECT_EQ(sent.back()["body"]["forceTime"], "09:10 PM");
  // 599 s and then 1 s make up the ten minutes, so the install must not start early. State 6 in
  // the message above is kForceUpdateScheduled.
  loop.advance(599s);
  EXPECT_EQ(model->state(), S::kForceUpdateScheduled);
  loop.advance(1s);
  EXPECT_EQ(model->state(), S::kInstalling);
  sent = Sent();
  EXPECT_EQ(sent.back()["msgType"], 7);
  Answer(false, "Installer signature is invalid");
  EXPECT_EQ(model->state(), S::kChecking);
  EXPECT_TRUE(fs::exists(Target()));  // other refusals keep the file
}

TEST_F(AutoUpdateModelTest, AutoLaunchInstallsAtOnceOnlyWithinTwoMinutes) {
  // 100 s lies within the two minutes after the start and 130 s beyond them; apart from that both
  // rounds are alike.
  for (const int seconds : {100, 130}) {
    SCOPED_TRACE(seconds);
    model.reset();
    BoxStore::instance().closeAll();
    fs::remove_all(getStorageDirectory());
    fs::create_directories(getStorageDirectory());
    loop.setNow(At(21));
    Create(true);
    model->onActivated();
    // Drops what creation and activation sent, so the lists below begin with the offer.
    Sent();
    // The time between the model's creation and the offer is what counts, so the clock moves
    // before the offer is delivered.
    loop.advance(std::chrono::seconds(seconds));
    fs::create_directories(getAutoUpdateDirectory());
    std::ofstream(Target(), std::ios::binary) << installer;  // already downloaded: completes at once
    Deliver(Offer("21:00", "23:00"));
    ASSERT_TRUE(Settle([&] { return model->state() != S::kDownloading; }));
    std::vector<int> types;
    for (const auto& m : Sent()) types.push_back(m["msgType"]);
    if (seconds == 100) {
      EXPECT_EQ(model->state(), S::kInstalling);
      EXPECT_EQ(types, (std::vector<int>{404, 7}));  // entering Downloading closes; no 401
    } else {
      EXPECT_EQ(model->state(), S::kReadyToInstall);
      // Past two minutes the installer is announced with a 401 and waits for the user, where the
      // first round goes straight to the install request, 7.
      EXPECT_EQ(types, (std::vector<int>{404, 401}));
    }
  }
}

TEST_F(AutoUpdateModelTest, RefusedOffersCancel) {
  // The allowed domain stands for hosts below it: the bare domain is refused, and so is a host
  // that merely ends in the same letters without a dot before them. The other rows are an empty
  // address, the running version, a time without a colon and a disabled offer.
  struct Case {
    const char* name;
    std::function<void(AutoUpdateEventData&)> change;
    const char* logged;
  } cases[] = {
      {"bare domain", [](auto& o) { o.downloadUrl = "http://updates.test/VaderSetup.bin"; },
       "download_url is empty or not whitelisted"},
      {"look-alike", [](auto& o) { o.downloadUrl = "http://dl.evilupdates.test/VaderSetup.bin"; },
       "download_url is empty or not whitelisted"},
      {"empty", [](auto& o) { o.downloadUrl = ""; }, "download_url is empty or not whitelisted"},
      {"same version", [](auto& o) { o.version = "1.0.0"; },
       "Current version is the same as requested 1.0.0. Skipping"},
      {"bad time", [](auto& o) { o.updateEndTime = "10-30"; }, "Invalid update start/end time"},
      {"disabled", [](auto& o) { o.isEnabled = false; }, "_cancel()"},
  };
  Create();
  model->onActivated();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row ends two hours later, at 23:00, so the clock goes back to 21:00, where the default
    // offer waits again.
    loop.setNow(At(21));
    Deliver(Offer());
    ASSERT_EQ(model->state(), S::kUpdateAvailable);
    auto offer = Offer();
    // Starting from the offer that was just accepted, one field is changed, so the refusal can be
    // put down to that field.
    c.change(offer);
    console.str("");
    Deliver(offer);
    EXPECT_EQ(model->state(), S::kChecking);
    EXPECT_TRUE(Logged(c.logged)) << console.str();
    // This passes 22:00, where a start timer left from the accepted offer would begin its
    // download.
    loop.advance(2h);  // the start timer went with the cancel
    EXPECT_EQ(model->state(), S::kChecking);
  }
  // No domain setting: nothing is allowed.
  test::ScopedEnv noDomain("VADER_UPDATE_DOMAIN", std::nullopt);
  // The model was created while the domain was still set, so the setting must be looked up when
  // the offer arrives. At 23:00 an accepted offer would start downloading at once.
  Deliver(Offer());
  EXPECT_EQ(model->state(), S::kChecking);
}

TEST_F(AutoUpdateModelTest, TheWindowEndsWithTheStoredInstallerWaitingAndStateSurvivesARestart) {
  ReachReadyToInstall();
  // Eight hours after 22:00 the window closes. The installer is kept, so the model waits for the
  // next window and reports state 5.
  loop.advance(8h);  // 06:00
  EXPECT_EQ(model->state(), S::kWaitingForScheduledTime);
  EXPECT_EQ(Sent().back()["body"]["state"], 5);

  // The next run finds the installer and keeps its first time.
  model.reset();
  // With the boxes closed, the next model has to read the installer's path and time back from
  // disk.
  BoxStore::instance().closeAll();
  Create();
  model->loadInstallerState();
  loop.runUntilIdle();
  EXPECT_EQ(model->installerState().installerPath(), Target());
  // The time is that of the first run, 22:00, although the clock now shows 06:00 of the next day.
  EXPECT_EQ(model->installerState().installerTime()->toUTC(), At(22));
  model->onActivated();
  loop.advance(1min);  // 06:00 itself still counts as inside a window over midnight
  Deliver(Offer());
  EXPECT_EQ(model->state(), S::kWaitingForScheduledTime);  // cached, outside the window
}

TEST_F(AutoUpdateModelTest, AWindowEndWithoutAnInstallerLeavesTheOfferAvailable) {
  // Ten bytes and then silence: the download cannot finish before the window closes at 21:30.
  server->script({[] { RangeAnswer a; a.stallAfter = 10; return a; }()});
  Create();
  model->onActivated();
  Deliver(Offer("21:00", "21:30"));
  EXPECT_EQ(model->state(), S::kDownloading);
  loop.advance(30min);
  // Unlike the test before, no installer is there to wait with, so the state goes back to the
  // offer and the next window can start over.
  EXPECT_EQ(model->state(), S::kUpdateAvailable);
  // Lets go of the connection the server is still holding before the test ends.
  server->releaseStalls();
}

TEST_F(AutoUpdateModelTest, HasBeenUpdatedOncePerProcessAfterAVersionChange) {
  {
    // Plays the earlier run: it stores 0.9.0 while the fixture's running version is 1.0.0. The
    // block ends before the model is created, so this access to the store is over by then.
    AutoUpdateDb db(*decodeStorageKey(keyText));
    db.setString(AutoUpdateDb::kAppVersion, "0.9.0");
  }
  Create();
  model->onActivated();
  auto sent = Sent();
  // 402 follows as the second message of the activation; which one comes first is not checked
  // here.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], nlohmann::json::parse(R"({"msgType":402,"body":{"restartRequired":false}})"));
  EXPECT_TRUE(model->hasBeenUpdated());
  model->resetHasBeenUpdated();
  // A second activation in the same process must not announce the update again.
  model->onDeActivated();
  model->onActivated();
  for (const auto& m : Sent()) EXPECT_NE(m["msgType"], 402);
  // The running version has replaced 0.9.0 in the store, so the next start sees no change.
  EXPECT_EQ(AutoUpdateDb(*decodeStorageKey(keyText)).getString(AutoUpdateDb::kAppVersion), "1.0.0");
}

// A changed offer cancels the download under way; an outcome that download had already queued
// must not land in the new offer's download (as its installer, or as its end).
TEST_F(AutoUpdateModelTest, ACancelledDownloadsQueuedOutcomeDoesNotReachTheNextOffer) {
  // The first offer's installer is on disk from an earlier run: its download completes at once.
  fs::create_directories(getAutoUpdateDirectory());
  std::ofstream(Target(), std::ios::binary) << installer;
  // With the file on disk and its path in the store, the first download can finish without asking
  // the server, which leaves its outcome queued when the next offer comes.
  AutoUpdateDb(*decodeStorageKey(keyText)).setString(AutoUpdateDb::kInstallerPath, Target());
  Create();
  model->loadInstallerState();
  loop.runUntilIdle();
  model->onActivated();
  auto next = Offer("21:00", "23:00");
  // Another version and another address give the second offer its own target path, so the two
  // outcomes can be told apart.
  next.version = "2.0.1";
  next.downloadUrl = "http://dl.updates.test/releases/VaderSetup-2.0.1.bin";
  // Deliver() is not used here, as it would run the loop until idle and the first download would
  // be finished before the second offer.
  channel.autoUpdateListener->onAutoUpdate(Offer("21:00", "23:00"));
  // Turn the loop until the host has answered the first download's proxy look-up; the answer
  // and the next offer then run in one turn.
  for (int turn = 0; turn < 50 && host.api.calls().empty(); ++turn) loop.runOneTurn();
  // The loop above stops at the first host call or after 50 turns; this makes sure that the call
  // really came.
  ASSERT_EQ(host.api.calls().size(), 1u);
  ASSERT_EQ(host.api.calls()[0].operation, "getProxyForUrl");
  channel.autoUpdateListener->onAutoUpdate(next);
  // Two look-ups mean that the second download has been under way, so the wait cannot end on the
  // state left by the first.
  ASSERT_TRUE(Settle([&] { return model->state() != S::kDownloading && host.api.calls().size() >= 2; }))
      << console.str();
  EXPECT_EQ(model->state(), S::kReadyToInstall) << console.str();
  // The installer on record must be the second offer's. The first one's path here would mean that
  // its queued completion had been taken for the new download.
  EXPECT_EQ(model->installerState().installerPath(), getUpdatePath(next.downloadUrl)) << console.str();
  EXPECT_FALSE(Logged("_onDownloadComplete: filePath:" + Target())) << console.str();
}

// No key from the installation, or one that does not decode: the model runs through a whole
// update within the run and keeps nothing (no box is written, encrypted or not).
TEST_F(AutoUpdateModelTest, WithoutAUsableKeyTheUpdateStillRunsAndNothingIsKept) {
  // An installation status file is put in place so that the test can check that the failed key
  // look-up leaves it there.
  const fs::path statusFile = fs::path(getAllUsersDirectory()) / "InstallationStatus" / "installationStatus.json";
  fs::create_directories(statusFile.parent_path());
  std::ofstream(statusFile) << R"({"installationTime":1,"installationId":"AAAA"})";
  // The last text has the 44 characters of a real key, but "!" is not a base64 character, so a
  // check of the length alone would let it through.
  for (const std::string& text : {std::string(), std::string("not a key"), std::string(44, '!')}) {
    SCOPED_TRACE("key text '" + text + "'");
    model.reset();
    BoxStore::instance().closeAll();
    // The installer of the round before would otherwise still be there, and no fresh download
    // would be tested.
    fs::remove_all(getAutoUpdateDirectory());
    loop.setNow(At(21));
    console.str("");
    keyText = text;
    ASSERT_NO_THROW(Create());
    // A text that is there but does not decode is reported; an absent key is not reported as a
    // decoding failure.
    EXPECT_EQ(Logged("the storage key does not decode"), !text.empty());
    model->loadInstallerState();
    loop.runUntilIdle();
    EXPECT_TRUE(Logged("InstallationStatus: Failed to get storage key.")) << console.str();
    EXPECT_TRUE(fs::exists(statusFile));
    model->onActivated();
    Deliver(Offer("21:00", "23:00"));
    ASSERT_TRUE(Settle([&] { return model->state() != S::kDownloading; })) << console.str();
    EXPECT_EQ(model->state(), S::kReadyToInstall);
    // The path is known although nothing can be stored, so within one run the model works from
    // memory.
    EXPECT_EQ(model->installerState().installerPath(), Target());
    model->onUpdateNowClick();
    EXPECT_EQ(model->state(), S::kInstalling);
    EXPECT_EQ(Sent().back()["msgType"], 7);
    EXPECT_TRUE(fs::is_empty(getStorageDirectory())) << "no box without a key";
  }
}

TEST_F(AutoUpdateModelTest, SheetOpensOncePerStateAndScreenUnlockResendsTheToast) {
  ReachReadyToInstall();
  // Asking has an effect: the first call answers true and marks this state as shown, so the second
  // answers false.
  EXPECT_TRUE(model->shouldShowBottomSheet());
  EXPECT_FALSE(model->shouldShowBottomSheet());
  // Skips the messages of the download, so that the one counted below comes from the unlock.
  Sent();
  auto unlock = Offer();
  // With this flag the offer is no new offer. The model sends its present state again, one 401
  // with state 4, and neither downloads nor changes state.
  unlock.isScreenUnlockEvent = true;
  Deliver(unlock);
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["body"]["state"], 4);
  EXPECT_EQ(model->state(), S::kReadyToInstall);
}

// Needs no model and no fixture, since the log text is made from the offer alone.
TEST(AutoUpdateModelLogTest, OffersAreLoggedWithoutTheirQuery) {
  AutoUpdateEventData o;
  o.downloadUrl = kAddress;
  EXPECT_EQ(offerLogText(o).find("SECRET123"), std::string::npos);
  // The file name must stay readable in the log; just what follows the "?" is replaced.
  EXPECT_NE(offerLogText(o).find("VaderSetup-2.0.0.bin?***"), std::string::npos);
}

}  // namespace
}  // namespace vader::ui
