// Entry of the notifier program.
int main() { return 1; }
