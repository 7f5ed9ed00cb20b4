// Bottom of a three-library chain that lies in one directory without rpath.
extern "C" __attribute__((visibility("default"))) int hl_chain_leaf() { return 1; }
