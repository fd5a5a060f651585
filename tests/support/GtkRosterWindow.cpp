// A stand-in meeting window with a real toolkit behind it, for the live accessibility tests: GTK 3
// (loaded at run time, so no development files are needed) shows a "Zoom Meeting" window with a
// participant list of two rows (a label and a microphone image each) and one video tile, each
// named for assistive technologies as a meeting app names them. Exits 77 when GTK is missing.
// Lines on standard input change the list: "add NAME|MICROPHONE", "rename ROW|NAME",
// "mic ROW|MICROPHONE", "remove ROW" (rows numbered from 0 in the order they were added).
#include <dlfcn.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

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
  Widget (*parent)(Widget);
  void (*main)();
  void (*labelSetText)(Widget, const char*);
  void (*destroy)(Widget);
  unsigned (*unixFdAdd)(int, int, int (*)(int, int, void*), void*);
};

struct Row {
  Widget line;
  Widget label;
  Widget microphone;
};

struct Window {
  Gtk gtk;
  Widget list;
  std::vector<Row> rows;
  std::string pending;

  void name(Widget widget, const char* text) { gtk.setAccessibleName(gtk.accessible(widget), text); }
  void add(const std::string& label, const std::string& microphone) {
    Row row{gtk.boxNew(0, 4), gtk.labelNew(label.c_str()), gtk.imageNew()};
    name(row.microphone, microphone.c_str());
    gtk.containerAdd(row.line, row.label);
    gtk.containerAdd(row.line, row.microphone);
    gtk.containerAdd(list, row.line);
    gtk.showAll(list);
    rows.push_back(row);
  }
  void command(const std::string& line) {
    const auto space = line.find(' ');
    const std::string verb = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    const auto bar = rest.find('|');
    const std::string first = rest.substr(0, bar), second = bar == std::string::npos ? "" : rest.substr(bar + 1);
    if (verb == "add") return add(first, second);
    const auto index = static_cast<std::size_t>(std::atoi(first.c_str()));
    if (index >= rows.size()) return;
    if (verb == "rename") gtk.labelSetText(rows[index].label, second.c_str());
    if (verb == "mic") name(rows[index].microphone, second.c_str());
    // The list row that wraps the line goes with it.
    if (verb == "remove") gtk.destroy(gtk.parent(rows[index].line));
  }
};

int onInput(int fd, int, void* data) {
  auto* window = static_cast<Window*>(data);
  char buffer[512];
  const ssize_t n = read(fd, buffer, sizeof buffer);
  if (n <= 0) return 0;
  window->pending.append(buffer, static_cast<std::size_t>(n));
  for (auto end = window->pending.find('\n'); end != std::string::npos; end = window->pending.find('\n')) {
    window->command(window->pending.substr(0, end));
    window->pending.erase(0, end + 1);
  }
  std::puts("done");
  std::fflush(stdout);
  return 1;
}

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
  static Window window{};
  Gtk& gtk = window.gtk;
  const bool bound = bind(library, "gtk_init", gtk.init) && bind(library, "gtk_window_new", gtk.windowNew) &&
                     bind(library, "gtk_window_set_title", gtk.windowSetTitle) &&
                     bind(library, "gtk_box_new", gtk.boxNew) && bind(library, "gtk_list_box_new", gtk.listBoxNew) &&
                     bind(library, "gtk_label_new", gtk.labelNew) && bind(library, "gtk_image_new", gtk.imageNew) &&
                     bind(library, "gtk_container_add", gtk.containerAdd) &&
                     bind(library, "gtk_widget_show_all", gtk.showAll) &&
                     bind(library, "gtk_widget_get_accessible", gtk.accessible) &&
                     bind(library, "atk_object_set_name", gtk.setAccessibleName) &&
                     bind(library, "gtk_widget_get_parent", gtk.parent) && bind(library, "gtk_main", gtk.main) &&
                     bind(library, "gtk_label_set_text", gtk.labelSetText) &&
                     bind(library, "gtk_widget_destroy", gtk.destroy) && bind(library, "g_unix_fd_add", gtk.unixFdAdd);
  if (!bound) return 77;
  gtk.init(&argc, &argv);
  constexpr int kTopLevel = 0, kVertical = 1, kReadable = 1;
  Widget top = gtk.windowNew(kTopLevel);
  gtk.windowSetTitle(top, "Zoom Meeting");
  Widget column = gtk.boxNew(kVertical, 4);
  window.list = gtk.listBoxNew();
  window.name(window.list, "Participant list");
  gtk.containerAdd(column, window.list);
  window.add("Ana Lima (Host, Me)", "Audio unmuted");
  window.add("Bo Chen (talking)", "Audio muted");
  Widget tile = gtk.boxNew(kVertical, 0);
  window.name(tile, "Bo Chen, audio muted, active speaker");
  gtk.containerAdd(tile, gtk.labelNew("Bo Chen"));
  gtk.containerAdd(column, tile);
  gtk.containerAdd(top, column);
  gtk.showAll(top);
  gtk.unixFdAdd(0, kReadable, onInput, &window);
  std::puts("ready");
  std::fflush(stdout);
  gtk.main();
  return 0;
}
