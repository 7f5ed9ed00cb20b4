// Fixture: the dependency that lies only in the directory of the library
// importing it.
extern "C" __declspec(dllexport) int beside_leaf_value() { return 4242; }
