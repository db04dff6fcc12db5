/*
 * Mirrors one form as a real window: a FormWindow that holds an optional menu bar and a client
 * widget, in which each control of a known kind gets a Qt widget. The form's values are the master
 * copy. Changes in the program arrive through FormChanged, MenuChanged and ControlChanged and are
 * pushed to Qt, while clicks, picks, keys and close requests go to Input, after which a check box
 * or list is set back to what the program holds. The applied values are remembered, so that
 * repeating a sync disturbs neither the window nor what the user did with it. Handlers may destroy
 * the window, hence the guarded pointers and the early returns once window_ is null.
 */
#include "platform/qt/QtFormPeer.h"

#include <QAbstractEventDispatcher>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QMenuBar>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTextCursor>
#include <QWindow>
#include <algorithm>

#include "platform/Encoding.h"
#include "platform/Input.h"
#include "platform/qt/QtBackend.h"
#include "platform/qt/QtConvert.h"
#include "platform/qt/QtWidgets.h"

namespace qt_backend {

namespace {

// Empty or unreadable data gives a null pixmap, not an error: the window then goes without an icon
// of its own, and an image control shows nothing. The format is named so that Qt does not have to
// guess it from the data.
QPixmap PixmapFromXpm(const std::string& xpm) {
  QImage image;
  if (xpm.empty() ||
      !image.loadFromData(reinterpret_cast<const uchar*>(xpm.data()), static_cast<int>(xpm.size()),
                          "XPM")) {
    return {};
  }
  return QPixmap::fromImage(image);
}

// Sets a colour for the active and inactive states only, so that a disabled
// control still looks disabled.
void SetEnabledColor(QWidget* w, QPalette::ColorRole role, const QColor& color) {
  QPalette pal = w->palette();
  pal.setColor(QPalette::Active, role, color);
  pal.setColor(QPalette::Inactive, role, color);
  w->setPalette(pal);
}

// The kinds of control that take part in the tab order. UpdateTabOrder sets the focus policy of
// these alone, and FocusInitial picks its fallback among them.
bool TakesFocus(const TControl& c) {
  return dynamic_cast<const TButton*>(&c) || dynamic_cast<const TCheckBox*>(&c) ||
         dynamic_cast<const TComboBox*>(&c) || dynamic_cast<const TMemo*>(&c);
}

Qt::Alignment LabelAlignment(TAlignment a) {
  switch (a) {
    case TAlignment::taRightJustify: return Qt::AlignRight | Qt::AlignTop;
    case TAlignment::taCenter: return Qt::AlignHCenter | Qt::AlignTop;
    case TAlignment::taLeftJustify:
    default: return Qt::AlignLeft | Qt::AlignTop;
  }
}

}  // namespace

// The window must survive being closed, as the peer deletes it itself in Detach. The client widget
// has to exist before the two syncs: SyncForm colours it and lays it out, and SyncControls makes
// the controls' widgets inside it.
QtFormPeer::QtFormPeer(QtBackend& backend, TForm& form) : backend_(backend), form_(form) {
  window_ = new FormWindow(*this);
  window_->setAttribute(Qt::WA_DeleteOnClose, false);
  client_ = new QWidget(window_);
  client_->setAutoFillBackground(true);
  backend_.AddPeer(this);
  SyncForm();
  SyncControls();
}

// After BackendGone the backend must not be touched any more, so the peer does not sign off there.
// Detach may then run a second time; it finds empty lists and a null window and does nothing.
QtFormPeer::~QtFormPeer() {
  if (!backendGone_) backend_.RemovePeer(this);
  Detach();
}

// Drops the Qt side while the peer lives on. From here on window_ is null, which makes the sync,
// show and change methods return at once.
void QtFormPeer::BackendGone() {
  backendGone_ = true;
  Detach();
}

void QtFormPeer::Detach() {
  // The controls may already be gone: only Qt objects are touched here.
  for (auto& c : connections_) QObject::disconnect(c);
  connections_.clear();
  // Forget the widgets before deleting them: focus moves while they go.
  FormWindow* window = window_.data();
  window_ = nullptr;
  client_ = nullptr;
  menuBar_ = nullptr;
  widgets_.clear();
  widgetOf_.clear();
  controlOf_.clear();
  menuItems_.clear();
  menu_ = nullptr;
  delete window;
}

QWidget* QtFormPeer::Window() const { return window_.data(); }

// --- the window ---

bool QtFormPeer::FixedSize() const { return form_.BorderStyle != TBorderStyle::bsSizeable; }

// Which property changed does not matter: the whole form is applied again, and SyncForm itself
// leaves alone what must not be repeated.
void QtFormPeer::FormChanged(TPropId) {
  if (!window_) return;
  SyncForm();
}

void QtFormPeer::SyncForm() {
  if (!window_) return;
  window_->setWindowTitle(ToQString(form_.Caption));

  // CustomizeWindowHint turns off Qt's default title bar buttons, so a window has just those added
  // below. Without SystemMenu there are none at all, whatever Minimize and Maximize say.
  Qt::WindowFlags flags = Qt::CustomizeWindowHint | Qt::WindowTitleHint;
  const TBorderIcons& icons = form_.BorderIcons;
  if (form_.BorderStyle == TBorderStyle::bsToolWindow) {
    flags |= Qt::Tool;
    if (icons.SystemMenu) flags |= Qt::WindowCloseButtonHint;
  } else {
    flags |= Qt::Window;
    if (icons.SystemMenu) flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    if (icons.SystemMenu && icons.Minimize) flags |= Qt::WindowMinimizeButtonHint;
    if (icons.SystemMenu && icons.Maximize) flags |= Qt::WindowMaximizeButtonHint;
  }
  // Setting window flags hides the window, even when they are the same flags. They are therefore
  // set only on a change, and a window that was on screen is shown again.
  if (static_cast<unsigned>(flags.toInt()) != appliedFlags_) {
    const bool visible = window_->isVisible();
    window_->setWindowFlags(flags);
    appliedFlags_ = static_cast<unsigned>(flags.toInt());
    if (visible) {
      BelongToMainWindow();  // the native window may be new
      window_->show();
    }
  }

  const QColor face = ToQColor(form_.Color, QApplication::palette());
  for (QWidget* w : {static_cast<QWidget*>(window_.data()), client_}) {
    QPalette pal = w->palette();
    pal.setColor(QPalette::Window, face);
    w->setPalette(pal);
  }
  client_->setFont(ToQFont(form_.Font));

  const std::string& icon = form_.Icon.Get();
  // The icon's source text is compared, so that a change of caption or size does not decode the
  // picture again.
  if (icon != appliedIcon_) {
    appliedIcon_ = icon;
    const QPixmap pixmap = PixmapFromXpm(icon);
    window_->setWindowIcon(pixmap.isNull() ? QIcon() : QIcon(pixmap));
  }

  SyncMenu();
  SyncSize();

  // Compared with the position last applied, not with where the window is now: a window the user
  // has dragged is not pulled back when, say, its caption changes.
  if (form_.Position == TPosition::poDesigned &&
      (form_.Left != appliedLeft_ || form_.Top != appliedTop_)) {
    appliedLeft_ = form_.Left;
    appliedTop_ = form_.Top;
    window_->move(appliedLeft_, appliedTop_);
  }
}

// The form's size is that of the client area, and the menu bar comes on top of it. With a client
// height of 300 and a bar of 22 pixels the window becomes 322 high. The bar's height depends on
// the width, since a narrow bar wraps into more rows.
void QtFormPeer::SyncSize() {
  if (!window_) return;
  const int cw = std::max(0, form_.ClientWidth.Get());
  const int ch = std::max(0, form_.ClientHeight.Get());
  int bar = 0;
  if (menuBar_ && !menuItems_.empty()) {
    bar = menuBar_->heightForWidth(cw);
    if (bar <= 0) bar = menuBar_->sizeHint().height();
  }
  const QSize total(cw, bar + ch);
  if (FixedSize()) {
    window_->setFixedSize(total);
  } else {
    // The limits are lifted explicitly, because setFixedSize sets both of them and they would
    // outlast a change of border style. The minimum keeps room for the menu bar.
    window_->setMinimumSize(0, bar);
    window_->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    // Resized only when the program's own size has changed. Otherwise any change of a property
    // would undo the size the user gave the window.
    if (cw != appliedWidth_ || ch != appliedHeight_) window_->resize(total);
  }
  appliedWidth_ = cw;
  appliedHeight_ = ch;
  LayoutWindow();
}

// Places the bar and the client area from the window's actual size, where SyncSize works from the
// size the form asks for. In a sizeable window the client area takes what the bar leaves, never
// less than 0; in a fixed one it keeps the form's size.
void QtFormPeer::LayoutWindow() {
  if (!window_ || !client_) return;
  int bar = 0;
  // isVisibleTo asks whether the bar would show along with its window, so the layout is right
  // before the window is on screen too.
  if (menuBar_ && menuBar_->isVisibleTo(window_)) {
    bar = menuBar_->heightForWidth(window_->width());
    if (bar <= 0) bar = menuBar_->sizeHint().height();
    menuBar_->setGeometry(0, 0, window_->width(), bar);
  }
  if (FixedSize()) {
    client_->setGeometry(0, bar, std::max(0, form_.ClientWidth.Get()),
                         std::max(0, form_.ClientHeight.Get()));
  } else {
    client_->setGeometry(0, bar, window_->width(), std::max(0, window_->height() - bar));
  }
}

// --- the menu bar ---

void QtFormPeer::SyncMenu() {
  if (!window_) return;
  TMainMenu* menu = form_.Menu;
  std::vector<TMenuItem*> items;
  if (menu) items = menu->Items;

  // The bar is rebuilt only if the menu or the sequence of its items differs, compared by address.
  // If they are the same, the actions stay and just their texts and states are refreshed below.
  bool same = menu == menu_ && items.size() == menuItems_.size();
  for (size_t i = 0; same && i < items.size(); ++i) same = items[i] == menuItems_[i].first;
  if (!same) {
    if (!menuBar_) {
      menuBar_ = new QMenuBar(window_);
      // The bar has to stay inside the window: a desktop's global menu would take it away, while
      // the sizes here reckon with its height.
      menuBar_->setNativeMenuBar(false);
    }
    menuBar_->clear();  // deletes the actions and their connections
    menuItems_.clear();
    menu_ = menu;
    for (TMenuItem* item : items) {
      QAction* action = menuBar_->addAction(QString());
      QObject::connect(action, &QAction::triggered, action, [item] {
        QtBackend::Guarded([item] { Input::ChooseMenu(*item); });
      });
      menuItems_.emplace_back(item, action);
    }
  }
  if (!menuBar_) return;
  menuBar_->setFont(ToQFont(form_.Font));
  for (auto& [item, action] : menuItems_) {
    action->setText(ToQString(item->Caption));
    action->setEnabled(item->Enabled);
  }
  menuBar_->setVisible(!menuItems_.empty());
}

void QtFormPeer::MenuChanged(TMenuItem& item, TPropId) {
  if (!window_) return;
  auto it = std::find_if(menuItems_.begin(), menuItems_.end(),
                         [&](const auto& p) { return p.first == &item; });
  // An item that has no action yet means that the menu has grown or been replaced, so the whole
  // bar is compared and, if needed, rebuilt.
  if (it == menuItems_.end()) {
    SyncMenu();
  } else {
    it->second->setText(ToQString(item.Caption));
    it->second->setEnabled(item.Enabled);
  }
  SyncSize();  // a longer caption may wrap the bar
}

// --- showing ---

void QtFormPeer::Show(bool modal) {
  if (!window_) return;
  SyncForm();
  SyncControls();
  // Centring is for the first display alone; later the window comes back where it was left.
  const bool centre = !placed_ && form_.Position == TPosition::poScreenCenter;
  placed_ = true;
  if (centre) CentreOnScreen();  // the frame is not known yet: a first guess
  // The modality and the transient parent are set before the window is
  // shown, when its native window is made: a Wayland compositor that
  // offers xdg-dialog is then told that the window is modal (Qt 6.8 and
  // later do that; Qt 6.4 has no such protocol).
  if (!window_->isVisible()) {
    window_->setWindowModality(modal ? Qt::ApplicationModal : Qt::NonModal);
  }
  BelongToMainWindow();
  window_->show();
  if (centre) CentreOnScreen();  // again, with the frame the window got
  window_->raise();
  window_->activateWindow();
  FocusInitial();
}

// Every window but the main window has the main window as its transient
// parent (WM_TRANSIENT_FOR on X11, xdg_toplevel.set_parent on Wayland), so
// that the desktop keeps the alert, the About and the help window above the
// main window (where a desktop raises the main window all the same, the
// backend brings a modal window back: QtBackend::KeepModalInFront). Set on
// the native window, before it is shown: the widget keeps no parent, so
// ownership, position and palette stay the window's own.
void QtFormPeer::BelongToMainWindow() {
  QWidget* owner = backend_.MainWindow();
  // The main window cannot belong to itself, and before it exists there is no owner to set.
  if (!owner || owner == window_) return;
  owner->winId();  // makes the native windows, without showing them
  window_->winId();
  QWindow* handle = window_->windowHandle();
  if (handle && handle->transientParent() != owner->windowHandle()) {
    handle->setTransientParent(owner->windowHandle());
  }
}

void QtFormPeer::CentreOnScreen() {
  QScreen* screen = window_->screen() ? window_->screen() : QGuiApplication::primaryScreen();
  if (!screen) return;
  // Centres the frame, title bar included, in the part of the screen that panels leave free. In an
  // area of 1920 by 1040 at the origin, a frame of 400 by 300 goes to 760, 370. Before the window
  // is shown the frame equals the bare window, so the result is a little off.
  QRect frame = window_->frameGeometry();
  frame.moveCenter(screen->availableGeometry().center());
  if (frame.topLeft() != window_->pos()) window_->move(frame.topLeft());
}

void QtFormPeer::Hide() {
  if (!window_) return;
  window_->hide();
  // Cleared after hiding, since Qt does not apply a new modality to a window on display. Show sets
  // the one it needs the next time.
  window_->setWindowModality(Qt::NonModal);
}

void QtFormPeer::BringToFront() {
  // A hidden window stays hidden: this raises a window but never shows one.
  if (!window_ || !window_->isVisible()) return;
  window_->raise();
  window_->activateWindow();
}


// Qt paints a window when it handles the window's pending update request;
// handled here, the painting is done before the caller goes on. What the
// windows asked of the display (the new picture, a window hidden) goes to
// it as the loop sends it before it waits: the caller may wait outside the
// loop (a save waiting for a file's lock), and the screen must not lag
// behind meanwhile. No event is handled.
void QtFormPeer::PaintNow() {
  if (window_) QCoreApplication::sendPostedEvents(window_, QEvent::UpdateRequest);
  if (QAbstractEventDispatcher* loop = QAbstractEventDispatcher::instance()) emit loop->aboutToBlock();
}

// The form's ActiveControl comes first, then the widget that already has the window's focus, then
// the lowest tab order. A candidate that is disabled, hidden or without a focus policy is passed
// over, so an unusable ActiveControl falls through to the next choice.
void QtFormPeer::FocusInitial() {
  auto canFocus = [this](QWidget* w) {
    return w && w->focusPolicy() != Qt::NoFocus && w->isEnabled() && w->isVisibleTo(window_);
  };
  if (form_.ActiveControl) {
    auto it = widgetOf_.find(form_.ActiveControl);
    if (it != widgetOf_.end() && canFocus(it->second)) {
      it->second->setFocus(Qt::OtherFocusReason);
      return;
    }
  }
  if (canFocus(window_->focusWidget())) return;
  std::vector<std::pair<TControl*, QWidget*>> order;
  for (auto& [c, w] : widgets_) {
    if (TakesFocus(*c) && c->TabOrder >= 0 && canFocus(w)) order.emplace_back(c, w);
  }
  if (order.empty()) return;
  // With equal tab orders the control that was added first wins, as min_element returns the first
  // of the smallest.
  auto first = std::min_element(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return a.first->TabOrder < b.first->TabOrder;
  });
  first->second->setFocus(Qt::TabFocusReason);
}

