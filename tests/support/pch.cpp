// Owner of the test suites' precompiled header. An executable, so that the header is built with
// the same position-independence flags as the test executables that reuse it.
int main() { return 0; }
