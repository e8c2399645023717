// The floor of startup_bench: what starting any C++ program built with the same flags costs.
int main() { return 0; }