void QtFormPeer::CloseRequested() {
  // Handled from the loop, after Qt is done with its close event: the
  // program may hide the window, end a modal display or end the program.
  QPointer<FormWindow> window = window_;
  TForm* form = &form_;
  qCDebug(lcInput, "%lld close request to %s, handed to the loop", static_cast<long long>(MonotonicMs()),
          qUtf8Printable(window_->windowTitle()));
  backend_.Post([window, form] {
    // The window is deleted when the peer lets go of it, so a request still in the queue by then
    // ends here, before the form is touched.
    if (!window) return;
    qCDebug(lcInput, "%lld close request taken: window shown %d, usable %d", static_cast<long long>(MonotonicMs()),
            form->Visible(), form->Usable());
    Input::CloseRequest(*form);
  });
}

// --- keys ---

TButton* QtFormPeer::UsableButton(bool defaultButton) const {
  // If several buttons are marked, the first usable one in the order their widgets were made is
  // taken; a disabled default button lets the next one have its turn.
  for (auto& [c, w] : widgets_) {
    auto* b = dynamic_cast<TButton*>(c);
    if (b && (defaultButton ? b->Default : b->Cancel) && b->CanUse()) return b;
  }
  return nullptr;
}

// The program sees the key first and can consume it; then Enter and Escape get their dialog
// meaning, and what is left goes on to Qt. True means that Qt must not deliver the key. A key is
// also swallowed if the program's handler destroyed the window, since its receiver is gone with
// it.
bool QtFormPeer::KeyPress(QWidget* receiver, QKeyEvent* event) {
  const Word key = VirtualKeyOf(*event);
  const TShiftState shift = ShiftStateOf(*event, key);
  TControl* focused = ControlAt(receiver);
  // Kept as a local guard, because the peer may be destroyed along with the window during the
  // handler; after that no member may be read, window_ included.
  QPointer<FormWindow> window = window_;
  bool consumed = false;
  QtBackend::Guarded([&] { consumed = Input::KeyDown(form_, focused, key, shift); });
  if (consumed) return true;
  if (!window) return true;  // the window went away meanwhile

  const bool plain = !shift.Shift && !shift.Ctrl && !shift.Alt;
  if (key == VK_RETURN) {
    if (dynamic_cast<TButton*>(focused)) {
      // Enter clicks the focused button (Qt does that), but not with a
      // modifier held.
      return !plain;
    }
    // In a memo Enter belongs to the text, so it does not press the default button there. Held
    // with a modifier it does not press it anywhere.
    if (plain && !dynamic_cast<TMemo*>(focused)) {
      if (TButton* b = UsableButton(true)) {
        QtBackend::Guarded([b] { Input::Click(*b); });
        return true;
      }
    }
  } else if (key == VK_ESCAPE) {
    // Unlike Enter, Escape presses the cancel button whatever modifiers are held and whichever
    // control has the focus.
    if (TButton* b = UsableButton(false)) {
      QtBackend::Guarded([b] { Input::Click(*b); });
      return true;
    }
  }
  return false;
}

