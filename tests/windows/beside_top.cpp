// Fixture: a library that imports beside_leaf, which no search path holds.
extern "C" __declspec(dllimport) int beside_leaf_value();

extern "C" __declspec(dllexport) int beside_top_value() { return beside_leaf_value() + 1; }
