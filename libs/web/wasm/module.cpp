// The module has no main work of its own: the page calls its exports.
int main() { return 0; }
