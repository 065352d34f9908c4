#include "apps/main_host/host_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>
#include <QSessionManager>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "apps/main_host/command_line.h"
#include "apps/main_host/placement.h"
#include "apps/main_host/topmost_keeper.h"
#include "apps/main_host/x11_windows.h"
#include "apps/ui_engine/plugins.h"
#include "ipc/ipc_pipe.h"
#include "platform/color_scheme.h"
#include "platform/graceful_shutdown.h"
#include "platform/locations.h"
#include "platform/parent_watcher.h"

namespace vader::host {

namespace {
constexpr int kMainWidth = 375;
constexpr int kMainHeight = 500;

QRect InitialGeometry(HostKind kind) {
  const QScreen* primary = QGuiApplication::primaryScreen();
  const QSize work = primary ? primary->availableGeometry().size() : QSize(1920, 1040);
  switch (kind) {
    case HostKind::kMainApp: return QRect(0, 0, kMainWidth, kMainHeight);
    case HostKind::kWidget: return WidgetPlacement();
    case HostKind::kToast: return ToastPlacement(work);
    case HostKind::kPersonalisation: return PersonalisationPlacement(work);
  }
  return {};
}
}  // namespace

HostConfig MainAppConfig(const std::string& programFolder) {
  HostConfig config;
  config.kind = HostKind::kMainApp;
  config.role = kIpcServerMainApp;
  config.title = kMainWindowTitle;
  config.dataFolder = programFolder + "/data";
  config.iconFolder = IconFolder(programFolder, kAssetFolder);
  return config;
}

HostConfig CompanionConfig(HostKind kind, const std::string& programFolder) {
  HostConfig config;
  config.kind = kind;
  config.dataFolder = programFolder + "/data";
  config.iconFolder = IconFolder(programFolder, kAssetFolder);
  switch (kind) {
    case HostKind::kWidget: config.role = kIpcServerWidget; config.title = "Vader Widget"; break;
    case HostKind::kToast: config.role = kIpcServerToastWindow; config.title = "Vader Auto Update"; break;
    case HostKind::kPersonalisation:
      config.role = kIpcServerPersonalisation;
      config.title = "Vader Personalisation Addon";
      break;
    case HostKind::kMainApp: return MainAppConfig(programFolder);
  }
  return config;
}

HostWindow::HostWindow(HostConfig config) : config_(std::move(config)) {
  setWindowTitle(QString::fromStdString(config_.title));
  setObjectName("VaderWindowClass");
  const QRect geometry = InitialGeometry(config_.kind);
  resize(geometry.size());
  move(geometry.topLeft());
  if (config_.kind == HostKind::kWidget) setWindowFlag(Qt::WindowStaysOnTopHint, true);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
}

HostWindow::~HostWindow() {
  if (themeReader_) themeReader_->wait();  // bounded by the read's own timeout
  sessionWatcher_.reset();  // no report runs after this
  if (auto* e = engine()) e->ShutDownUi();  // as in OnDestroy, while the bridges still work
  channel_.reset();
  pipe_.reset();
  viewController_.reset();
}

bool HostWindow::Create() {
  ui_engine::EngineProject project = ui_engine::EngineProject::FromDataFolder(config_.dataFolder, kAssetFolder);
  project.entrypointArguments = config_.entrypointArguments;
  viewController_ = std::make_unique<ui_engine::ViewController>(width(), height(), std::move(project));
  ui_engine::Engine* engine = viewController_->engine();
  if (!engine || !viewController_->view()) {
    viewController_.reset();
    return false;
  }
  engine->GetRegistrarForPlugin(ui_engine::kScreenInfoPlugin, this, new ui_engine::ScreenInfoPlugin());
  if (config_.kind == HostKind::kMainApp) {
    engine->GetRegistrarForPlugin(ui_engine::kUrlLauncherPlugin, this, new ui_engine::UrlLauncherPlugin());
  }
  engine->GetRegistrarForPlugin(ui_engine::kWindowManagerPlugin, this, new ui_engine::WindowManagerPlugin(this));
  layout()->addWidget(engine->rootView());
  if (config_.kind == HostKind::kMainApp) {
    channel_ = std::make_unique<Channel>(engine, this, config_.sdkFactory, config_.foreground, config_.iconFolder);
  }
  pipe_ = std::make_unique<IpcPipeMethodChannel>(config_.role, engine);
  if (config_.kind == HostKind::kWidget || config_.kind == HostKind::kPersonalisation) {
    QPointer<HostWindow> self(this);
    pipe_->SetOnParentExit([self] {
      // Queued on the window: dropped when it is already gone.
      if (self) QMetaObject::invokeMethod(self, "RequestClose", Qt::QueuedConnection);
    });
  }
  if (config_.kind == HostKind::kWidget) new TopmostKeeper(this);
  if (config_.kind == HostKind::kWidget || config_.kind == HostKind::kPersonalisation) {
    // A new screen or scale, the screen it started on included: back inside the work area,
    // once the new scale has been applied to the window (queued after the change).
    create();
    if (QWindow* handle = windowHandle()) {
      const auto followScale = [this](QScreen* s) {
        if (s) {
          connect(s, &QScreen::logicalDotsPerInchChanged, this, &HostWindow::Place,
                  static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::UniqueConnection));
        }
      };
      followScale(handle->screen());
      connect(handle, &QWindow::screenChanged, this, [this, followScale](QScreen* s) {
        followScale(s);
        Place();
      });
    }
  }
  engine->SetNextFrameCallback([this] {
    Place();
    show();
    if (auto* e = this->engine()) e->ForceRedraw();
  });
  if (config_.kind == HostKind::kMainApp) WatchSession();
  ApplyTheme();
  return true;
}

