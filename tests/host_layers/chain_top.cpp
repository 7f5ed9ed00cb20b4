// Adds 100 to the middle library's 11: 111 needs all three.
extern "C" int hl_chain_mid();
extern "C" __attribute__((visibility("default"))) int hl_chain_top() {
  return 100 + hl_chain_mid();
}
