/*
 * Builds a throwaway desktop for one test and runs the application in it. The AppEnvironment
 * constructor brings up the sound server, the display and the portal, then lays out an
 * installation tree beneath the root; the first failure is recorded in error_ and ends the set-up.
 * Environment() turns those pieces into variables, and both StartApp and RunOnDisplay pass them to
 * the processes they start. Window and process lookups then poll the X server and /proc. The
 * fixture creates the environment in SetUp and drops it in TearDown, which kills whatever still
 * runs from the installation.
 */
#include "tests/apps/e2e/app_environment.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "apps/main_host/x11_windows.h"
#include "tests/support/daemon_process.h"
#include "tests/support/demo_models.h"
#include "tests/support/wait_for.h"

namespace vader::test {
namespace fs = std::filesystem;

namespace {

// A hard link avoids copying large binaries; the copy covers a target on another file system. A
// symbolic link would not do: /proc/<pid>/exe shows the resolved path, so InstalledProcesses would
// no longer recognise the program.
void Place(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  std::error_code ec;
  fs::create_hard_link(from, to, ec);
  if (ec) fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// Replaces or adds NAME=value entries.
void SetEntries(std::vector<std::string>& env, const std::vector<std::string>& entries) {
  for (const std::string& entry : entries) {
    // The name keeps its '=', so that "DISPLAY=:5" replaces "DISPLAY=:0" but leaves "DISPLAY_X=1"
    // alone.
    const std::string name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
    env.push_back(entry);
  }
}

}  // namespace

// Reads to the end of the stream instead of asking for the size first, because files beneath /proc
// report a size of 0.
std::string ReadTextFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Takes one snapshot of all parent links, then walks it breadth-first from `pid`. The result
// starts with `pid` itself, even when no such process exists.
std::vector<int> ProcessTree(int pid) {
  std::vector<std::pair<int, int>> parents;  // (pid, ppid)
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses, so read after the
    // last ')'.
    const std::string stat = ReadTextFile(entry.path() / "stat");
    const size_t close = stat.rfind(')');
    // A process that ended since the folder was listed yields an empty text and is skipped here.
    if (close == std::string::npos) continue;
    // For "42 (a) b) S 7 1" the rest is " S 7 1": state "S", parent 7.
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    int ppid = 0;
    if (rest >> state >> ppid) parents.emplace_back(std::stoi(name), ppid);
  }
  std::vector<int> tree{pid};
  // Indexed on purpose: push_back may reallocate the vector, which would invalidate iterators.
  // Children appended here are visited in later rounds, and the find keeps a pid from being added
  // twice.
  for (size_t i = 0; i < tree.size(); ++i) {
    for (const auto& [child, parent] : parents) {
      if (parent == tree[i] && std::find(tree.begin(), tree.end(), child) == tree.end()) tree.push_back(child);
    }
  }
  return tree;
}

// After an early return the later members stay null, so Display() and Portal() may be used only
// once Error() is known to be empty.
AppEnvironment::AppEnvironment(const fs::path& root, AppUi ui) : root_(root), install_(root / "install") {
  pulse_ = std::make_unique<PulseDaemon>();
  if (!pulse_->Running()) {
    error_ = "private PulseAudio: " + pulse_->Error();
    return;
  }
  xvfb_ = std::make_unique<XvfbServer>();
  if (xvfb_->display().empty()) {
    error_ = "Xvfb did not start";
    return;
  }
  portal_ = std::make_unique<TestPortal>();
  PortalAgent agent;
  agent.workspaceKey = kWorkspace;
  agent.loginId = kUser;
  portal_->AddAgent(agent);

  const fs::path uiLib = ui == AppUi::kMain ? fs::path(VADER_MAIN_UI_LIB) : fs::path(VADER_DEMO_UI_LIB);
  Place(VADER_APP_BIN, install_ / "vader_app");
  Place(uiLib, install_ / "data" / "app.so");
  for (auto [folder, bin] : {std::pair{"Widget", VADER_WIDGET_BIN}, std::pair{"ToastWindow", VADER_TOAST_BIN},
                             std::pair{"Personalisation", VADER_PERSONALISATION_BIN}}) {
    Place(bin, install_ / folder / fs::path(bin).filename());
    // The companions have no UI code of their own yet: they show the demonstration UI.
    Place(VADER_DEMO_UI_LIB, install_ / folder / "data" / "app.so");
  }
  fs::create_directories(install_ / "data" / "ui_assets" / "assets" / "icons");
  try {
    WriteDemoModels(ModelsDir());
  } catch (const std::exception& e) {
    error_ = std::string("demonstration models: ") + e.what();
    return;
  }
  // The virtual audio device is "installed" when its folder exists.
  fs::create_directories(VadDir());
  ::chmod(VadDir().c_str(), 0700);
}

// This body runs before the members are destroyed, so the processes are killed while their
// display, portal and sound server still exist.
AppEnvironment::~AppEnvironment() {
  // Nothing of the app may outlive the test: whatever is left is killed here.
  for (int pid : InstalledProcesses()) ::kill(pid, SIGKILL);
}

fs::path AppEnvironment::ModelsDir() const { return install_ / "data" / "ui_assets" / "assets" / "models"; }

std::vector<std::string> AppEnvironment::Environment(const std::vector<std::string>& extra) const {
  // The sound server's client environment keeps the user's HOME and runtime folder out.
  std::vector<std::string> env = pulse_->ClientEnvironment();
  // WAYLAND_DISPLAY and SESSION_MANAGER are not set again below: with them, the app could reach
  // the user's own desktop session.
  std::erase_if(env, [](const std::string& e) {
    return e.rfind("DISPLAY=", 0) == 0 || e.rfind("WAYLAND_DISPLAY=", 0) == 0 ||
           e.rfind("QT_QPA_PLATFORM=", 0) == 0 || e.rfind("SESSION_MANAGER=", 0) == 0;
  });
  SetEntries(env, {"DISPLAY=" + xvfb_->display(), "QT_QPA_PLATFORM=xcb",
                   "VADER_INSTALL_DIR=" + install_.string(), "VADER_VAD_DIR=" + VadDir().string(),
                   "VADER_PORTAL_URL=" + portal_->BaseUrl(), "VADER_PORTAL_API_KEY=" + portal_->ApiKey(),
                   "VADER_FAKE_UI_LOG=" + DemoUiLog().string()});
  // Applied last, so a test can override even the entries set above.
  SetEntries(env, extra);
  return env;
}

std::optional<platform::Process> AppEnvironment::StartApp(const std::vector<std::string>& args,
                                                          const std::vector<std::string>& extraEnv) {
  std::vector<std::string> argv{(install_ / "vader_app").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::ProcessOptions options;
  options.environment = Environment(extraEnv);
  options.outputFile = AppOutputFile();
  std::string error;
  auto process = platform::Process::Start(argv, options, &error);
  // ADD_FAILURE marks the test failed but does not end it; the caller must check for the empty
  // result.
  if (!process) ADD_FAILURE() << "vader_app did not start: " << error;
  return process;
}

platform::RunResult AppEnvironment::RunOnDisplay(const std::vector<std::string>& argv,
                                                 std::chrono::milliseconds timeout) const {
  return RunClientWith(argv, Environment(), timeout);
}

uint32_t AppEnvironment::WaitForMainWindow(std::chrono::milliseconds timeout) const {
  auto windows = host::X11Windows::Open(xvfb_->display().c_str());
  if (!windows) return 0;
  uint32_t found = 0;
  WaitFor(
      [&] {
        const auto w = windows->FindByTitle(kWindowTitle);
        const auto info = w ? windows->Describe(*w) : std::nullopt;
        // A window can carry its title before it is mapped, so finding it is not enough. Each try
        // searches afresh.
        if (info && info->viewable) found = *w;
        return found != 0;
      },
      timeout);
  return found;
}

std::vector<int> AppEnvironment::InstalledProcesses() const {
  std::vector<int> found;
  // The trailing slash keeps a sibling such as "install2" from matching.
  const std::string prefix = install_.string() + "/";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const fs::path exe = fs::read_symlink(entry.path() / "exe", ec);
    // The link cannot be read for kernel threads, other users' processes or ones just ended; those
    // are passed over.
    if (!ec && exe.string().rfind(prefix, 0) == 0) found.push_back(std::stoi(name));
  }
  return found;
}

// A skip or a failed assertion returns from here, and the test body does not run. After a skip
// env_ is still null.
void AppEnvironmentTest::SetUp() {
  if (PulseDaemon::ProgramPath().empty()) GTEST_SKIP() << "pulseaudio is not installed (scripts/setup installs it)";
  if (FindOnPath("Xvfb").empty()) GTEST_SKIP() << "Xvfb is not installed (scripts/setup installs it)";
  env_ = std::make_unique<AppEnvironment>(tmp() / "e2e", ui_);
  ASSERT_EQ(env_->Error(), "");
}

void AppEnvironmentTest::TearDown() { env_.reset(); }

std::string AppEnvironmentTest::SdkLog() const {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(locations_.dataDir() / "logs", ec)) {
    if (entry.path().filename().string().rfind("VaderSDK", 0) == 0) files.push_back(entry.path());
  }
  // Directory order is unspecified; sorting joins the logs in file name order.
  std::sort(files.begin(), files.end());
  std::string all;
  for (const auto& file : files) all += ReadTextFile(file);
  return all;
}

std::string AppEnvironmentTest::Diagnostics() const {
  if (!env_) return "";
  return "--- vader_app output:\n" + ReadTextFile(env_->AppOutputFile()) + "\n--- SDK log:\n" + SdkLog();
}

}  // namespace vader::test
