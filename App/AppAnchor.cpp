namespace murmory::app {
int applicationVersion() { return 1; }
}  // namespace murmory::app
