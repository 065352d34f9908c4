#pragma once
// The UI engine on Qt Widgets: the view controller loads the UI code from a shared library
// through one extern "C" entry, gives it a root view, the messenger and the plug-in registrar,
// and hands the host the root view to embed in its top-level window.
//
// Entry point of a UI library (kEntryPointName):
//   extern "C" int vader_ui_main(vader::ui_engine::EngineApi* engine, int argc,
//                                const char* const* argv);
// It builds its widgets under engine->rootView(), sets its channel handlers and returns 0;
// any other value fails the load. The library is never unloaded.
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "apps/ui_engine/messenger.h"
#include "apps/ui_engine/qt_dispatcher.h"

class QEvent;

namespace vader::ui_engine {

inline constexpr const char* kEntryPointName = "vader_ui_main";

struct EngineProject {
  std::string assetsPath;   // "<folder>/<asset folder>"
  std::string icuDataPath;  // kept for the project's form; unused on this platform
  std::string libraryPath;  // the UI code, "<folder>/app.so"
  std::vector<std::string> entrypointArguments;
  // "data" folder next to the executable: assets "<data>/<assetFolder>", ICU "icudtl.dat",
  // UI library "app.so".
  static EngineProject FromDataFolder(const std::string& dataFolder, const std::string& assetFolder);
};

// What a plug-in reaches: the messenger, the top-level window and the root view, and the
// plug-in's service object (for the UI code to find with qobject_cast).
struct PluginRegistrar {
  Messenger* messenger = nullptr;
  QPointer<QWidget> window;
  QPointer<QWidget> view;
  QPointer<QObject> plugin;
};

// The engine as the UI code sees it.
class EngineApi {
 public:
  virtual ~EngineApi() = default;
  virtual Messenger& messenger() = 0;
  virtual QWidget* rootView() = 0;
  // Null for a plug-in the host did not register.
  virtual PluginRegistrar* registrar(const std::string& pluginName) = 0;
  // Top-level events are offered to this handler first; true swallows the event.
  virtual void SetTopLevelEventHandler(std::function<bool(QEvent*)> handler) = 0;
  // The argument vector the UI code was started with (without the program name).
  virtual const std::vector<std::string>& entrypointArguments() const = 0;
};

class Engine : public QObject, public EngineApi {
  Q_OBJECT
 public:
  explicit Engine(EngineProject project);
  // Stops the messenger's dispatching, deletes the root view (and the UI code's widgets under
  // it), then the messenger.
  ~Engine() override;

  Messenger& messenger() override { return *messenger_; }
  QWidget* rootView() override { return view_; }
  PluginRegistrar* registrar(const std::string& pluginName) override;
  void SetTopLevelEventHandler(std::function<bool(QEvent*)> handler) override;
  const std::vector<std::string>& entrypointArguments() const override { return project_.entrypointArguments; }

 signals:
  // First thing the destructor does, while the messenger still exists.
  void shuttingDown();

 public:

  // Loads the library and runs its entry; false (with a line on stderr) when either fails.
  bool Run();
  // Ends the UI code before the host takes its handlers away: what it asked for so far is
  // answered while it is still there, then its objects under the root view are deleted and
  // what they send on their way out (a goodbye to another program) is delivered. The root
  // view and the messenger stay; later calls do nothing more.
  void ShutDownUi();
  // The host's window offers its events here first.
  bool HandleTopLevelEvent(QEvent* event);
  // Runs fn once after the UI code's first build has been laid out (or, when the view is
  // already visible, after its next paint).
  void SetNextFrameCallback(std::function<void()> fn);
  void ForceRedraw();
  void ReloadSystemFonts();
  // Registers a plug-in; the engine owns plugin.
  PluginRegistrar& GetRegistrarForPlugin(const std::string& name, QWidget* window, QObject* plugin);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  EngineProject project_;
  std::unique_ptr<QtDispatcher> dispatcher_;
  std::unique_ptr<Messenger> messenger_;
  QWidget* view_ = nullptr;  // owned; deleted in the destructor
  std::function<bool(QEvent*)> topLevelHandler_;
  std::function<void()> nextFrame_;
  std::map<std::string, PluginRegistrar> registrars_;
  std::vector<std::unique_ptr<QObject>> plugins_;
};

// Owns the engine; engine() and view() are null when the UI code could not be started.
class ViewController {
 public:
  ViewController(int width, int height, EngineProject project);
  ~ViewController();
  Engine* engine() { return engine_.get(); }
  QWidget* view() { return engine_ ? engine_->rootView() : nullptr; }

 private:
  std::unique_ptr<Engine> engine_;
};

}  // namespace vader::ui_engine
