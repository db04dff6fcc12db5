/*
 * Carries a form's state to a window peer that is made the first time the form is shown, and runs
 * the event loops that keep windows alive. Property and control changes reach the peer once it
 * exists; before that they send nothing. TApplication keeps the list of forms, which ShowModal
 * walks to block the others. Terminate only sets a flag, which ends both the main loop and a modal
 * one.
 */
#include "platform/Forms.h"

#include <algorithm>

#include "platform/Backend.h"
#include "platform/SysUtils.h"

TApplication* Application = nullptr;

TForm::TForm(TComponent* owner)
    : TComponent(owner),
      Caption(this, TPropId::Caption),
      ClientWidth(this, TPropId::Bounds),
      ClientHeight(this, TPropId::Bounds),
      Left(this, TPropId::Bounds),
      Top(this, TPropId::Bounds),
      Color(this, TPropId::Color, clBtnFace),
      Font(this, TPropId::Font),
      Icon(this, TPropId::Picture) {}

TForm::~TForm() {
  // The controls go first (they report to the form while they go), then the
  // window itself.
  DestroyComponents();
  controls_.clear();
  peer_.reset();
}

void TForm::AfterConstruction() { OnCreate(this); }

void TForm::BeforeDestruction() { OnDestroy(this); }

void TForm::EnsurePeer() {
  if (!peer_) peer_ = Backend().CreateFormPeer(*this);
}

void TForm::PropertyChanged(TPropId id) {
  if (peer_) peer_->FormChanged(id);
}

void TForm::ControlChanged(TControl& control, TPropId id) {
  if (peer_) peer_->ControlChanged(control, id);
}

// The flag changes before the handlers run, so a nested call with the same value returns at once
// and a Hide from OnShow takes effect.
void TForm::SetVisible(bool v) {
  if (v == visible_) return;
  visible_ = v;
  if (v) {
    EnsurePeer();
    OnShow(this);
    // OnShow may have hidden the window again.
    if (visible_) peer_->Show(modal_);
  } else {
    if (peer_) peer_->Hide();
    OnHide(this);
  }
}

void TForm::Show() {
  SetVisible(true);
  BringToFront();
  // A window that the main window's OnShow showed (an alert at start)
  // stays in front of it, also where no window manager keeps it there.
  if (Application && Application->MainForm() == this)
    for (TForm* f : Application->Forms())
      if (f != this) f->BringToFront();
}

void TForm::Hide() {
  // Hiding a window shown modally ends its modal display.
  if (modal_ && ModalResult == mrNone) ModalResult = mrCancel;
  SetVisible(false);
}

void TForm::BringToFront() {
  if (visible_ && peer_) peer_->BringToFront();
}

void TForm::Update() {
  if (peer_) peer_->PaintNow();
}

TModalResult TForm::ShowModal() {
  if (visible_ || modal_) throw EInvalidOperation("Cannot make a visible window modal");
  TApplication& app = *Application;
  for (TForm* f : app.Forms())
    if (f != this) ++f->blocked_;
  app.ModalStack().push_back(this);
  modal_ = true;
  // Reset before Show, so that a result set in OnShow still counts.
  ModalResult = mrNone;
  auto cleanup = [&] {
    modal_ = false;
    auto& stack = app.ModalStack();
    stack.erase(std::remove(stack.begin(), stack.end(), this), stack.end());
    for (TForm* f : app.Forms())
      if (f != this) --f->blocked_;
    SetVisible(false);
  };
  try {
    Show();
    Backend().ModalStarted(*this);
    // Each pass waits for a result, then lets OnClose judge it: caNone sets ModalResult back to
    // mrNone and the loop waits again. On termination OnClose is not asked, and the result may
    // still be mrNone.
    do {
      Backend().RunUntil([&] { return ModalResult != mrNone || app.Terminated(); });
      if (app.Terminated()) break;
      CloseModal();
    } while (ModalResult == mrNone);
  } catch (...) {
    cleanup();
    throw;
  }
  cleanup();
  return ModalResult;
}

void TForm::CloseModal() {
  TCloseAction action = TCloseAction::caHide;
  SafeCall([&] { OnClose(this, action); });
  if (action == TCloseAction::caNone) ModalResult = mrNone;
}

void TForm::Close() {
  if (modal_) {
    // Only the result is set here; the loop in ShowModal then calls OnClose, so it is not asked
    // twice.
    ModalResult = mrCancel;
    return;
  }
  bool isMain = Application && Application->MainForm() == this;
  TCloseAction action = isMain ? TCloseAction::caFree : TCloseAction::caHide;
  OnClose(this, action);
  if (action == TCloseAction::caNone) return;
  // For the main form, any action but caNone ends the program.
  if (isMain) {
    Application->Terminate();
    return;
  }
  Hide();
}

TApplication::TApplication() : TComponent(nullptr) { Application = this; }

TApplication::~TApplication() {
  DestroyForms();
  if (Application == this) Application = nullptr;
}

void TApplication::AddForm(TForm* f) {
  forms_.push_back(f);
  // The first form added becomes the main one.
  if (!mainForm_) mainForm_ = f;
}

void TApplication::Run() {
  if (!mainForm_) return;
  SafeCall([this] { mainForm_->Show(); });
  Backend().RunUntil([this] { return terminated_; });
}

void TApplication::Terminate() { terminated_ = true; }


void TApplication::DestroyForms() {
  while (!forms_.empty()) {
    TForm* f = forms_.back();
    // OnDestroy runs while the form is still whole and listed; it leaves the list before the
    // delete, last added first.
    SafeCall([f] { f->BeforeDestruction(); });
    forms_.pop_back();
    if (f == mainForm_) mainForm_ = nullptr;
    delete f;
  }
}

void TApplication::ShowException(const std::exception& e) { ShowException(AnsiString(e.what())); }

void TApplication::ShowException(const AnsiString& message) {
  // Compares by byte value: "Disk full" gains a period, while a text ending in "!" or "." stays as
  // it is. The unsigned cast makes bytes above 127 count as letters.
  AnsiString text = message;
  // The error box ends its sentence with a period.
  if (!text.empty() && static_cast<unsigned char>(text.back()) > '.') text += '.';
  try {
    Backend().ShowErrorBox(Title.empty() ? AnsiString("Error") : Title, text);
  } catch (...) {
    // No screen to show it on: nothing more can be done.
  }
}
