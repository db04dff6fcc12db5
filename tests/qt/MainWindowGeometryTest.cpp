// The real main window on real widgets: every control at its place and
// size, every text inside the window and wide enough for its widget, the
// large labels keeping their right edges as the numbers grow.
#include <unistd.h>

#include <QFontMetrics>
#include <QScreen>
#include <filesystem>
#include <fstream>
#include <QImage>
#include <QLabel>
#include <QMenuBar>
#include <QAction>
#include <QPainter>

#include "link/RSLib.h"
#include "platform/Encoding.h"
#include "platform/PortNames.h"
#include "platform/posix/PortDiagnosis.h"
#include "platform/Resources.h"
#include "platform/SysUtils.h"
#include "platform/testing/FakeSerial.h"
#include "tests/qt/QtFixture.h"
#include "ui/AboutUnit.h"
#include "ui/MainUnit.h"
#include "constants/constants.h"
#include "ui/helpUnit.h"
#include "ui/messageUnit.h"

using qt_test::Gui;
using qt_test::QtTest;

namespace {

class MainWindowGeometryTest : public QtTest {
 protected:
  MainWindowGeometryTest() {
    // The window reads and writes its settings in the current directory.
    char pattern[] = "/tmp/rotokam-qt-XXXXXX";
    home = mkdtemp(pattern);
    saved = std::filesystem::current_path();
    std::filesystem::current_path(home);
    RegisterStringTable(constants::StringTable());
    InitializeRSLib();
    bus.Device("COM1");  // a scripted device that never answers
    Application->CreateForm(mainForm);
    Application->CreateForm(breakForm);
    Application->CreateForm(logoForm);
    Application->CreateForm(helpForm);
    mainForm->Show();
    RunFor(50);
  }
  ~MainWindowGeometryTest() override {
    app->DestroyForms();
    mainForm = nullptr;
    breakForm = nullptr;
    logoForm = nullptr;
    helpForm = nullptr;
    FinalizeRSLib();
    std::filesystem::current_path(saved);
    std::filesystem::remove_all(home);
  }
  std::filesystem::path home, saved;
  QRect Rect(TControl* c) { return Gui().WidgetOf(*c)->geometry(); }
  testing_backend::FakeSerialBus bus;
};

TEST_F(MainWindowGeometryTest, ControlsSitAtTheirPlaces) {
  TmainForm& m = *mainForm;
  QWidget* client = Gui().ClientOf(m);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->size(), QSize(424, 444));
  QMenuBar* menu = Gui().MenuBarOf(m);
  ASSERT_NE(menu, nullptr);
  ASSERT_EQ(menu->actions().size(), 2);
  EXPECT_EQ(menu->actions()[0]->text(), "Info");
  EXPECT_EQ(menu->actions()[1]->text(), "Pomoc");

  struct Place {
    TControl* control;
    QRect rect;
  };
  const Place places[] = {
      {m.portCBox, {168, 8, 73, 21}},          {m.stepCntCBox, {168, 38, 73, 21}},
      {m.breakCBox, {168, 158, 73, 21}},       {m.delayCBox, {168, 188, 73, 21}},
      {m.directCBox, {168, 218, 73, 21}},      {m.cycleCBox, {168, 248, 73, 21}},
      {m.speedCBox, {168, 278, 73, 21}},       {m.cameraControlCBox, {13, 102, 171, 17}},
      {m.sharpnessCBox, {13, 132, 171, 17}},   {m.discoverButton, {336, 8, 75, 25}},
      {m.startButton, {336, 40, 75, 25}},      {m.stepButton, {336, 72, 75, 25}},
      {m.pauseButton, {336, 104, 75, 25}},     {m.stopButton, {336, 136, 75, 25}},
      {m.continueButton, {336, 168, 75, 25}},
  };
  for (const auto& p : places) EXPECT_EQ(Rect(p.control), p.rect) << p.control->Caption.Get();

  // Every control lies inside the client area, and every label is at least
  // as wide and as tall as its text in its real font.
  const QRect area(0, 0, 424, 444);
  for (TControl* c : m.Controls()) {
    EXPECT_TRUE(area.contains(Rect(c))) << c->Caption.Get();
    EXPECT_EQ(Rect(c), QRect(c->Left(), c->Top(), c->Width(), c->Height())) << c->Caption.Get();
    if (auto* label = dynamic_cast<QLabel*>(Gui().WidgetOf(*c))) {
      QFontMetrics metrics(label->font());
      EXPECT_GE(label->width(), metrics.horizontalAdvance(label->text())) << c->Caption.Get();
      EXPECT_GE(label->height(), metrics.height()) << c->Caption.Get();
    }
  }
  // The captions of the large labels end at x = 297 and fit the window.
  for (TLabel* l : {m.stepRemainLabel, m.currBreakLabel}) {
    EXPECT_EQ(Rect(l).x() + Rect(l).width(), 297);
    EXPECT_GE(Rect(l).x(), 0);
  }
  EXPECT_NEAR(Rect(m.stepRemainLabel).width(), 285, 6) << "metric-compatible font";
}

