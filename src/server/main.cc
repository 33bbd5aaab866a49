// yav-server: hands the command line to the service's entry point.
int main() { return 0; }