// --- controls ---

TControl* QtFormPeer::ControlAt(const QWidget* widget) const {
  // Climbs from the receiver to the widget made for a control, because the event may reach an
  // inner part of it, such as the viewport of a text field. The client area and the window belong
  // to no control and give null.
  for (const QWidget* w = widget; w && w != client_ && w != window_; w = w->parentWidget()) {
    auto it = controlOf_.find(w);
    if (it != controlOf_.end()) return it->second;
  }
  return nullptr;
}

QWidget* QtFormPeer::WidgetOf(const TControl& control) {
  // Makes widgets that are still due, so a control added a moment ago is found without waiting for
  // the loop. Null is left for a control of another form or of a kind that has no widget.
  SyncControls();
  auto it = widgetOf_.find(&control);
  return it == widgetOf_.end() ? nullptr : it->second;
}

// However many properties are set while a control is being built, one sync is posted: the flag
// stays up until the callback runs. The callback tests the window before it uses the peer, as the
// two go together.
void QtFormPeer::ScheduleSync() {
  if (syncScheduled_ || !window_) return;
  syncScheduled_ = true;
  QPointer<FormWindow> window = window_;
  backend_.Post([this, window] {
    if (!window) return;
    syncScheduled_ = false;
    SyncControls();
  });
}

// Adds what is missing and leaves existing widgets as they are, so it can be called at any time. A
// kind without a widget is skipped and enters none of the lists. The tab order is worked out once,
// after all additions.
void QtFormPeer::SyncControls() {
  if (!window_) return;
  bool added = false;
  for (TControl* c : form_.Controls()) {
    if (widgetOf_.count(c)) continue;
    QWidget* w = CreateWidget(*c);
    if (!w) continue;
    widgets_.emplace_back(c, w);
    widgetOf_[c] = w;
    controlOf_[w] = c;
    ApplyAll(*c, w);
    added = true;
  }
  if (added) UpdateTabOrder();
}

