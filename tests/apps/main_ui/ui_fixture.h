#pragma once
// Fixture of the screen tests: an offscreen QApplication, the models on the virtual loop and
// the fake host, the recording window facility, a 375 x 500 route stack as the window's
// content, and helpers to find widgets by their text, click them and check screenshots.
//
//   class HomePageTest : public UiTest {};
//   TEST_F(HomePageTest, ...) {
//     ctx->pages.toggle = [](UiContext&, bool, bool) { return new QLabel("toggle"); };
//     root->push("/navigation", makeSomething(*ctx));
//     settle();
//     EXPECT_NE(findText("Home"), nullptr);
//     const QImage shot = screenshot("home");
//   }
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <QAbstractButton>
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include "apps/main_ui/app/app_models.h"
#include "apps/main_ui/app/ui_context.h"
#include "apps/main_ui/utils/box_store.h"
#include "apps/main_ui/utils/constants.h"
#include "apps/main_ui/utils/paths.h"
#include "apps/main_ui/widgets/route_stack.h"
#include "tests/apps/main_ui/model_fixture.h"
#include "tests/support/fake_window_facility.h"
#include "tests/support/qt_test_env.h"
#include "tests/support/temp_dir.h"

namespace vader::ui {

class UiTest : public test::TempDirTest, public ModelRig {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(getStorageDirectory());
    BoxStore::instance().closeAll();
    BoxStore::instance().init(getStorageDirectory());
    Constants::appVersion = "1.2.3";
    AppModelsOptions options;
    options.keyText = QByteArray(32, 'k').toBase64(QByteArray::Base64UrlEncoding).toStdString();
    options.readGroupId = [] { return std::string(); };
    models = std::make_unique<AppModels>(services(), window, options);
    root = std::make_unique<RouteStack>();
    root->setAttribute(Qt::WA_DontShowOnScreen);
    root->resize(375, 500);
    QPalette pal = root->palette();
    pal.setColor(QPalette::Window, QColor(0x0E, 0x0E, 0x0E));
    pal.setColor(QPalette::WindowText, Qt::white);
    root->setPalette(pal);
    root->setAutoFillBackground(true);
    ctx = std::make_unique<UiContext>(UiContext{*models, window, *root, loop, *log, {}});
  }
  void TearDown() override {
    ctx.reset();
    root.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    models.reset();
    BoxStore::instance().closeAll();
    Constants::reset();
  }

  // Runs the virtual loop and Qt's queued events until both are idle.
  void settle() {
    for (int i = 0; i < 5; ++i) {
      loop.runUntilIdle();
      QCoreApplication::processEvents();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    loop.runUntilIdle();
  }

  // The visible widget of type T under `in` (the whole window when null) whose text is text.
  template <typename T = QWidget> T* findText(const QString& text, QWidget* in = nullptr) {
    QWidget* scope = in ? in : root.get();
    for (QWidget* w : scope->findChildren<QWidget*>()) {
      if (!w->isVisibleTo(scope)) continue;
      QString t;
      if (auto* l = qobject_cast<QLabel*>(w)) t = l->text();
      else if (auto* b = qobject_cast<QAbstractButton*>(w)) t = b->text();
      else if (auto* e = qobject_cast<QLineEdit*>(w)) t = e->text();
      else continue;
      if (t == text)
        if (auto* typed = qobject_cast<T*>(w)) return typed;
    }
    return nullptr;
  }
  // A left click in the middle of w.
  void click(QWidget* w) {
    ASSERT_NE(w, nullptr);
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
    settle();
  }

  // The window's content as drawn now; also written as <name>.png to VADER_SCREENSHOT_DIR (or
  // the test's folder) for people to look at.
  QImage screenshot(const std::string& name, QWidget* w = nullptr) {
    QWidget* target = w ? w : root.get();
    settle();
    const QImage image = target->grab().toImage();
    const char* dir = std::getenv("VADER_SCREENSHOT_DIR");
    const std::filesystem::path folder = dir && *dir ? std::filesystem::path(dir) : tmp() / "screenshots";
    std::filesystem::create_directories(folder);
    image.save(QString::fromStdString((folder / (name + ".png")).string()));
    return image;
  }
  static QColor pixel(const QImage& image, int x, int y) { return image.pixelColor(x, y); }

  test::FakeWindowFacility window{loop};
  std::unique_ptr<AppModels> models;
  std::unique_ptr<RouteStack> root;
  std::unique_ptr<UiContext> ctx;
};

}  // namespace vader::ui
