// A stand-in meeting window with a real toolkit behind it, for the live accessibility tests: GTK 3
// (loaded at run time, so no development files are needed) shows a "Zoom Meeting" window with a
// participant list of two rows (a label and a microphone image each) and one video tile, each
// named for assistive technologies as a meeting app names them. Exits 77 when GTK is missing.
#include <dlfcn.h>

#include <cstdio>
#include <initializer_list>

namespace {

using Widget = void*;

struct Gtk {
  void (*init)(int*, char***);
  Widget (*windowNew)(int);
  void (*windowSetTitle)(Widget, const char*);
  Widget (*boxNew)(int, int);
  Widget (*listBoxNew)();
  Widget (*labelNew)(const char*);
  Widget (*imageNew)();
  void (*containerAdd)(Widget, Widget);
  void (*showAll)(Widget);
  void* (*accessible)(Widget);
  void (*setAccessibleName)(void*, const char*);
  void (*main)();
};

template <class F>
bool bind(void* library, const char* name, F& out) {
  out = reinterpret_cast<F>(dlsym(library, name));
  return out != nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  void* library = dlopen("libgtk-3.so.0", RTLD_NOW | RTLD_GLOBAL);
  if (!library) {
    std::fprintf(stderr, "no GTK 3: %s\n", dlerror());
    return 77;
  }
  Gtk gtk{};
  const bool bound = bind(library, "gtk_init", gtk.init) && bind(library, "gtk_window_new", gtk.windowNew) &&
                     bind(library, "gtk_window_set_title", gtk.windowSetTitle) &&
                     bind(library, "gtk_box_new", gtk.boxNew) && bind(library, "gtk_list_box_new", gtk.listBoxNew) &&
                     bind(library, "gtk_label_new", gtk.labelNew) && bind(library, "gtk_image_new", gtk.imageNew) &&
                     bind(library, "gtk_container_add", gtk.containerAdd) &&
                     bind(library, "gtk_widget_show_all", gtk.showAll) &&
                     bind(library, "gtk_widget_get_accessible", gtk.accessible) &&
                     bind(library, "atk_object_set_name", gtk.setAccessibleName) && bind(library, "gtk_main", gtk.main);
  if (!bound) return 77;
  gtk.init(&argc, &argv);
  auto named = [&](Widget widget, const char* name) {
    gtk.setAccessibleName(gtk.accessible(widget), name);
    return widget;
  };
  constexpr int kTopLevel = 0, kHorizontal = 0, kVertical = 1;
  Widget window = gtk.windowNew(kTopLevel);
  gtk.windowSetTitle(window, "Zoom Meeting");
  Widget column = gtk.boxNew(kVertical, 4);
  Widget list = named(gtk.listBoxNew(), "Participant list");
  struct Row {
    const char* label;
    const char* microphone;
  };
  for (const Row& row : {Row{"Ana Lima (Host, Me)", "Audio unmuted"}, Row{"Bo Chen (talking)", "Audio muted"}}) {
    Widget line = gtk.boxNew(kHorizontal, 4);
    gtk.containerAdd(line, gtk.labelNew(row.label));
    gtk.containerAdd(line, named(gtk.imageNew(), row.microphone));
    gtk.containerAdd(list, line);
  }
  gtk.containerAdd(column, list);
  Widget tile = named(gtk.boxNew(kVertical, 0), "Bo Chen, audio muted, active speaker");
  gtk.containerAdd(tile, gtk.labelNew("Bo Chen"));
  gtk.containerAdd(column, tile);
  gtk.containerAdd(window, column);
  gtk.showAll(window);
  std::puts("ready");
  std::fflush(stdout);
  gtk.main();
  return 0;
}