void HostWindow::ApplyTheme() {
  if (QGuiApplication::platformName() != "xcb") return;
  // The portal may be slow to answer on a busy desktop: read it on a thread of its own and set
  // the hint when the answer comes (window managers follow the property when it changes).
  const auto window = static_cast<uint32_t>(winId());
  // One read at a time; a theme change during a read is answered by that read's result.
  if (themeReader_ && themeReader_->isRunning()) return;
  themeReader_.reset(QThread::create([this, window, guard = QPointer<HostWindow>(this)] {
    const bool dark = platform::ReadColorScheme(std::chrono::seconds(3)) == platform::ColorScheme::kDark;
    QMetaObject::invokeMethod(this, [guard, window, dark] {
      if (!guard) return;
      if (auto x11 = X11Windows::Open()) x11->SetThemeVariant(window, dark ? "dark" : "");
      std::fprintf(stderr, "Desktop colour scheme: %s\n", dark ? "dark" : "not dark");
    }, Qt::QueuedConnection);
  }));
  themeReader_->start();
}

void HostWindow::WatchSession() {
  std::string error;
  // The report comes on the watcher's thread; the redraw is queued on the window, and the
  // watcher is stopped before the window goes.
  sessionWatcher_ = platform::SessionLockWatcher::Start(
      [this](bool locked) {
        if (locked) return;
        QMetaObject::invokeMethod(this, [this] {
          if (auto* e = engine()) e->ForceRedraw();
        }, Qt::QueuedConnection);
      },
      error);
  if (!sessionWatcher_) std::fprintf(stderr, "No session notifications: %s\n", error.c_str());
}

QRect HostWindow::WorkArea() const {
  const QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
  return s ? s->availableGeometry() : QRect(0, 0, 1920, 1040);
}

void HostWindow::Place() {
  const QRect work = WorkArea();
  switch (config_.kind) {
    case HostKind::kMainApp:
      move(WorkAreaCorner(work, frameGeometry().size()));
      break;
    case HostKind::kWidget:
    case HostKind::kPersonalisation: {
      // After a change of scale the native window keeps its pixels while the widget keeps
      // its size in logical pixels: size the window to that at the new scale (what the
      // desktop suggests elsewhere), then clamp its real rectangle.
      QWindow* handle = windowHandle();
      if (handle && handle->size() != size()) {
        handle->resize(size());
        update();  // drawn again at the new scale
      }
      const QRect frame = handle ? handle->frameGeometry() : frameGeometry();
      const QPoint clamped = ClampToWorkArea(work, frame);
      if (clamped == frame.topLeft()) break;
      if (handle) {
        handle->setFramePosition(clamped);
      } else {
        move(clamped);
      }
      break;
    }
    case HostKind::kToast: break;
  }
}

void HostWindow::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  // The main window stays inside the work area; the move is made even without a change.
  if (config_.kind == HostKind::kMainApp && isVisible()) move(ClampToWorkArea(WorkArea(), frameGeometry()));
}

bool HostWindow::event(QEvent* e) {
  if (auto* eng = engine(); eng && e->type() != QEvent::Close && eng->HandleTopLevelEvent(e)) return true;
  switch (e->type()) {
    case QEvent::WindowActivate:
      if (auto* eng = engine()) eng->rootView()->setFocus();
      break;
    case QEvent::ThemeChange:
      if (!destroyed_) ApplyTheme();
      break;
    default: break;
  }
  return QWidget::event(e);
}

void HostWindow::closeEvent(QCloseEvent* e) {
  if (auto* eng = engine(); eng && !closing_ && eng->HandleTopLevelEvent(e)) {
    e->ignore();
    return;
  }
  // The window goes before the teardown: releasing the SDK may wait for its threads, and what
  // the UI code still does on its way out must not bring the window back.
  closing_ = true;
  hide();
  OnDestroy();
  e->accept();
  QCoreApplication::quit();
}

void HostWindow::setVisible(bool visible) {
  if (visible && closing_) return;
  QWidget::setVisible(visible);
}

void HostWindow::RequestClose() {
  if (closing_) return;
  closing_ = true;
  close();
}

