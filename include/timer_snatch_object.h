// Series snapshot timer.
#ifndef TIMER_SNATCH_OBJECT_H
#define TIMER_SNATCH_OBJECT_H

template <class TAction>
class CTimerSnatchObject {
 public:
  virtual ~CTimerSnatchObject() {}
};

#endif  // TIMER_SNATCH_OBJECT_H
