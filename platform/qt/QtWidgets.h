// Widgets of the Qt backend that plain Qt widgets do not cover.
#pragma once

#include <QCheckBox>
#include <QWidget>

namespace qt_backend {

class QtFormPeer;

// The top-level window of a form. A request to close it goes to the program,
// which decides; Qt never closes it by itself.
class FormWindow : public QWidget {
 public:
  explicit FormWindow(QtFormPeer& peer) : peer_(peer) {}

 protected:
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  QtFormPeer& peer_;
};

// A check box that can draw its caption on the left, starting at its left
// edge, and the box at its right end. It stays a QCheckBox: the same
// keyboard handling, states and accessible role and text.
class CheckBox : public QCheckBox {
 public:
  explicit CheckBox(QWidget* parent) : QCheckBox(parent) {}
  void SetBoxAtRight(bool right);
  bool BoxAtRight() const { return boxAtRight_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool hitButton(const QPoint& pos) const override;

 private:
  bool boxAtRight_ = false;
};

}  // namespace qt_backend