TEST_F(MainWindowGeometryTest, CountersGrowToTheLeftAndStayInside) {
  TmainForm& m = *mainForm;
  struct Case {
    TLabel* label;
    const char* text;
  };
  const Case cases[] = {{m.remainStepLabel, "150"}, {m.nextStepValueLabel, "60"}, {m.remainStepLabel, "-12"},
                        {m.nextStepValueLabel, "0"}};
  for (const auto& c : cases) {
    c.label->Caption = c.text;
    RunFor(10);
    QRect r = Rect(c.label);
    EXPECT_EQ(r.x() + r.width(), 414) << c.text;
    EXPECT_GE(r.x(), 0) << c.text;
    EXPECT_GE(r.width(), QFontMetrics(Gui().WidgetOf(*c.label)->font()).horizontalAdvance(c.text)) << c.text;
  }
  // Three digits reach further left than one; the caption beside them
  // (which ends at 297) is not covered.
  m.remainStepLabel->Caption = "150";
  RunFor(10);
  EXPECT_GT(Rect(m.remainStepLabel).x(), 297);
}

// Where a label's text leaves ink when it is drawn as the label draws it
// (at the label's top left, left-aligned) without a label's bounds to cut
// it: its drawn bounds, relative to the label.
QRect DrawnBounds(const QLabel& label) {
  QImage image(1200, 400, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter painter(&image);
  painter.setFont(label.font());
  painter.setPen(Qt::black);
  painter.drawText(image.rect(), static_cast<int>(label.alignment()), label.text());
  painter.end();
  QRect ink;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (image.pixel(x, y) != qRgb(255, 255, 255)) ink |= QRect(x, y, 1, 1);
  return ink;
}

// The longest reason the no-device alert gives: COM1 kept for an adapter
// whose USB socket holds another device, while an adapter of its model is
// in another socket, which has a name now (`elsewhere`, a path that
// exists).
AnsiString LongestReason(const std::string& elsewhere) {
  TRecording kept;
  kept.Name = "COM1";
  kept.Socket = true;
  kept.Target = "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0";
  kept.Model = "1a86:7523 USB2.0-Serial";
  kept.State = TRecording::ksStranger;
  kept.DeviceModel = "2341:0043 Arduino Uno";
  kept.SameModelIn = {elsewhere};
  TPortMap map;
  map.Names.resize(AutomaticPortNames);
  map.Names[1] = {TPortRoute::rkAdapter, "", elsewhere, 0, {}};
  return InPolish(port_diagnosis::KeptAdvice("COM1", kept, map).Window);
}

// Every alert's text is drawn whole: the label's bounds hold the text's
// drawn bounds (the lines are drawn a line spacing apart, not a font
// height), and the label lies inside the window's client area; so does the
// longest reason under the no-device alert, and that alert lies whole on
// the screen, at the scale the screen has (QT_SCALE_FACTOR: the tests run
// this at 100 % and at 200 %).
TEST_F(MainWindowGeometryTest, EveryAlertTextFitsItsLabel) {
  using namespace constants;
  // Each text, with the reason under it where it has one.
  std::vector<std::pair<AnsiString, AnsiString>> texts = {
      {LoadStr(sMsgTimeout), ""}, {Format(LoadStr(sMsgStrayByte), 255), ""}, {LoadStr(sMsgUnknownMotor), ""}};
  for (int code : {1, 2, 3, 6, 7, 12, 15, 16, 17, 99})
    texts.push_back({Format(LoadStr(sMsgLinkError), ErrorText(code)), ""});
  const std::string socket = home.string() + "/pci-0000:00:14.0-usb-0:3:1.0-port0";
  std::ofstream(socket) << "";
  const AnsiString reason = LongestReason(socket);
  ASSERT_NE(Cp1250ToUtf8(reason).find("Możesz też wybrać COM2 z listy Port."), std::string::npos) << reason;
  // The reason as it comes, and one with a link thousands of letters long,
  // of which the alert shows the start.
  std::string longLink = "/dev/serial/by-id";
  while (longLink.size() < 4000) longLink += "/usb-" + std::string(240, 'X');
  for (const AnsiString& why : {reason, "COM1 to " + longLink + ": brak uprawnień."})
    texts.push_back({LoadStr(sMsgNoDevice), why});
  for (const auto& [text, why] : texts) {
    SCOPED_TRACE(text + "\n" + why.substr(0, 80));
    breakForm->SetMessage(text);
    if (!why.empty()) breakForm->SetReason(why);
    breakForm->Show();
    RunFor(10);
    QWidget* window = Gui().WindowOf(*breakForm);
    std::vector<TLabel*> labels = {breakForm->txtLabel};
    if (!why.empty()) labels.push_back(breakForm->reasonLabel);
    for (TLabel* shown : labels) {
      const auto* label = static_cast<QLabel*>(Gui().WidgetOf(*shown));
      const QRect drawn = DrawnBounds(*label);
      ASSERT_FALSE(drawn.isEmpty());
      EXPECT_TRUE(QRect(QPoint(0, 0), label->size()).contains(drawn))
          << "label " << label->width() << " x " << label->height() << ", text drawn to " << drawn.right() << ", "
          << drawn.bottom();
      EXPECT_TRUE(Gui().ClientOf(*breakForm)->rect().contains(label->geometry()));
    }
    const QScreen* screen = window->screen();
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(window->devicePixelRatio(), qEnvironmentVariableIsSet("QT_SCALE_FACTOR")
                                               ? qEnvironmentVariable("QT_SCALE_FACTOR").toDouble()
                                               : 1.0);
    EXPECT_TRUE(screen->availableGeometry().contains(window->frameGeometry()))
        << "the alert at " << window->frameGeometry().x() << ", " << window->frameGeometry().y() << ", "
        << window->frameGeometry().width() << " x " << window->frameGeometry().height() << " on a screen of "
        << screen->availableGeometry().width() << " x " << screen->availableGeometry().height();
    breakForm->Hide();
  }
}

}  // namespace
