// A window of our library on the screen: a top-level widget holding the
// menu bar and, below it, the client widget of exactly ClientWidth x
// ClientHeight pixels on which every control is a real child widget at its
// own pixel position.
#pragma once

#include <QMetaObject>
#include <QPointer>
#include <climits>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/Backend.h"
#include "platform/Forms.h"

class QAction;
class QKeyEvent;
class QMenuBar;
class QWidget;

namespace qt_backend {

class QtBackend;
class FormWindow;

class QtFormPeer final : public IFormPeer {
 public:
  QtFormPeer(QtBackend& backend, TForm& form);
  ~QtFormPeer() override;
  QtFormPeer(const QtFormPeer&) = delete;
  QtFormPeer& operator=(const QtFormPeer&) = delete;

  // --- IFormPeer ---
  void FormChanged(TPropId id) override;
  void ControlChanged(TControl& control, TPropId id) override;
  void MenuChanged(TMenuItem& item, TPropId id) override;
  void Show(bool modal) override;
  void Hide() override;
  void BringToFront() override;
  void PaintNow() override;

  TForm& Form() const { return form_; }
  QWidget* Window() const;
  QWidget* Client() const { return client_; }
  QMenuBar* MenuBar() const { return menuBar_; }
  // The widget of a control of this window, created when missing.
  QWidget* WidgetOf(const TControl& control);
  // The control a widget of this window belongs to, or null.
  TControl* ControlAt(const QWidget* widget) const;

  // A key press about to reach `receiver` (a widget of this window): passed
  // to the program first; true when it is swallowed.
  bool KeyPress(QWidget* receiver, QKeyEvent* event);
  // The close box, Alt+F4 or the window manager.
  void CloseRequested();
  // Places the menu bar and the client widget in the window.
  void LayoutWindow();
  // The backend is going away: drop every widget now, and never call on
  // the backend again.
  void BackendGone();

 private:
  void Detach();
  void SyncForm();
  void SyncSize();
  void SyncMenu();
  void SyncControls();
  void ScheduleSync();
  QWidget* CreateWidget(TControl& control);
  void Apply(TControl& control, QWidget* widget, TPropId id);
  void ApplyAll(TControl& control, QWidget* widget);
  void ApplyFlags(TControl& control, QWidget* widget);
  void UpdateTabOrder();
  void FocusInitial();
  void CentreOnScreen();
  void BelongToMainWindow();
  TButton* UsableButton(bool defaultButton) const;
  bool FixedSize() const;

  QtBackend& backend_;
  TForm& form_;
  QPointer<FormWindow> window_;  // owns every widget below
  QWidget* client_ = nullptr;
  QMenuBar* menuBar_ = nullptr;

  std::vector<std::pair<TControl*, QWidget*>> widgets_;  // in creation order
  std::unordered_map<const TControl*, QWidget*> widgetOf_;
  std::unordered_map<const QWidget*, TControl*> controlOf_;
  std::vector<QMetaObject::Connection> connections_;

  TMainMenu* menu_ = nullptr;
  std::vector<std::pair<TMenuItem*, QAction*>> menuItems_;

  // What was last put on the screen, so that unrelated changes leave the
  // operator's window position alone.
  bool backendGone_ = false;
  bool placed_ = false;
  bool syncScheduled_ = false;
  int appliedLeft_ = INT_MIN;
  int appliedTop_ = INT_MIN;
  int appliedWidth_ = -1;
  int appliedHeight_ = -1;
  unsigned appliedFlags_ = 0;
  std::string appliedIcon_;
};

}  // namespace qt_backend
