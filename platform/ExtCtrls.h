// The user-interface timer.
#pragma once

#include <memory>

#include "platform/Classes.h"

class ITimerPeer;

// Ticks every Interval milliseconds on the user-interface thread while
// Enabled. Enabled is a switch: enabling a running timer does not restart
// its period; disabling and enabling it again starts a full period.
// Changing the interval of a running timer starts a full period of the new
// interval.
class TTimer : public TComponent {
 public:
  explicit TTimer(TComponent* owner);
  ~TTimer() override;

  TProp<bool> Enabled;
  TProp<unsigned> Interval;
  TNotifyEvent OnTimer;

  void PropertyChanged(TPropId id) override;

 private:
  void Update();
  void Tick();
  std::unique_ptr<ITimerPeer> peer_;
};
