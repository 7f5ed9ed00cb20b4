// Windows only: the DLL that the unresolved variant imports from and that
// is never placed beside it.
extern "C" __declspec(dllexport) int scripted_unresolved_symbol() { return 1; }
