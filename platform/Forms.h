// Windows (forms) and the application object with its message loop.
#pragma once

#include <exception>
#include <memory>
#include <vector>

#include "platform/Controls.h"
#include "platform/SysUtils.h"

class IFormPeer;

enum class TBorderStyle { bsSingle, bsToolWindow, bsSizeable };
enum class TPosition { poDesigned, poScreenCenter };
enum class TCloseAction { caNone, caHide, caFree, caMinimize };

using TCloseEvent = TEvent<TObject*, TCloseAction&>;

struct TBorderIcons {
  bool SystemMenu = true;
  bool Minimize = true;
  bool Maximize = true;
  bool operator==(const TBorderIcons&) const = default;
};

class TForm : public TComponent {
 public:
  explicit TForm(TComponent* owner);
  ~TForm() override;

  TProp<AnsiString> Caption;
  TProp<int> ClientWidth;
  TProp<int> ClientHeight;
  TProp<int> Left;  // designed screen position
  TProp<int> Top;
  TPosition Position = TPosition::poDesigned;
  TBorderStyle BorderStyle = TBorderStyle::bsSizeable;
  TBorderIcons BorderIcons;
  TProp<TColor> Color;
  TProp<TFont> Font;
  bool KeyPreview = false;
  TMainMenu* Menu = nullptr;
  TProp<std::string> Icon;  // XPM text of the window icon
  TModalResult ModalResult = mrNone;

  TNotifyEvent OnCreate;
  TNotifyEvent OnShow;
  TNotifyEvent OnHide;
  TCloseEvent OnClose;
  TNotifyEvent OnDestroy;
  TKeyEvent OnKeyDown;

  bool Visible() const { return visible_; }
  bool Modal() const { return modal_; }
  // False while another window is shown modally.
  bool Usable() const { return blocked_ == 0; }

  // Runs OnCreate; called once the constructor of the derived window is done.
  virtual void AfterConstruction();
  // Runs OnDestroy; called before the window is destroyed, while every
  // control still exists.
  virtual void BeforeDestruction();

  // Makes the window visible (runs OnShow when it was hidden) and brings it
  // to the front.
  void Show();
  void Hide();
  void BringToFront();
  // Brings the screen up to date with the window now rather than when the
  // loop next comes to it: paints whatever waits to be painted, and takes a
  // window that was hidden off the screen.
  void Update();
  // Shows the window modally: a nested message loop runs until ModalResult
  // is set; timers and port events go on meanwhile, and the other windows
  // cannot be used. Raises EInvalidOperation for a visible window.
  TModalResult ShowModal();
  // A request to close: for a modal display it sets ModalResult to mrCancel;
  // otherwise OnClose decides (hide, or for the main window end the
  // program).
  void Close();

  // Controls placed on this window, in the order of their creation.
  const std::vector<TControl*>& Controls() const { return controls_; }
  TControl* ActiveControl = nullptr;

  IFormPeer* Peer() const { return peer_.get(); }
  void PropertyChanged(TPropId id) override;
  void ControlChanged(TControl& control, TPropId id);

 private:
  friend class TControl;
  friend class TApplication;
  void AddControl(TControl* c) { controls_.push_back(c); }
  void EnsurePeer();
  void SetVisible(bool v);
  // Ends a modal display: OnClose with the close action, hide.
  void CloseModal();

  std::vector<TControl*> controls_;
  std::unique_ptr<IFormPeer> peer_;
  bool visible_ = false;
  bool modal_ = false;
  int blocked_ = 0;
};

class TApplication : public TComponent {
 public:
  TApplication();
  ~TApplication() override;

  AnsiString Title = "";
  TForm* MainForm() const { return mainForm_; }
  bool Terminated() const { return terminated_; }

  // Creates a window owned by the application; the first one created is the
  // main window, and closing it ends the message loop.
  template <typename T>
  void CreateForm(T*& reference) {
    reference = new T(this);
    AddForm(reference);
    reference->AfterConstruction();
  }

  // Shows the main window, then handles messages until it is closed.
  void Run();
  // Ends the message loop, from any state: every modal display ends without
  // a result, and the windows are then destroyed as usual.
  void Terminate();
  // Destroys the windows, the last created first.
  void DestroyForms();
  const std::vector<TForm*>& Forms() const { return forms_; }

  // The standard error box for an exception that escaped a handler.
  void ShowException(const std::exception& e);
  void ShowException(const AnsiString& message);

  // Windows shown modally, innermost last.
  std::vector<TForm*>& ModalStack() { return modalStack_; }

 private:
  void AddForm(TForm* f);
  std::vector<TForm*> forms_;
  std::vector<TForm*> modalStack_;
  TForm* mainForm_ = nullptr;
  bool terminated_ = false;
};

extern TApplication* Application;

// Runs a handler; an exception that escapes it goes to the standard error
// box and the program goes on. Every call from the message loop into the
// program's handlers passes through here.
template <typename F>
void SafeCall(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    if (Application) Application->ShowException(e);
  } catch (...) {
    if (Application) Application->ShowException("Unknown exception");
  }
}
