/*
 * Runs the UI code of a shared library inside a root widget and ties its lifetime to the messenger
 * and the plug-ins. ViewController sizes the root view and calls Run in its constructor, so the
 * entry has finished before the host can register plug-ins through engine(). Messages that widgets
 * send while being deleted are delivered only if ShutDownUi comes before destruction, because the
 * destructor stops the dispatcher first.
 */
#include "apps/ui_engine/engine.h"

#include <QCoreApplication>
#include <QEvent>
#include <QLayout>
#include <QLibrary>
#include <QTimer>

#include <cstdio>

namespace vader::ui_engine {

namespace {
using EntryPoint = int (*)(EngineApi*, int, const char* const*);
}

EngineProject EngineProject::FromDataFolder(const std::string& dataFolder, const std::string& assetFolder) {
  EngineProject project;
  project.assetsPath = dataFolder + "/" + assetFolder;
  project.icuDataPath = dataFolder + "/icudtl.dat";
  project.libraryPath = dataFolder + "/app.so";
  return project;
}

Engine::Engine(EngineProject project) : project_(std::move(project)) {
  // Created before the messenger, which keeps a reference to it; the destructor resets the
  // messenger while the dispatcher still exists.
  dispatcher_ = std::make_unique<QtDispatcher>(this);
  messenger_ = std::make_unique<Messenger>(*dispatcher_);
  view_ = new QWidget();
  view_->setObjectName("vader_root_view");
  view_->setFocusPolicy(Qt::StrongFocus);
  view_->installEventFilter(this);
}

Engine::~Engine() {
  emit shuttingDown();
  dispatcher_->Stop();
  nextFrame_ = nullptr;
  // Widgets and plug-ins go before the messenger, so their destructors can still reach it.
  delete view_;
  view_ = nullptr;
  registrars_.clear();
  plugins_.clear();
  messenger_.reset();
}

bool Engine::Run() {
  QLibrary library(QString::fromStdString(project_.libraryPath));
  if (!library.load()) {
    std::fprintf(stderr, "Engine: cannot load the UI library %s: %s\n", project_.libraryPath.c_str(),
                 library.errorString().toStdString().c_str());
    return false;
  }
  auto entry = reinterpret_cast<EntryPoint>(library.resolve(kEntryPointName));
  if (!entry) {
    std::fprintf(stderr, "Engine: the UI library %s has no entry %s\n", project_.libraryPath.c_str(),
                 kEntryPointName);
    return false;
  }
  // The pointers borrow from project_, but the array lives only until Run returns, so the entry
  // must not keep argv. Two arguments give argc 2 and three elements, the last one null.
  std::vector<const char*> argv;
  for (const std::string& arg : project_.entrypointArguments) argv.push_back(arg.c_str());
  argv.push_back(nullptr);
  int rc = entry(this, static_cast<int>(project_.entrypointArguments.size()), argv.data());
  if (rc != 0) {
    std::fprintf(stderr, "Engine: the UI code's entry failed with %d\n", rc);
    return false;
  }
  return true;
}

void Engine::ShutDownUi() {
  if (!view_) return;
  // Only what was posted to this engine: the messenger's queued deliveries.
  QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
  // One at a time: deleting one child may delete a sibling.
  while (!view_->children().isEmpty()) delete view_->children().first();
  QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
}

PluginRegistrar* Engine::registrar(const std::string& pluginName) {
  auto it = registrars_.find(pluginName);
  return it == registrars_.end() ? nullptr : &it->second;
}

PluginRegistrar& Engine::GetRegistrarForPlugin(const std::string& name, QWidget* window, QObject* plugin) {
  // A repeated name overwrites the entry, while the earlier plug-in object stays owned until the
  // engine is destroyed. Map nodes do not move, so the returned reference survives later
  // registrations.
  PluginRegistrar& registrar = registrars_[name];
  registrar.messenger = messenger_.get();
  registrar.window = window;
  registrar.view = view_;
  registrar.plugin = plugin;
  if (plugin) plugins_.emplace_back(plugin);
  return registrar;
}

void Engine::SetTopLevelEventHandler(std::function<bool(QEvent*)> handler) {
  topLevelHandler_ = std::move(handler);
}

bool Engine::HandleTopLevelEvent(QEvent* event) {
  if (event->type() == QEvent::ApplicationFontChange) ReloadSystemFonts();
  return topLevelHandler_ && topLevelHandler_(event);
}

void Engine::SetNextFrameCallback(std::function<void()> fn) {
  // There is one slot: a second call replaces a callback that has not run yet.
  nextFrame_ = std::move(fn);
  if (!view_->isVisible()) {
    // A hidden widget never paints: the first frame is the first build laid out.
    view_->ensurePolished();
    if (view_->layout()) view_->layout()->activate();
    QTimer::singleShot(0, this, [this] {
      // If the view was shown and painted before this timer fired, eventFilter has already taken
      // the callback and nothing runs here.
      if (auto run = std::move(nextFrame_)) {
        nextFrame_ = nullptr;
        run();
      }
    });
  }
}

bool Engine::eventFilter(QObject* watched, QEvent* event) {
  if (watched == view_ && event->type() == QEvent::Paint && nextFrame_) {
    auto fn = std::move(nextFrame_);
    nextFrame_ = nullptr;
    // The filter sees the event before the widget paints, so the callback is put off to the event
    // loop to run after the paint.
    QTimer::singleShot(0, this, std::move(fn));
  }
  return QObject::eventFilter(watched, event);
}

void Engine::ForceRedraw() {
  if (view_) view_->update();
}

void Engine::ReloadSystemFonts() {
  if (view_) view_->update();
}

ViewController::ViewController(int width, int height, EngineProject project) {
  auto engine = std::make_unique<Engine>(std::move(project));
  engine->rootView()->resize(width, height);
  // On failure the local pointer destroys the engine together with any widgets the entry had
  // already built.
  if (engine->Run()) engine_ = std::move(engine);
}

ViewController::~ViewController() = default;

}  // namespace vader::ui_engine
