/* The floor of a process start: it does nothing. */
int main(void) { return 0; }
