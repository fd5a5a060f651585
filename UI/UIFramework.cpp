// The headless UI framework grows here as the application's presenters are built.
namespace murmory::ui {
int frameworkVersion() { return 1; }
}  // namespace murmory::ui
