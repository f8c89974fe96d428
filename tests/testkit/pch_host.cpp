// The program that builds the precompiled header every test program reuses; it
// holds no tests, so no test program waits for another to be built first.
int main() { return 0; }
