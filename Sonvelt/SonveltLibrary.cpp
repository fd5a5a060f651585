namespace murmory::sonvelt {
int sonveltLibraryVersion() { return 1; }
}  // namespace murmory::sonvelt
