/*
 * Shows the loopback server's page in a GTK window with a WebKit view, and gives server threads
 * file dialogs and window operations through WindowHost. run_window() builds the window, runs the
 * hook, hands the window to the server and starts it, and only then loads the page and enters the
 * main loop. Requests from server threads cross to the GTK thread through on_gtk_thread(), while
 * two atomic flags carry the state both sides use. Destroying the window stops the server and ends
 * the process from within the signal handler.
 */
#include "shell/window.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <stdexcept>

#include "server/embedded_page.hpp"

namespace kestrum {
namespace {

constexpr int kWidth = 1400;
constexpr int kHeight = 900;

// Runs `fn` on the GTK thread and waits for its result.
template <class T, class F>
T on_gtk_thread(F&& fn) {
  // On the heap because GLib owns it once handed over: the destroy notify given below deletes it
  // after `fn` has run.
  struct Call {
    std::decay_t<F> fn;
    std::promise<T> result;
  };
  auto* call = new Call{std::forward<F>(fn), {}};
  // Taken before the hand-over, as the call may have run and been deleted by the time
  // g_main_context_invoke_full returns.
  std::future<T> future = call->result.get_future();
  // On the thread that owns the main context GLib runs the function at once, so get() finds its
  // result ready; from another thread it is queued and get() blocks until the main loop reaches
  // it.
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* c = static_cast<Call*>(data);
        try {
          if constexpr (std::is_void_v<T>) {
            c->fn();
            c->result.set_value();
          } else {
            c->result.set_value(c->fn());
          }
        } catch (...) {
          // An exception must not unwind through GLib's C frames; the promise carries it to the
          // waiting thread, where get() throws it again.
          c->result.set_exception(std::current_exception());
        }
        return G_SOURCE_REMOVE;
      },
      call, [](gpointer data) { delete static_cast<Call*>(data); });
  return future.get();
}

// Decodes an image built into the program, or gives null when it is missing or cannot be decoded.
// The caller owns the reference returned.
GdkPixbuf* embedded_icon(const char* path) {
  const EmbeddedFile* file = find_embedded_file(path);
  if (file == nullptr) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(file->bytes.data()),
                              file->bytes.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns the pixbuf and drops it at the unref below, so a reference of our own is
    // needed.
    if (pixbuf != nullptr) g_object_ref(pixbuf);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pixbuf;
}

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const FileFilter& filter : filters) {
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
    for (const std::string& ext : filter.extensions) {
      if (ext == "*") {
        gtk_file_filter_add_pattern(gtk_filter, "*");
        continue;
      }
      // Patterns are case-sensitive: "LENS.KST" should show under "kst" too.
      std::string upper = ext;
      for (char& c : upper) c = static_cast<char>(g_ascii_toupper(c));
      gtk_file_filter_add_pattern(gtk_filter, ("*." + ext).c_str());
      // The extension "kst" gives *.kst and *.KST, but a mixed *.Kst is not matched; "7" has no
      // capitals and gets one pattern.
      if (upper != ext) gtk_file_filter_add_pattern(gtk_filter, ("*." + upper).c_str());
    }
    // The chooser takes over the filter's floating reference, so there is nothing to release here.
    gtk_file_chooser_add_filter(chooser, gtk_filter);
  }
}

// Widgets are touched on the GTK thread only: the WindowHost overrides cross over to it, and the
// static handlers are called on it. These get `this` as their user data, so the object must stay
// where it is while the window lives.
class MainWindow final : public WindowHost {
 public:
  explicit MainWindow(LoopbackServer& server) : server_(server) {}

