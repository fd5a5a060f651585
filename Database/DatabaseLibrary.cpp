namespace murmory::db {
// Anchors the shared library until its stores land.
int databaseLibraryVersion() { return 1; }
}  // namespace murmory::db
