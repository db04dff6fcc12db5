// What the Qt backend tests share: the one backend of the process (Qt allows
// one application object), an application object per test, the error boxes
// it showed, and a way to run the real loop for a while.
#pragma once

#include <gtest/gtest.h>

#include <QImage>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Forms.h"
#include "platform/qt/QtBackend.h"

class QWidget;

namespace qt_test {

qt_backend::QtBackend& Gui();

class QtTest : public ::testing::Test {
 protected:
  QtTest();
  ~QtTest() override;

  // Runs the real message loop until `until` holds or `ms` milliseconds have
  // passed; returns whether `until` held.
  static bool RunFor(int ms, const std::function<bool()>& until = nullptr);

  std::vector<AnsiString> errors;  // messages of the error boxes shown
  std::unique_ptr<TApplication> app;
};

// The text of a 32 x 32 two-colour XPM picture: a red block with a
// transparent border of `border` pixels.
std::string TestXpm(int border = 4);

// Columns of a rendered widget that hold anything but the background colour
// of its top-left pixel.
std::vector<bool> InkColumns(const QImage& image);

}  // namespace qt_test
