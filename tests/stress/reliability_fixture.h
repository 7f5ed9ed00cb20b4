// A fixture for the reliability suites that drive the module with the
// scripted library (support/host_fixture.h): a fresh module per test (and
// per table row through restart()), the library held open across tests
// with GetLastErr answering 42, the pacing pause counted instead of slept,
// and the journal read as "calls since last asked".
#ifndef RELIABILITY_FIXTURE_H
#define RELIABILITY_FIXTURE_H

#include "host_fixture.h"

namespace qvrel {

class ModuleTest : public qvtest::HostTest {
 protected:
  ModuleTest() : qvtest::HostTest(setup()) {}
  // Static: the suites reach it from callbacks and lambdas without `this`.
  static qvtest::Scripted& scripted() { return library("scripted"); }

 private:
  static qvtest::HostSetup setup() {
    qvtest::HostSetup s;
    s.scriptLastError = true;
    return s;
  }
};

}  // namespace qvrel

#endif  // RELIABILITY_FIXTURE_H
