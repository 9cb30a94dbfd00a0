// Placeholder until the entry point is written.
int main() { return 0; }