void HostWindow::OnDestroy() {
  if (destroyed_) return;
  destroyed_ = true;
  // The UI code ends first, while the bridges still carry what it sends on its way out (the
  // main UI tells the widget to close); then the SDK's events and the pipe's reads stop
  // reaching the engine before it goes.
  if (auto* e = engine()) e->ShutDownUi();
  if (channel_) channel_->DetachEngine();
  if (pipe_) pipe_->DetachEngine();
  viewController_.reset();
  if (config_.kind != HostKind::kMainApp) return;
  if (pipe_) pipe_->SendCloseToast();
  if (channel_) channel_->ReleaseSdk();
  sessionWatcher_.reset();
}

namespace {

class X11Locator : public WindowLocator {
 public:
  bool FocusWindow(const std::string& title, bool restore) override {
    auto x11 = X11Windows::Open();
    if (!x11) return false;
    // The running instance has just read our command line and may be re-creating its window
    // (a changed stay-on-top flag does that): for a moment there is none to find.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::optional<uint32_t> window;
    while (!(window = x11->FindByTitle(title)) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!window) return false;
    x11->Activate(*window, restore);
    return true;
  }
};

class X11Foreground : public ForegroundSource {
 public:
  std::optional<ForegroundWindow> Foreground() override {
    auto x11 = X11Windows::Open();
    if (!x11) return std::nullopt;
    auto active = x11->ActiveWindow();
    if (!active) return std::nullopt;
    return ForegroundWindow{active->className, active->title, active->viewable};
  }
};

// The program's own folder, not VADER_INSTALL_DIR: a companion lives in a folder of its own
// below the installation, with its own UI data.
std::string ProgramFolder(const char* argv0) {
  std::filesystem::path exe = platform::ExecutablePath();
  if (exe.empty()) {
    std::error_code ec;
    exe = std::filesystem::absolute(argv0 ? argv0 : ".", ec);
  }
  return exe.parent_path().string();
}

}  // namespace

std::unique_ptr<WindowLocator> MakeWindowLocator() { return std::make_unique<X11Locator>(); }
std::shared_ptr<ForegroundSource> MakeForegroundSource() { return std::make_shared<X11Foreground>(); }

void ShowInformation(const std::string& title, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
  std::fflush(stderr);
  // Nobody could answer a dialog on the offscreen platform.
  if (QGuiApplication::platformName() == "offscreen" || QGuiApplication::platformName() == "minimal") return;
  QMessageBox::information(nullptr, QString::fromStdString(title), QString::fromStdString(text));
}

int RunHost(HostKind kind, int argc, char** argv, SdkFactory sdkFactory) {
  // Before any thread: the parent the companions watch.
  platform::RecordParentProcess();
  // Qt removes its own options from argv; the UI code and the forwarded line get them all.
  const std::vector<std::string> args = CopyArgv(argc, argv);
  const std::string rawCommandLine = RawCommandLine(args);
  const std::string folder = ProgramFolder(argc > 0 ? argv[0] : nullptr);
  HostConfig config = kind == HostKind::kMainApp ? MainAppConfig(folder) : CompanionConfig(kind, folder);
  const int role = config.role;
  config.entrypointArguments.assign(args.begin() + (args.empty() ? 0 : 1), args.end());

  QCoreApplication::setApplicationName(kWindowClassName);  // the X11 WM_CLASS class
  QApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);

  // Personalisation makes no check: a second one opens its own window.
  if (kind != HostKind::kPersonalisation && IpcPipe::CheckSingleInstance(config.role, rawCommandLine)) {
    auto locator = MakeWindowLocator();
    const bool found = locator->FocusWindow(config.title, kind == HostKind::kMainApp);
    if (kind != HostKind::kMainApp) return 0;
    if (found) return 1;
    if (rawCommandLine.find("--installer") != std::string::npos) return 1;
    ShowInformation("Information", "An instance of Vader is already running, please close other instances");
    return 1;
  }

  if (kind == HostKind::kMainApp) {
    config.sdkFactory = std::move(sdkFactory);
    config.foreground = MakeForegroundSource();
  }
  auto window = std::make_unique<HostWindow>(std::move(config));
  if (!window->Create()) {
    std::fprintf(stderr, "The UI code could not be started\n");
    return 1;
  }
  platform::GracefulShutdownWatcher shutdown;
  if (kind == HostKind::kMainApp) {
    // The session manager's save request comes while the logout can still be cancelled:
    // nothing is torn down then. A session that really ends sends SIGTERM or SIGHUP (the
    // watcher's close below) or ends the event loop; the companions end with their parent.
    QObject::connect(&app, &QCoreApplication::aboutToQuit, window.get(), [w = window.get()] { w->OnDestroy(); });
    QPointer<HostWindow> target(window.get());
    shutdown.Start([target] {
      QMetaObject::invokeMethod(qApp, [target] { if (target) target->RequestClose(); }, Qt::QueuedConnection);
    });
  }
  const int rc = app.exec();
  shutdown.Stop();
  window.reset();
  if (kind != HostKind::kPersonalisation) IpcPipe::ReleaseInstanceMutex(role);
  return rc;
}

}  // namespace vader::host
