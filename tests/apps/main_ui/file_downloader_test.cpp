// The installer download against a real loopback server with ranges, cuts, stalls and
// changed files, on virtual time for its timers and rate limit.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <QCoreApplication>

#include "apps/main_ui/utils/file_downloader.h"
#include "apps/main_ui/utils/logger.h"
#include "tests/support/qt_pump.h"
#include "tests/support/range_file_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/virtual_scheduler.h"

namespace vader::ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::PumpFor;
using test::PumpUntil;
using test::RangeAnswer;
using test::RangeFileServer;
using test::VirtualScheduler;

// Byte i is (i * 131 + i / 7 + salt) modulo 256, so the content is the same on each run. With salt
// 0, bytes 0, 1, 2 and 7 are 0, 131, 6 and 150. The i / 7 term keeps the pattern from repeating
// every 256 bytes: byte 256 is 36, not 0. A block that is lost, doubled or written at the wrong
// offset therefore shows up in a comparison.
std::string Pattern(size_t size, char salt = 0) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 7 + salt) & 0xff);
  return s;
}

// Binary mode keeps the bytes unchanged on each platform. A file that can't be opened reads as an
// empty string, so a test that needs the file to exist has to check the size or the path as well.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Compares without printing the bytes.
::testing::AssertionResult SameBytes(const std::string& actual, const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  // When one string is a prefix of the other, the scan stops at the shorter length: 50000 correct
  // bytes out of 200000 report a first difference at 50000.
  size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  return ::testing::AssertionFailure() << actual.size() << " bytes, expected " << expected.size()
                                       << "; first difference at " << at;
}

// Replaces any earlier content. The stream is closed on return, so the bytes are on disk before
// the next step of a test looks at them.
void WriteFile(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

// These helpers each set one field of an answer and leave the others at their defaults. A scripted
// answer serves one request, in order, and requests after the end of the script are served
// normally, which is how a test breaks the first attempt and lets the next succeed.
RangeAnswer Cut(int64_t n) { RangeAnswer a; a.cutAfter = n; return a; }
RangeAnswer Stall(int64_t n) { RangeAnswer a; a.stallAfter = n; return a; }
RangeAnswer Status(int s) { RangeAnswer a; a.status = s; return a; }
RangeAnswer IgnoreRange() { RangeAnswer a; a.ignoreRange = true; return a; }
RangeAnswer Silent() { RangeAnswer a; a.silent = true; return a; }

// QCoreApplication keeps references to argc and argv, so they must outlive it. They live at
// namespace scope and are writable because Qt may edit them.
int argc_ = 1;
char arg0_[] = "main_ui_test";
char* argv_[] = {arg0_, nullptr};

// Member order matters here: the application exists before the downloader uses Qt and is destroyed
// after it, and the loop likewise outlives the downloader that works on it. The folder is shared
// between the target file, its ".part" and the leftovers that a test plants.
class FileDownloaderTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    resetLogger();
    // Log lines go to the console stream with no third setting, so Logged() can search them.
    setupLogger({&loop, &console, std::nullopt});
    folder = tmp() / "auto_update";
    fs::create_directories(folder);
    target = folder / "installer.bin";
  }
  // The logger was given pointers to the loop and the console, which die with the fixture, so it
  // must be reset before they do.
  void TearDown() override { resetLogger(); }

  // Starts a download; the outcome lands in completed / errors.
  void Start(const std::string& address, const std::string& proxy = {}, int64_t maxRate = 0) {
    // The callbacks append instead of setting a flag, so an outcome reported twice is seen as two
    // entries.
    downloader.download(
        address, proxy, target.string(),
        [this](const std::string& p) { completed.push_back(p); },
        [this](const std::string& e) { errors.push_back(e); }, maxRate);
  }
  // True for any outcome still in the lists. A test that starts a second download has to clear the
  // earlier outcome first, or its wait would end at once.
  bool Ended() const { return !completed.empty() || !errors.empty(); }
  // Searches everything logged since the console was last emptied, so a line from an earlier
  // download in the same test matches too.
  bool Logged(const std::string& text) const {
    return console.str().find("FileDownloader: " + text) != std::string::npos;
  }

  QCoreApplication app{argc_, argv_};
  VirtualScheduler loop;
  std::ostringstream console;
  fs::path folder, target;
  FileDownloader downloader{loop};
  std::vector<std::string> completed, errors;
};