  void build() {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (window_ == nullptr) throw std::runtime_error("cannot create the window");
    gtk_widget_set_name(window_, "main");
    gtk_window_set_title(GTK_WINDOW(window_), "Kestrum");
    gtk_window_set_default_size(GTK_WINDOW(window_), kWidth, kHeight);
    set_background();
    set_icons();

    // Ephemeral: WebKit writes none of the page's browser data to disk.
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
    // A proxy set for the desktop must not be asked for the loopback address.
    webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY,
                                                           nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    // The context keeps its own reference to the data manager, and the view one to the context, so
    // both of ours can go.
    g_object_unref(data);
    GtkWidget* view = webkit_web_view_new_with_context(context);
    g_object_unref(context);
    if (view == nullptr) throw std::runtime_error("cannot create the web view");
    view_ = WEBKIT_WEB_VIEW(view);
    // The same #1D1D1D as the window behind it; the view would otherwise be white until the page
    // paints.
    const GdkRGBA background{0x1D / 255.0, 0x1D / 255.0, 0x1D / 255.0, 1.0};
    webkit_web_view_set_background_color(view_, &background);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    gtk_container_add(GTK_CONTAINER(window_), view);

    g_signal_connect(view, "decide-policy", G_CALLBACK(&MainWindow::on_decide_policy), this);
    g_signal_connect(view, "create", G_CALLBACK(&MainWindow::on_create), this);
    g_signal_connect(view, "permission-request", G_CALLBACK(&MainWindow::on_permission), this);
    g_signal_connect(view, "script-dialog", G_CALLBACK(&MainWindow::on_script_dialog), this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(&MainWindow::on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(&MainWindow::on_destroy), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(&MainWindow::on_state), this);
    gtk_widget_show_all(window_);
  }

  void load(const std::string& url) {
    // Set before the load, as the first navigation is judged against it too. The file name is
    // appended as it stands, so `url` must end in a slash.
    allowed_prefix_ = url;
    webkit_web_view_load_uri(view_, (url + "index.html").c_str());
  }

  // ---- WindowHost, called from server threads ----------------------------

  std::optional<std::string> open_dialog(const std::vector<FileFilter>& filters) override {
    // The server thread blocks until the user answers, which also keeps the captured references
    // valid.
    return on_gtk_thread<std::optional<std::string>>(
        [&] { return run_chooser(GTK_FILE_CHOOSER_ACTION_OPEN, filters, std::nullopt); });
  }

  std::optional<std::string> save_dialog(const std::vector<FileFilter>& filters,
                                         const std::optional<std::string>& default_path) override {
    return on_gtk_thread<std::optional<std::string>>(
        [&] { return run_chooser(GTK_FILE_CHOOSER_ACTION_SAVE, filters, default_path); });
  }

  // Arguments are checked on the calling thread, and a bad one or an unknown operation throws
  // std::invalid_argument before anything changes. Operations without a result give null.
  Json window_op(std::string_view op, const Json& args) override {
    if (op == "destroy") {
      // Skips the close hook, as no delete-event is sent; on_destroy() then ends the process.
      on_gtk_thread<void>([this] { gtk_widget_destroy(window_); });
      return nullptr;
    }
    if (op == "close") {
      // Takes the path of the title bar's close button, through on_delete(), so the page may still
      // hold the close.
      on_gtk_thread<void>([this] { gtk_window_close(GTK_WINDOW(window_)); });
      return nullptr;
    }
    if (op == "set-title") {
      const auto it = args.find("title");
      if (it == args.end() || !it->is_string()) throw std::invalid_argument("set-title needs a text 'title'");
      const std::string title = it->get<std::string>();
      on_gtk_thread<void>([&] { gtk_window_set_title(GTK_WINDOW(window_), title.c_str()); });
      return nullptr;
    }
    // The state last reported by on_state(), not the last one asked for: just after set-fullscreen
    // it can still be the old one.
    if (op == "is-fullscreen") return fullscreen_.load();
    if (op == "set-fullscreen") {
      const bool on = flag(args, "fullscreen");
      on_gtk_thread<void>([&] {
        if (on) {
          gtk_window_fullscreen(GTK_WINDOW(window_));
        } else {
          gtk_window_unfullscreen(GTK_WINDOW(window_));
        }
      });
      return nullptr;
    }
    if (op == "close-hook") {
      close_hook_ = flag(args, "enabled");
      return nullptr;
    }
    throw std::invalid_argument("unknown window operation '" + std::string(op) + "'");
  }

 private:
  static bool flag(const Json& args, const char* key) {
    const auto it = args.find(key);
    if (it == args.end() || !it->is_boolean()) {
      throw std::invalid_argument(std::string("expected a boolean '") + key + "'");
    }
    return it->get<bool>();
  }

  void set_background() {
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, "#main { background-color: #1D1D1D; }", -1, nullptr);
    // "#main" matches the widget name given in build(). A provider added to one widget's style
    // context does not reach its children.
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
  }

  void set_icons() {
    GList* icons = nullptr;
    for (const char* path : {"icons/32x32.png", "icons/128x128.png"}) {
      if (GdkPixbuf* icon = embedded_icon(path)) icons = g_list_append(icons, icon);
    }
    if (icons != nullptr) {
      gtk_window_set_icon_list(GTK_WINDOW(window_), icons);
      // The window has taken references of its own, so the list goes together with those that
      // embedded_icon() returned.
      g_list_free_full(icons, g_object_unref);
    }
  }

