// Adds 10 to the leaf's 1, so a call returns 11.
extern "C" int hl_chain_leaf();
extern "C" __attribute__((visibility("default"))) int hl_chain_mid() {
  return 10 + hl_chain_leaf();
}