// With no ".part" of its own, the download must ask for the whole file. The leftovers cover three
// kinds: another file's part, a finished installer and an empty directory.
TEST_F(FileDownloaderTest, FreshDownloadLogsProgressAndClearsOtherFilesOfTheFolder) {
  const std::string content = Pattern(3000000);  // chunks well under 5 % of it
  RangeFileServer server(content);
  WriteFile(folder / "old-installer.bin.part", "stale");
  WriteFile(folder / "old-installer.bin", "previous installer");
  fs::create_directories(folder / "empty");

  Start(server.url("/files/installer.bin"));
  EXPECT_TRUE(completed.empty());  // never inside the call
  ASSERT_TRUE(PumpUntil(loop, [&] { return Ended(); }));
  ASSERT_EQ(completed, std::vector<std::string>{target.string()}) << console.str();
  EXPECT_TRUE(errors.empty());
  EXPECT_TRUE(SameBytes(ReadFile(target), content));
  EXPECT_FALSE(fs::exists(folder / "installer.bin.part"));
  EXPECT_FALSE(fs::exists(folder / "old-installer.bin.part"));
  EXPECT_FALSE(fs::exists(folder / "old-installer.bin"));
  EXPECT_FALSE(fs::exists(folder / "empty"));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].range, "");
  EXPECT_TRUE(Logged("startDownload fileName:'" + target.string() + "' exist:false maxRate: 0 KBs"));
  // One line is expected for each of the 20 steps. A step is 150000 bytes here, and a chunk larger
  // than that could jump over one. The newline makes sure that nothing follows the percent sign.
  for (int p = 5; p <= 100; p += 5) EXPECT_TRUE(Logged("Download progress: " + std::to_string(p) + "%\n")) << p;
  EXPECT_TRUE(Logged("Download complete"));
  EXPECT_FALSE(downloader.isDownloading());
}

TEST_F(FileDownloaderTest, ACutTransferResumesWithARangeAndAppends) {
  const std::string content = Pattern(300000);
  RangeFileServer server(content);
  // Only the first request is cut, so the second download gets a normal answer to its range.
  server.script({Cut(100000)});
  Start(server.url("/installer.bin"));
  ASSERT_TRUE(PumpUntil(loop, [&] { return Ended(); }));
  ASSERT_EQ(errors.size(), 1u) << console.str();
  EXPECT_TRUE(completed.empty());
  // What was received before the cut (Qt may drop what it had not yet buffered) is a prefix.
  const std::string part = ReadFile(folder / "installer.bin.part");
  // An empty part would leave nothing to resume from, and the range check further down would have
  // no meaning.
  ASSERT_GT(part.size(), 0u);
  ASSERT_LE(part.size(), 100000u);
  EXPECT_TRUE(SameBytes(part, content.substr(0, part.size())));
  EXPECT_TRUE(Logged("Error during download: "));

  // Without this, Ended() would still be true from the first attempt.
  errors.clear();
  Start(server.url("/installer.bin"));
  ASSERT_TRUE(PumpUntil(loop, [&] { return Ended(); }));
  ASSERT_EQ(completed.size(), 1u) << console.str();
  EXPECT_TRUE(SameBytes(ReadFile(target), content));
  // The resume is the one request with a range. The plain requests are not counted: under
  // load a retry of the cut request (Qt resends a GET whose connection broke before the
  // answer's head was read) can reach the server late, after the first attempt has ended.
  std::vector<std::string> ranges;
  for (const auto& r : server.requests()) {
    if (!r.range.empty()) ranges.push_back(r.range);
  }
  // The range is open-ended and starts at the first missing byte: a part of 65536 bytes holds
  // bytes 0 to 65535 and asks for "bytes=65536-".
  EXPECT_EQ(ranges, std::vector<std::string>{"bytes=" + std::to_string(part.size()) + "-"});
  EXPECT_TRUE(Logged("Resuming from byte " + std::to_string(part.size())));
}

