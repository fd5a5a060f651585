namespace murmory::ai {
int intelligenceLibraryVersion() { return 1; }
}  // namespace murmory::ai