  // For the GTK thread only: gtk_dialog_run spins a nested main loop, so the window and queued
  // calls are still served while the dialog is open. None means cancelled, or a choice without a
  // local path.
  std::optional<std::string> run_chooser(GtkFileChooserAction action,
                                         const std::vector<FileFilter>& filters,
                                         const std::optional<std::string>& default_path) {
    const bool saving = action == GTK_FILE_CHOOSER_ACTION_SAVE;
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        saving ? "Save File" : "Open File", GTK_WINDOW(window_), action, "_Cancel",
        GTK_RESPONSE_CANCEL, saving ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    add_filters(chooser, filters);
    if (saving) {
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      if (default_path && !default_path->empty()) {
        const std::string& path = *default_path;
        const auto slash = path.rfind('/');
        if (slash == std::string::npos) {
          gtk_file_chooser_set_current_name(chooser, path.c_str());
        } else {
          // The slash stays with the folder: "/home/a/lens.kst" gives "/home/a/" and "lens.kst",
          // and "/lens.kst" gives "/" rather than an empty folder.
          gtk_file_chooser_set_current_folder(chooser, path.substr(0, slash + 1).c_str());
          gtk_file_chooser_set_current_name(chooser, path.substr(slash + 1).c_str());
        }
      }
    }
    std::optional<std::string> chosen;
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      if (gchar* name = gtk_file_chooser_get_filename(chooser)) {
        chosen = name;
        g_free(name);
      }
    }
    // `chooser` is this same widget, so the name has to be read before this.
    gtk_widget_destroy(dialog);
    return chosen;
  }

  bool allowed(const char* uri) const {
    return uri != nullptr && std::string_view(uri).rfind(allowed_prefix_, 0) == 0;
  }

  // TRUE tells WebKit that the decision is made here; FALSE leaves it to WebKit's default
  // handling, as for allowed navigations and for responses.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, MainWindow* self) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      WebKitURIRequest* request = webkit_navigation_action_get_request(action);
      if (!self->allowed(webkit_uri_request_get_uri(request))) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    return FALSE;
  }

  // Giving back no view refuses the window that a script's window.open() asks for.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, MainWindow*) { return nullptr; }

  static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, MainWindow*) {
    webkit_permission_request_deny(request);
    return TRUE;
  }

  // A plain alert() gets a native message box; confirm and prompt keep WebKit's own.
  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, MainWindow* self) {
    if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_ALERT) return FALSE;
    // The page's text goes in as an argument of "%s": used as the format itself, a percent sign in
    // it would be read as a directive.
    GtkWidget* box = gtk_message_dialog_new(GTK_WINDOW(self->window_), GTK_DIALOG_MODAL,
                                            GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s",
                                            webkit_script_dialog_get_message(dialog));
    gtk_window_set_title(GTK_WINDOW(box), "Kestrum");
    gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
    return TRUE;
  }

  // With the page's close hook on, a close is held and the page is told; it
  // answers with "destroy" (or keeps the window open).
  static gboolean on_delete(GtkWidget*, GdkEvent*, MainWindow* self) {
    // Held only while the page can hear it: with no event stream open the
    // request would be lost and the window could never close.
    if (!self->close_hook_ || self->server_.events().stream_count() == 0) return FALSE;
    // TRUE below keeps GTK's default handler from destroying the window.
    self->server_.events().emit("close-requested", nullptr);
    return TRUE;
  }

  // SIGTERM, SIGINT, SIGHUP: leave as a closed window does, hook or not.
  static gboolean on_stop_signal(gpointer data) {
    // GLib calls this from the main loop, not inside the signal handler itself, so GTK may be used
    // here.
    gtk_widget_destroy(static_cast<MainWindow*>(data)->window_);
    return G_SOURCE_REMOVE;
  }

 public:
  void watch_stop_signals() {
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(signal, &MainWindow::on_stop_signal, this);
  }

 private:
  static void on_destroy(GtkWidget*, MainWindow* self) {
    // Running tasks are not waited for: they only compute, and the server's
    // closing stops every run anyway.
    self->server_.stop();
    // _Exit runs no destructors and need not flush open streams, hence the flush first. Locals of
    // run_window() are thus not torn down under threads still computing.
    std::fflush(nullptr);
    std::_Exit(0);
  }

  static gboolean on_state(GtkWidget*, GdkEventWindowState* event, MainWindow* self) {
    self->fullscreen_ = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    return FALSE;
  }

  LoopbackServer& server_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::string allowed_prefix_;
  // Written by server threads and read on the GTK thread; fullscreen_ goes the other way.
  std::atomic<bool> close_hook_{false};
  std::atomic<bool> fullscreen_{false};
};

}  // namespace

int run_window(ServerConfig config, const std::function<void()>& setup_hook) {
  // gtk_init() would end the process by itself without a display; this form returns, so the user
  // can be told about --serve.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::cerr << "error while running the application: cannot open a display. "
                 "Run kestrum --serve and open the printed address in a browser."
              << std::endl;
    return 1;
  }
  LoopbackServer server(std::move(config));
  // Holds a reference to the server, which is therefore declared first and destroyed last.
  MainWindow window(server);
  try {
    window.build();
  } catch (const std::exception& e) {
    std::cerr << "setting up the application failed: " << e.what() << std::endl;
    return 1;
  }
  // The hook runs once the window exists and before the first request.
  setup_hook();
  // Set before the start, so that even the first request finds the window.
  server.set_window(&window);
  try {
    server.start();
  } catch (const std::exception& e) {
    std::cerr << "error while running the application: " << e.what() << std::endl;
    return 1;
  }
  window.watch_stop_signals();
  window.load(server.base_url());
  // Calls that server threads have queued since the start are run from here on.
  gtk_main();
  return 0;
}

}  // namespace kestrum