// What a download has already queued for the loop (an existing file's completion, an early
// error) does not reach its callbacks once it is cancelled or replaced by another download.
TEST_F(FileDownloaderTest, QueuedCallbacksAreWithdrawnByACancelOrANewDownload) {
  // An existing target needs no transfer, so its completion is already waiting in the loop when
  // cancel() is called.
  WriteFile(target, "already here");
  Start("http://127.0.0.1:9/installer.bin");  // completes on a later turn
  downloader.cancel([](const std::string&) {});
  Start("not an address");  // fails on a later turn
  downloader.cancel([](const std::string&) {});
  loop.runUntilIdle();
  EXPECT_TRUE(completed.empty());
  EXPECT_TRUE(errors.empty());

  // With the target gone, the bad address has to end in an error. The file is then put back before
  // the second Start, which completes from disk, so exactly one outcome, the newer one, may
  // arrive.
  fs::remove(target);
  Start("not an address");
  WriteFile(target, "already here");
  Start("http://127.0.0.1:9/installer.bin");
  loop.runUntilIdle();
  EXPECT_TRUE(errors.empty()) << "the replaced download's error";
  EXPECT_EQ(completed, std::vector<std::string>{target.string()});
}

// A ".part" of 1000 bytes met by each kind of answer.
TEST_F(FileDownloaderTest, AnswersToARangeRequest) {
  struct Case {
    const char* name;
    std::string serverContent;
    std::string part;
    std::vector<RangeAnswer> script;
    std::optional<std::string> error;  // none: completes with serverContent
    std::vector<std::string> ranges;   // Range of each request
    const char* logged;
  };
  const std::string content = Pattern(5000);
  // A part of 1000 bytes covers bytes 0 to 999, so each case first asks for "bytes=1000-". For the
  // ignored range the part is filled with 'x', so any old byte left in the result would show. A
  // file of exactly 1000 bytes has nothing at offset 1000, and the 416 then means the part is
  // complete. Against 600 bytes the part is too long, so a second request without a range fetches
  // everything.
  const std::vector<Case> cases = {
      {"206 appends", content, content.substr(0, 1000), {}, std::nullopt, {"bytes=1000-"}, "Resuming from byte 1000"},
      {"200 restarts from zero", content, std::string(1000, 'x'), {IgnoreRange()},
       std::nullopt, {"bytes=1000-"}, "Server ignored Range header. Restarting download"},
      {"404 fails", content, content.substr(0, 1000), {Status(404)},
       "Failed to download file: 404", {"bytes=1000-"}, "Resuming from byte 1000"},
      {"416 with a complete part completes", content.substr(0, 1000), content.substr(0, 1000), {},
       std::nullopt, {"bytes=1000-"}, "Range not satisfiable: the part file is complete"},
      {"416 against a shorter file restarts from zero", content.substr(0, 600), content.substr(0, 1000), {},
       std::nullopt, {"bytes=1000-", ""}, "Range not satisfiable (total 600). Restarting download"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The target from the previous case would otherwise complete this one without a request.
    fs::remove(target);
    completed.clear();
    errors.clear();
    // Several cases expect the same "Resuming from byte 1000", so an old line must not satisfy a
    // later case.
    console.str("");
    WriteFile(folder / "installer.bin.part", c.part);
    // A new server for each case starts with an empty request list, which the comparison of ranges
    // relies on.
    RangeFileServer server(c.serverContent);
    server.script(c.script);
    Start(server.url("/installer.bin"));
    ASSERT_TRUE(PumpUntil(loop, [&] { return Ended(); }));
    std::vector<std::string> ranges;
    for (const auto& r : server.requests()) ranges.push_back(r.range);
    EXPECT_EQ(ranges, c.ranges);
    EXPECT_TRUE(Logged(c.logged)) << console.str();
    if (c.error) {
      EXPECT_EQ(errors, std::vector<std::string>{*c.error});
      EXPECT_TRUE(completed.empty());
      EXPECT_TRUE(SameBytes(ReadFile(folder / "installer.bin.part"), c.part));  // kept for later
    } else {
      // The streamed front() is evaluated only when the check fails, and then the list isn't
      // empty.
      EXPECT_TRUE(errors.empty()) << errors.front();
      ASSERT_EQ(completed.size(), 1u);
      EXPECT_TRUE(SameBytes(ReadFile(target), c.serverContent));
      EXPECT_FALSE(fs::exists(folder / "installer.bin.part"));
    }
  }
}

// One turn of the loop is enough, since no transfer takes place. The unrelated ".part" has to
// stay: the folder is cleaned only when a download really starts.
TEST_F(FileDownloaderTest, AnExistingTargetCompletesOnALaterTurnWithoutNetworkOrCleanup) {
  RangeFileServer server("x");
  WriteFile(target, "installer");
  WriteFile(folder / "other.bin.part", "keep");
  Start(server.url("/installer.bin"));
  EXPECT_TRUE(completed.empty());
  loop.runOneTurn();
  EXPECT_EQ(completed, std::vector<std::string>{target.string()});
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(fs::exists(folder / "other.bin.part"));
  EXPECT_TRUE(Logged("startDownload fileName:'" + target.string() + "' exist:true maxRate: 0 KBs"));
}

TEST_F(FileDownloaderTest, ASilentConnectionEndsAfter120SecondsWithAnErrorAndKeepsThePart) {
  const std::string content = Pattern(200000);
  RangeFileServer server(content);
  server.script({Stall(50000)});
  Start(server.url("/installer.bin"));
  // Waits until all 50000 bytes have been counted, so no data arrives later to restart the silence
  // that the next steps measure.
  ASSERT_TRUE(PumpUntil(loop, [&] { return downloader.downloadedBytes() == 50000; }));
  // At 119 seconds the transfer must still be alive, and pumping gives a wrong early end the
  // chance to show. One more second reaches the limit of 120, printed as 0:02:00.
  loop.advance(119s);
  PumpFor(loop, 100ms);
  EXPECT_FALSE(Ended());
  loop.advance(1s);
  ASSERT_TRUE(PumpUntil(loop, [&] { return Ended(); }));
  EXPECT_EQ(errors, std::vector<std::string>{"Timeout: No data received in 0:02:00.000000"});
  EXPECT_TRUE(Logged("Timeout: No data received in 0:02:00.000000"));
  EXPECT_TRUE(SameBytes(ReadFile(folder / "installer.bin.part"), content.substr(0, 50000)));
  EXPECT_FALSE(downloader.isDownloading());
  server.releaseStalls();

  errors.clear();
  Start(server.url("/installer.bin"));
  ASSERT_TRUE(PumpUntil(loop, [&] { return Ended(); }));
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_TRUE(SameBytes(ReadFile(target), content));
  // The part kept after the timeout is used again: bytes 0 to 49999 are on disk, so the last
  // request starts at 50000.
  EXPECT_EQ(server.requests().back().range, "bytes=50000-");
}

TEST_F(FileDownloaderTest, NoResponseHeadFor120SecondsFails) {
  RangeFileServer server("abc");
  server.script({Silent()});
  Start(server.url("/installer.bin"));
  // The clock moves only after the request has reached the server, so what runs out is the wait
  // for the answer's head. That has its own message, unlike silence in the middle of the data.
  ASSERT_TRUE(PumpUntil(loop, [&] { return server.requests().size() == 1; }));
  loop.advance(120s);
  ASSERT_TRUE(PumpUntil(loop, [&] { return Ended(); }));
  EXPECT_EQ(errors, std::vector<std::string>{"Timeout: No response in 0:02:00.000000"});
  server.releaseStalls();
}

TEST_F(FileDownloaderTest, ACancelledTransferCallsNothingAndKeepsItsPart) {
  const std::string content = Pattern(100000);
  RangeFileServer server(content);
  server.script({Stall(30000)});
  Start(server.url("/installer.bin"));
  ASSERT_TRUE(PumpUntil(loop, [&] { return downloader.downloadedBytes() == 30000; }));
  // The callback given to cancel() writes to the same list, so the later Ended() check also shows
  // that a normal cancel reports no error.
  downloader.cancel([this](const std::string& e) { errors.push_back(e); });
  EXPECT_FALSE(downloader.isDownloading());
  // Far beyond the 120 second limit: a timeout still armed after the cancel would add an error
  // here.
  loop.advance(300s);
  PumpFor(loop, 100ms);
  EXPECT_FALSE(Ended());
  EXPECT_TRUE(SameBytes(ReadFile(folder / "installer.bin.part"), content.substr(0, 30000)));
  EXPECT_TRUE(Logged("cancel"));
  server.releaseStalls();
}

TEST_F(FileDownloaderTest, ARateLimitHoldsTheAverageOnVirtualTime) {
  const std::string content = Pattern(307200);  // 3 s at 100 KiB/s
  RangeFileServer server(content);
  // The elapsed time is taken from the virtual clock, so the speed of the real connection doesn't
  // enter into it.
  const QDateTime begin = loop.nowUtc();
  Start(server.url("/installer.bin"), {}, 100);
  ASSERT_TRUE(PumpUntil(loop, [&] {
    // The clock is stepped by 10 ms only while the downloader is paused, so the pauses have to add
    // up to the 3 seconds. 307200 bytes at 100 * 1024 bytes per second take 3000 ms, and the
    // bounds leave a little room around that.
    if (downloader.isPaused()) loop.advance(10ms);
    return Ended();
  }, 60s));
  ASSERT_EQ(completed.size(), 1u) << console.str();
  EXPECT_TRUE(SameBytes(ReadFile(target), content));
  const qint64 elapsed = begin.msecsTo(loop.nowUtc());
  EXPECT_GE(elapsed, 2990);
  EXPECT_LE(elapsed, 3020);
}

// A rate too large for its bytes per second to fit in 64 bits is no limit at all (it must
// not wrap into a pause, a negative one, or a division by zero).
TEST_F(FileDownloaderTest, AHugeRateDoesNotPause) {
  const std::string content = Pattern(300000);
  RangeFileServer server(content);
  // Multiplied by 1024 in 64 bits, 2^53 becomes 2^63 and wraps to a negative number, 2^54 and 2^62
  // wrap to zero, and the largest value wraps to -1024. Together they cover a negative and a zero
  // rate.
  for (const int64_t rate : {int64_t{1} << 53, int64_t{1} << 54, int64_t{1} << 62, std::numeric_limits<int64_t>::max()}) {
    SCOPED_TRACE(rate);
    // A target left by the previous rate would complete the download from disk, with no transfer
    // that could pause.
    fs::remove(target);
    completed.clear();
    errors.clear();
    bool paused = false;
    Start(server.url("/installer.bin"), {}, rate);
    ASSERT_TRUE(PumpUntil(loop, [&] {
      // isPaused() tells only the present state, so it is sampled on each check and remembered.
      // Asking once after the end would miss an earlier pause.
      paused = paused || downloader.isPaused();
      return Ended();
    }));
    ASSERT_EQ(completed.size(), 1u) << console.str();
    EXPECT_TRUE(SameBytes(ReadFile(target), content));
    EXPECT_FALSE(paused);
  }
}

// The test server plays the proxy. A plain HTTP request through a proxy carries the absolute
// address, query included, as its target instead of the path alone. The client connects to the
// proxy, so the host name doesn't have to resolve.
TEST_F(FileDownloaderTest, ARequestThroughTheProxyNamesTheWholeAddress) {
  const std::string content = Pattern(1000);
  RangeFileServer server(content);
  Start("http://dl.updates.test/releases/installer.bin?sig=abc", server.proxy());
  ASSERT_TRUE(PumpUntil(loop, [&] { return Ended(); }));
  ASSERT_EQ(completed.size(), 1u) << console.str();
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "http://dl.updates.test/releases/installer.bin?sig=abc");
}

TEST_F(FileDownloaderTest, BadAddressesAndRefusedConnectionsFailOnALaterTurn) {
  Start("not a url");
  EXPECT_TRUE(errors.empty());
  loop.runUntilIdle();
  EXPECT_EQ(errors, std::vector<std::string>{"Invalid download address: not a url"});
  errors.clear();
  // Starting a server and stopping it again yields a well-formed address whose port nobody listens
  // on any more.
  RangeFileServer server("x");
  const std::string address = server.url("/installer.bin");
  server.stop();
  Start(address);
  ASSERT_TRUE(PumpUntil(loop, [&] { return Ended(); }));
  // Only the number of errors is checked, because the text for a refused connection isn't fixed by
  // this test.
  EXPECT_EQ(errors.size(), 1u);
  EXPECT_TRUE(completed.empty());
}

}  // namespace
}  // namespace vader::ui