void QtFormPeer::ControlChanged(TControl& control, TPropId id) {
  if (!window_) return;
  auto it = widgetOf_.find(&control);
  if (it == widgetOf_.end()) {
    // A control still being built: its widget is made once it is complete.
    ScheduleSync();
    return;
  }
  // Word wrap, read-only and scroll bars have no case of their own in Apply, so the flags are
  // applied again with every change, before the property itself.
  ApplyFlags(control, it->second);
  Apply(control, it->second, id);
}

QWidget* QtFormPeer::CreateWidget(TControl& control) {
  QWidget* widget = nullptr;
  if (dynamic_cast<TLabel*>(&control)) {
    auto* w = new QLabel(client_);
    w->setTextFormat(Qt::PlainText);
    w->setMargin(0);
    w->setIndent(0);
    w->setAutoFillBackground(false);
    w->setFocusPolicy(Qt::NoFocus);
    widget = w;
  } else if (auto* button = dynamic_cast<TButton*>(&control)) {
    auto* w = new QPushButton(client_);
    // Makes Qt click the focused button on Enter as well as on Space. KeyPress counts on it when
    // it lets a plain Enter through to a button.
    w->setAutoDefault(true);
    connections_.push_back(QObject::connect(w, &QPushButton::clicked, w, [button] {
      qCDebug(lcInput, "%lld click on %s taken: usable %d", static_cast<long long>(MonotonicMs()),
              Cp1250ToUtf8(button->Caption.Get()).c_str(), button->CanUse());
      QtBackend::Guarded([button] { Input::Click(*button); });
    }));
    widget = w;
  } else if (auto* box = dynamic_cast<TCheckBox*>(&control)) {
    auto* w = new CheckBox(client_);
    QPointer<CheckBox> guard(w);
    connections_.push_back(QObject::connect(w, &QCheckBox::clicked, w, [box, guard] {
      QtBackend::Guarded([box] { Input::Toggle(*box); });
      if (guard) {
        // Qt has already flipped its box when the signal comes. The program may decide otherwise,
        // so the widget is set to the control's state afterwards, if it still exists, and without
        // signals.
        const QSignalBlocker block(guard.data());
        guard->setChecked(box->Checked);
      }
    }));
    widget = w;
  } else if (auto* list = dynamic_cast<TComboBox*>(&control)) {
    auto* w = new QComboBox(client_);
    w->setEditable(false);
    w->setMaxVisibleItems(8);
    QPointer<QComboBox> guard(w);
    connections_.push_back(
        QObject::connect(w, &QComboBox::activated, w, [list, guard](int index) {
          QtBackend::Guarded([list, index] { Input::Pick(*list, index); });
          if (guard) {
            const QSignalBlocker block(guard.data());
            guard->setCurrentIndex(list->ItemIndex);
          }
        }));
    widget = w;
  } else if (dynamic_cast<TMemo*>(&control)) {
    auto* w = new QPlainTextEdit(client_);
    // Tab moves on to the next control and is not typed into the text.
    w->setTabChangesFocus(true);
    w->setUndoRedoEnabled(false);
    widget = w;
  } else if (dynamic_cast<TImage*>(&control)) {
    auto* w = new QLabel(client_);
    w->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    w->setFocusPolicy(Qt::NoFocus);
    widget = w;
  }
  if (widget) widget->setObjectName(QString::fromStdString(Cp1250ToUtf8(control.Name)));
  return widget;
}

