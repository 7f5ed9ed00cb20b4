// The reference library's suites' set-up: a library port of the test's
// own, made by Init and GetPort before each test, opened as the suite asks
// and with the frame log registered; FreePort and Cleanup after it.
#ifndef ORVA_REF_PORT_FIXTURE_H
#define ORVA_REF_PORT_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>

#include "reference_tests_common.h"

namespace reftest {

class RefPortTest : public ::testing::Test {
 protected:
  enum class Open { kNone, kFile, kStream };  // kFile: the MP4 test clip

  explicit RefPortTest(Open open, bool frames = true) : open_(open), frames_(frames) {}

  void SetUp() override {
    ASSERT_TRUE(L().ORVA_FILTER_Init());
    port_ = L().ORVA_FILTER_GetPort();
    ASSERT_GE(port_, 0);
    if (open_ == Open::kFile) {
      ASSERT_TRUE(L().ORVA_FILTER_OpenFile(port_, ClipPath(Clip::kMp4).c_str()));
    } else if (open_ == Open::kStream) {
      ASSERT_TRUE(L().ORVA_FILTER_OpenStream(port_));
    }
    if (frames_) {
      ASSERT_TRUE(L().ORVA_FILTER_SetDecVideoCallBack(port_, FrameLog::Callback,
                                                      reinterpret_cast<QvUserValue>(&log_)));
    }
  }
  void TearDown() override {
    // A case may have ended the port or the library itself.
    L().ORVA_FILTER_FreePort(port_);
    if (!cleaned_up_) L().ORVA_FILTER_Cleanup();
  }

  std::int32_t port_ = -1;
  bool cleaned_up_ = false;  // set by a case that called Cleanup itself
  FrameLog log_{false};      // registered when the suite asks for frames

 private:
  const Open open_;
  const bool frames_;
};

}  // namespace reftest

#endif  // ORVA_REF_PORT_FIXTURE_H
