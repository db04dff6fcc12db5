#include "platform/ExtCtrls.h"

#include "platform/Backend.h"
#include "platform/Forms.h"

TTimer::TTimer(TComponent* owner)
    : TComponent(owner), Enabled(this, TPropId::Enabled, true), Interval(this, TPropId::Interval, 1000) {
  Update();
}

TTimer::~TTimer() {
  if (peer_) peer_->Stop();
}

void TTimer::PropertyChanged(TPropId) { Update(); }

void TTimer::Update() {
  bool run = Enabled && Interval > 0u;
  if (!run) {
    if (peer_) peer_->Stop();
    return;
  }
  if (!peer_) peer_ = Backend().CreateTimer([this] { Tick(); });
  // Called only when Enabled or Interval really changed, so a running timer
  // is restarted only by a new interval or by being switched off and on.
  peer_->Start(Interval);
}

void TTimer::Tick() {
  SafeCall([this] { OnTimer(this); });
}