// The static casts here and in Apply rely on CreateWidget: the kind of the control decides the
// class of its widget, so a new kind has to be added in all three.
void QtFormPeer::ApplyFlags(TControl& control, QWidget* widget) {
  if (auto* label = dynamic_cast<TLabel*>(&control)) {
    static_cast<QLabel*>(widget)->setWordWrap(label->WordWrap);
  } else if (auto* box = dynamic_cast<TCheckBox*>(&control)) {
    // taLeftJustify puts the text on the left, which leaves the box on the right.
    static_cast<CheckBox*>(widget)->SetBoxAtRight(box->Alignment == TAlignment::taLeftJustify);
  } else if (auto* memo = dynamic_cast<TMemo*>(&control)) {
    auto* w = static_cast<QPlainTextEdit*>(widget);
    w->setReadOnly(memo->ReadOnly);
    if (memo->ReadOnly) {
      // Lets a read-only text be selected and copied by keyboard as well as by mouse. It follows
      // setReadOnly, which sets interaction flags of its own.
      w->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    }
    w->setLineWrapMode(memo->WordWrap ? QPlainTextEdit::WidgetWidth : QPlainTextEdit::NoWrap);
    const bool h = memo->ScrollBars == TScrollStyle::ssHorizontal ||
                   memo->ScrollBars == TScrollStyle::ssBoth;
    const bool v =
        memo->ScrollBars == TScrollStyle::ssVertical || memo->ScrollBars == TScrollStyle::ssBoth;
    w->setHorizontalScrollBarPolicy(h ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
    w->setVerticalScrollBarPolicy(v ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
  }
}

void QtFormPeer::ApplyAll(TControl& control, QWidget* widget) {
  ApplyFlags(control, widget);
  // Content and looks come first and Visible last, so that in a window already on screen a new
  // widget appears complete, not piece by piece.
  for (TPropId id : {TPropId::Bounds, TPropId::Font, TPropId::Color, TPropId::Caption,
                     TPropId::Alignment, TPropId::Items, TPropId::ItemIndex, TPropId::Checked,
                     TPropId::Lines, TPropId::Picture, TPropId::Enabled, TPropId::Visible}) {
    Apply(control, widget, id);
  }
}

void QtFormPeer::Apply(TControl& control, QWidget* widget, TPropId id) {
  const QPalette& appPalette = QApplication::palette();
  switch (id) {
    case TPropId::Bounds:
      widget->setGeometry(control.Left(), control.Top(), control.Width(), control.Height());
      break;
    case TPropId::Enabled:
      widget->setEnabled(control.Enabled);
      break;
    case TPropId::Visible:
      // Also needed for a control that is simply visible: Qt keeps a child hidden if it is added
      // to a window already shown, until it is shown itself.
      widget->setVisible(control.Visible);
      break;
    case TPropId::Caption:
      if (dynamic_cast<TLabel*>(&control)) {
        static_cast<QLabel*>(widget)->setText(ToQString(control.Caption));
      } else if (dynamic_cast<TButton*>(&control) || dynamic_cast<TCheckBox*>(&control)) {
        static_cast<QAbstractButton*>(widget)->setText(ToQString(control.Caption));
      }
      break;
    case TPropId::Font: {
      const TFont& font = control.Font;
      widget->setFont(ToQFont(font));
      const QColor color = ToQColor(font.Color, appPalette);
      if (dynamic_cast<TLabel*>(&control) || dynamic_cast<TCheckBox*>(&control)) {
        SetEnabledColor(widget, QPalette::WindowText, color);
      } else if (dynamic_cast<TComboBox*>(&control)) {
        // Both roles are set, as the entries in the list and the closed box may be drawn with
        // different ones, depending on the style.
        SetEnabledColor(widget, QPalette::Text, color);
        SetEnabledColor(widget, QPalette::ButtonText, color);
      } else if (dynamic_cast<TMemo*>(&control)) {
        SetEnabledColor(widget, QPalette::Text, color);
      }
      break;
    }
    case TPropId::Color:
      if (dynamic_cast<TMemo*>(&control) || dynamic_cast<TComboBox*>(&control)) {
        QPalette pal = widget->palette();
        pal.setColor(QPalette::Base, ToQColor(control.Color, appPalette));
        widget->setPalette(pal);
      }
      break;
    case TPropId::Alignment:
      if (auto* label = dynamic_cast<TLabel*>(&control)) {
        static_cast<QLabel*>(widget)->setAlignment(LabelAlignment(label->Alignment));
      }
      break;
    case TPropId::Items:
    case TPropId::ItemIndex:
      if (auto* list = dynamic_cast<TComboBox*>(&control)) {
        auto* w = static_cast<QComboBox*>(widget);
        const QSignalBlocker block(w);
        if (id == TPropId::Items) {
          QStringList texts;
          for (const AnsiString& s : list->Items.Items()) texts << ToQString(s);
          w->clear();
          w->addItems(texts);
        }
        // Needed after a refill too: Qt selects the first entry when an empty box is filled. With
        // three entries and an ItemIndex of -1, entry 0 would be shown as chosen without this
        // line.
        w->setCurrentIndex(list->ItemIndex);
      }
      break;
    case TPropId::Checked:
      if (auto* box = dynamic_cast<TCheckBox*>(&control)) {
        auto* w = static_cast<QCheckBox*>(widget);
        const QSignalBlocker block(w);
        w->setChecked(box->Checked);
      }
      break;
    case TPropId::Lines:
      if (auto* memo = dynamic_cast<TMemo*>(&control)) {
        auto* w = static_cast<QPlainTextEdit*>(widget);
        QStringList lines;
        for (const AnsiString& s : memo->Lines.Items()) lines << ToQString(s);
        w->setPlainText(lines.join(QLatin1Char('\n')));
        // A replaced text is shown from its beginning, with the cursor there too, wherever the old
        // one had been scrolled to.
        w->moveCursor(QTextCursor::Start);
        w->horizontalScrollBar()->setValue(0);
        w->verticalScrollBar()->setValue(0);
      }
      break;
    case TPropId::Picture:
      if (auto* image = dynamic_cast<TImage*>(&control)) {
        static_cast<QLabel*>(widget)->setPixmap(PixmapFromXpm(image->Picture));
      }
      break;
    case TPropId::TabOrder:
      UpdateTabOrder();
      break;
    case TPropId::Focus:
      // A control with a negative tab order has no focus policy, so a request to focus it is
      // ignored.
      if (widget->focusPolicy() != Qt::NoFocus) widget->setFocus(Qt::OtherFocusReason);
      break;
    case TPropId::Interval:
      break;
  }
}

// A negative tab order takes a control out of the focus altogether, clicks included; the others
// are linked in ascending order, and equal values keep the order in which their widgets were made.
// With A at 2, B at 0, C at -1 and D at 0 the chain is B, D, A, and C cannot be focused.
void QtFormPeer::UpdateTabOrder() {
  std::vector<std::pair<TControl*, QWidget*>> order;
  for (auto& [c, w] : widgets_) {
    if (!TakesFocus(*c)) continue;
    if (c->TabOrder < 0) {
      w->setFocusPolicy(Qt::NoFocus);
    } else {
      w->setFocusPolicy(Qt::StrongFocus);
      order.emplace_back(c, w);
    }
  }
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return a.first->TabOrder < b.first->TabOrder;
  });
  // Qt is told the order pair by pair, each link starting where the last one ended. With fewer
  // than two controls there is nothing to link.
  for (size_t i = 1; i < order.size(); ++i) QWidget::setTabOrder(order[i - 1].second, order[i].second);
}

}  // namespace qt_backend
