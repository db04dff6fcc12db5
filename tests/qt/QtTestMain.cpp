/*
 * Holds the entry point and shared helpers of the Qt tests. main creates one QtBackend, stores its
 * address in g_qt and installs it with SetBackend before the tests run, so fixtures reach it
 * through Gui(). Each QtTest builds its own TApplication on that backend, gathers error box
 * messages in errors and drives the event loop with RunFor.
 */
#include <gtest/gtest.h>

#include <QTimer>
#include <cstdlib>

#include "tests/qt/QtFixture.h"

namespace qt_test {

namespace {
qt_backend::QtBackend* g_qt = nullptr;
}

qt_backend::QtBackend& Gui() { return *g_qt; }

QtTest::QtTest() {
  // The hook captures this, so the destructor has to clear it before the fixture is gone.
  Gui().ErrorBoxHook = [this](const AnsiString&, const AnsiString& message) {
    errors.push_back(message);
  };
  app = std::make_unique<TApplication>();
}

QtTest::~QtTest() {
  app.reset();  // destroys the windows
  Gui().ErrorBoxHook = nullptr;
  RunFor(0);    // posted calls of this test go now
}

// Without `until` this waits the full time and returns false. The condition is asked once more at
// the end, so it can still return true after the limit ran out.
bool QtTest::RunFor(int ms, const std::function<bool()>& until) {
  bool expired = false;
  QTimer limit;
  limit.setSingleShot(true);
  limit.setTimerType(Qt::PreciseTimer);
  QObject::connect(&limit, &QTimer::timeout, [&] { expired = true; });
  limit.start(ms);
  Gui().RunUntil([&] { return expired || (until && until()); });
  return until && until();
}

std::string TestXpm(int border) {
  std::string xpm = "/* XPM */\nstatic char *picture[] = {\n\"32 32 2 1\",\n\"  c None\",\n\". c #FF0000\",\n";
  for (int y = 0; y < 32; ++y) {
    std::string row(32, ' ');
    // A border of 4 colours rows and columns 4 to 27; 16 or more leaves nothing coloured.
    if (y >= border && y < 32 - border) {
      for (int x = border; x < 32 - border; ++x) row[static_cast<size_t>(x)] = '.';
    }
    xpm += "\"" + row + "\"" + (y < 31 ? ",\n" : "\n");
  }
  return xpm + "};\n";
}

std::vector<bool> InkColumns(const QImage& image) {
  // The top left pixel defines the background, so it must be free of ink.
  const QRgb background = image.pixel(0, 0);
  std::vector<bool> ink(static_cast<size_t>(image.width()), false);
  for (int x = 0; x < image.width(); ++x) {
    for (int y = 0; y < image.height(); ++y) {
      if (image.pixel(x, y) != background) {
        ink[static_cast<size_t>(x)] = true;
        break;
      }
    }
  }
  return ink;
}

}  // namespace qt_test

int main(int argc, char** argv) {
  // Offscreen unless told otherwise (QT_QPA_PLATFORM=xcb shows the windows).
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  // The offscreen platform has no stacking order and says so on every raise.
  static const QtMessageHandler standard = qInstallMessageHandler(nullptr);
  // A message handler is a plain function pointer, so the lambda cannot capture; `standard` is
  // static for that reason.
  qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (!text.contains(QLatin1String("does not support raise()"))) standard(type, context, text);
  });
  ::testing::InitGoogleTest(&argc, argv);
  qt_backend::QtBackend backend(argv[0]);
  qt_test::g_qt = &backend;
  SetBackend(&backend);
  const int rc = RUN_ALL_TESTS();
  SetBackend(nullptr);
  qt_test::g_qt = nullptr;
  return rc;
}
