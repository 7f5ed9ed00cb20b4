// The foundation suites' host (support/host_fixture.h): a fresh module per
// test, the scripted library held open across tests (its journal survives
// the module's unload), and the pacing pause counted instead of slept.
#ifndef PLUGIN_FIXTURE_H
#define PLUGIN_FIXTURE_H

#include "host_fixture.h"

namespace qvtest {

class PluginTest : public HostTest {
 protected:
  // Static: the suites reach it from callbacks and lambdas without `this`.
  static Scripted& scripted() { return library("scripted"); }
};

}  // namespace qvtest

#endif  // PLUGIN_FIXTURE_H
