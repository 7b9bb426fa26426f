/*
 * Implements WindowToolkit with GTK and WebKitGTK; the module exports zavrix_make_window_toolkit
 * so the loader can build it. create_window only records a WindowEntry until the loop runs.
 * run_impl makes the shared web context, shows every entry and then blocks in gtk_main until
 * on_destroy removes the last entry. Each web view gets a user script that defines the bridge,
 * plus a message channel whose calls on_script_message dispatches into the entry's BridgeMethods.
 * Window operations look up their entry by id on the GUI thread, and navigation goes through
 * judge_navigation, with outside addresses handed to the open_outside callback.
 */
#include "desktop/window_gtk.h"

#include "desktop/navigation.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace zavrix {
namespace {

// The page posts its calls on this channel.
constexpr const char* kChannel = "zavrix";

// A deleter that releases a GObject reference; null is skipped because g_object_unref rejects it.
template <class T>
struct GObjectUnref {
  void operator()(T* object) const {
    if (object) g_object_unref(object);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref<T>>;

// A deleter that frees strings allocated by glib.
struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};
using GText = std::unique_ptr<char, GFreeDeleter>;

// GTK may only be touched from the thread that runs its loop. WebKit delivers
// the page's calls there already; a call from any other thread is handed over
// and waited for.
template <class F>
auto on_gui_thread(F f) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  // The task lives on this stack frame; a queued source may point at it because result.get() waits
  // until the task has run.
  std::packaged_task<R()> task(std::move(f));
  std::future<R> result = task.get_future();
  // Runs at once when the calling thread owns (or can take) the main context.
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        (*static_cast<std::packaged_task<R()>*>(data))();
        // G_SOURCE_REMOVE makes a queued call run only once.
        return G_SOURCE_REMOVE;
      },
      &task);
  // Blocks until the task has run; an exception thrown inside f is rethrown here to the caller.
  return result.get();
}

// A JavaScript string literal holding `text`.
std::string js_string(const std::string& text) {
  std::string out = "\"";
  for (const unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == '<' || c == '>') {
      char buf[8];
      // An unsigned char fills at most four hex digits, so eight bytes hold the six characters and
      // the terminator.
      g_snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Defines window.zavrixBridge in the window's own pages only: each method
// posts {method, args} and returns the Promise that carries the answer.
std::string bridge_script(const WindowSettings& settings, const BridgeMethods& methods) {
  // Builds a JavaScript array literal of the method names, for example
  // ["choose_folder","minimize_window"], with a comma only after the first item.
  std::string names = "[";
  for (const auto& [name, method] : methods) {
    if (names.size() > 1) names += ",";
    names += js_string(name);
  }
  names += "]";
  // The script returns early in frames, on pages of another origin and where the channel is
  // missing, and then leaves zavrixBridge undefined. Otherwise it defines the property frozen and
  // non-configurable, so page code cannot replace the methods, and every argument is turned into a
  // string before it is posted.
  return "(function () {\n"
         "  'use strict';\n"
         "  if (window.top !== window) return;\n"
         "  if (window.location.origin !== new URL(" + js_string(settings.url) + ").origin) return;\n"
         "  var handlers = window.webkit && window.webkit.messageHandlers;\n"
         "  var channel = handlers && handlers[" + js_string(kChannel) + "];\n"
         "  if (!channel) return;\n"
         "  var post = channel.postMessage.bind(channel);\n"
         "  var bridge = {};\n"
         "  " + names + ".forEach(function (name) {\n"
         "    bridge[name] = function () {\n"
         "      var args = Array.prototype.map.call(arguments, String);\n"
         "      return post({method: name, args: args});\n"
         "    };\n"
         "  });\n"
         "  Object.defineProperty(window, 'zavrixBridge', {\n"
         "    value: Object.freeze(bridge), enumerable: true, writable: false, configurable: false\n"
         "  });\n"
         "})();\n";
}

// "scheme://host/*" for the window's own address.
std::string injection_pattern(const std::string& url) {
  // An address without a host throws ToolkitError, and show() lets that reach run_impl.
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri || !g_uri_get_host(uri)) {
    if (uri) g_uri_unref(uri);
    throw ToolkitError("the window's address is not a web address: " + url);
  }
  std::string pattern = std::string(g_uri_get_scheme(uri)) + "://" + g_uri_get_host(uri) + "/*";
  g_uri_unref(uri);
  return pattern;
}

// Maps the bridge's edge names onto GDK's edges; the final return is reached only for values
// outside the enum.
GdkWindowEdge gdk_edge(ResizeEdge edge) {
  switch (edge) {
    case ResizeEdge::north: return GDK_WINDOW_EDGE_NORTH;
    case ResizeEdge::south: return GDK_WINDOW_EDGE_SOUTH;
    case ResizeEdge::east: return GDK_WINDOW_EDGE_EAST;
    case ResizeEdge::west: return GDK_WINDOW_EDGE_WEST;
    case ResizeEdge::north_east: return GDK_WINDOW_EDGE_NORTH_EAST;
    case ResizeEdge::north_west: return GDK_WINDOW_EDGE_NORTH_WEST;
    case ResizeEdge::south_east: return GDK_WINDOW_EDGE_SOUTH_EAST;
    case ResizeEdge::south_west: return GDK_WINDOW_EDGE_SOUTH_WEST;
  }
  return GDK_WINDOW_EDGE_SOUTH_EAST;
}

class GtkToolkit;

// The mouse button last pressed on the page, for dragging a frameless window.
struct ButtonPress {
  // down is set by a press on the page and cleared by its release or by the start of a drag;
  // begin_move and begin_resize act only while it is set.
  bool down = false;
  guint button = 0;
  double x_root = 0;
  double y_root = 0;
  guint32 time = GDK_CURRENT_TIME;
};

// One window's state. It is held through unique_ptr so its address stays fixed, because that
// address is the user data of every signal handler that show() connects. window and view stay null
// until show() runs.
struct WindowEntry {
  GtkToolkit* owner = nullptr;
  WindowId id = 0;
  WindowSettings settings;
  BridgeMethods bridge;
  GtkWidget* window = nullptr;  // set once shown
  WebKitWebView* view = nullptr;
  // Once set, windows() and shown() skip the entry, even before its widget is gone.
  bool closing = false;
  // Mirrors the last window-state event; toggle_fullscreen reads it to choose a direction.
  bool fullscreen = false;
  ButtonPress press;
};

class GtkToolkit final : public WindowToolkit {
 public:
  explicit GtkToolkit(std::function<void(const std::string&)> open_outside)
      : open_outside_(std::move(open_outside)) {}

  // Drops the reference to the shared web context that make_context took.
  ~GtkToolkit() override {
    if (context_) g_object_unref(context_);
  }

 protected:
  bool start_impl() override {
    // Later calls return true at once, so show_error can start GTK whether or not the launcher
    // already did.
    if (initialised_) return true;
    // WM_CLASS "zavrix", so desktops match the window to its launcher entry.
    g_set_prgname("zavrix");
    // gtk_init_check reports failure instead of aborting, which lets the caller fall back when GTK
    // cannot start.
    initialised_ = gtk_init_check(nullptr, nullptr) == TRUE;
    return initialised_;
  }

  WindowId create_window_impl(const WindowSettings& settings, BridgeMethods bridge) override {
    return on_gui_thread([&] {
      auto entry = std::make_unique<WindowEntry>();
      entry->owner = this;
      // Ids count up from 1 and are never reused, so each id names at most one entry.
      entry->id = ++last_id_;
      entry->settings = settings;
      entry->bridge = std::move(bridge);
      const WindowId id = entry->id;
      entries_.push_back(std::move(entry));
      // Before the loop runs the entry only waits in entries_; once it runs, a new window is shown
      // at once.
      if (running_) show(*entries_.back());
      return id;
    });
  }

  void run_impl(const GuiOptions& options) override {
    // Preconditions: start must have succeeded and at least one window must have been created.
    if (!initialised_) throw ToolkitError("the window toolkit is not started");
    if (entries_.empty()) throw ToolkitError("no window to show");
    // Made before any show(), since every web view is built on this context.
    make_context(options);
    try {
      for (auto& entry : entries_) show(*entry);
    } catch (...) {
      // No half-made windows stay on screen when the caller falls back.
      std::vector<GtkWidget*> shown_windows;
      for (auto& entry : entries_) {
        if (entry->window) shown_windows.push_back(entry->window);
      }
      // Destroying fires on_destroy, which erases entries, so the pointers are gathered first
      // rather than walking entries_ while it shrinks. running_ is still false, so on_destroy does
      // not quit a loop.
      for (GtkWidget* window : shown_windows) gtk_widget_destroy(window);
      throw;
    }
    // Set only here, so on_destroy quits the loop only for windows closed while gtk_main runs.
    running_ = true;
    gtk_main();
    // gtk_main returns once on_destroy has quit it for the last entry.
    running_ = false;
  }

  std::vector<WindowId> windows_impl() const override {
    return on_gui_thread([&] {
      std::vector<WindowId> open;
      for (const auto& entry : entries_) {
        // Entries being closed are left out, so Api never takes a closing window as its first
        // window.
        if (!entry->closing) open.push_back(entry->id);
      }
      return open;
    });
  }

  std::optional<std::vector<std::string>> choose_folder_impl(WindowId id) override {
    return on_gui_thread([&]() -> std::optional<std::vector<std::string>> {
      // shown() throws ToolkitError for an id that is unknown, closing or not shown yet, and
      // on_gui_thread passes that back to the caller; the same holds for every window operation
      // below.
      WindowEntry& entry = shown(id);
      GObjectPtr<GtkFileChooserNative> dialog(gtk_file_chooser_native_new(
          nullptr, GTK_WINDOW(entry.window), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr,
          nullptr));
      gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog.get()), TRUE);
      // Holds this call, and the page's Promise, until the dialog is closed;
      // the window stays responsive meanwhile.
      const gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog.get()));
      // Cancelling or dismissing the dialog gives an empty optional, which Api turns into "".
      if (response != GTK_RESPONSE_ACCEPT) return std::nullopt;
      GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog.get()));
      std::vector<std::string> paths;
      bool readable = true;
      // Each name is converted from the file system's encoding to UTF-8; one failed conversion
      // marks the whole answer unreadable.
      for (GSList* f = files; f; f = f->next) {
        GText utf8(g_filename_to_utf8(static_cast<const char*>(f->data), -1, nullptr, nullptr,
                                      nullptr));
        if (!utf8) readable = false;
        else paths.emplace_back(utf8.get());
      }
      // The list is freed before the throw below, whichever way the loop ended.
      g_slist_free_full(files, g_free);
      // An unconvertible name throws instead of giving a partial list; Api then answers "".
      if (!readable) throw ToolkitError("the chosen folder's name is not valid text");
      return paths;
    });
  }

  void minimize_impl(WindowId id) override {
    on_gui_thread([&] { gtk_window_iconify(GTK_WINDOW(shown(id).window)); });
  }

  void maximize_impl(WindowId id) override {
    on_gui_thread([&] { gtk_window_maximize(GTK_WINDOW(shown(id).window)); });
  }

  void restore_impl(WindowId id) override {
    on_gui_thread([&] {
      GtkWindow* window = GTK_WINDOW(shown(id).window);
      // Also deiconifies, so a restore brings back a minimised window as well.
      gtk_window_unmaximize(window);
      gtk_window_deiconify(window);
    });
  }

  std::optional<bool> is_maximized_impl(WindowId id) override {
    // The gboolean always converts into a filled optional, so this never answers empty.
    return on_gui_thread(
        [&]() -> std::optional<bool> { return gtk_window_is_maximized(GTK_WINDOW(shown(id).window)); });
  }

  void toggle_fullscreen_impl(WindowId id) override {
    on_gui_thread([&] {
      WindowEntry& entry = shown(id);
      // The direction comes from the flag that on_window_state keeps, not from a query to GTK.
      if (entry.fullscreen) {
        gtk_window_unfullscreen(GTK_WINDOW(entry.window));
      } else {
        gtk_window_fullscreen(GTK_WINDOW(entry.window));
      }
    });
  }

  void destroy_impl(WindowId id) override {
    on_gui_thread([&] {
      WindowEntry& entry = shown(id);
      // Set first, so windows() and shown() stop listing the entry at once.
      entry.closing = true;
      gtk_widget_hide(entry.window);
      // The call may come from the page's own message handler: take the web
      // view down once that has returned.
      GtkWidget* window = entry.window;
      // The idle callback receives the widget, not the entry; its destruction then fires
      // on_destroy, which erases the entry.
      g_idle_add(
          [](gpointer w) -> gboolean {
            gtk_widget_destroy(GTK_WIDGET(w));
            return G_SOURCE_REMOVE;
          },
          window);
    });
  }

  void begin_move_impl(WindowId id) override {
    on_gui_thread([&] {
      WindowEntry& entry = shown(id);
      // Only a press still held on the page starts a drag; when none is recorded, the call does
      // nothing.
      if (!entry.press.down) return;
      entry.press.down = false;  // the window manager takes the button from here
      // The press's button, root coordinates and time let the window manager carry on the drag
      // that this press began.
      gtk_window_begin_move_drag(GTK_WINDOW(entry.window), static_cast<gint>(entry.press.button),
                                 static_cast<gint>(entry.press.x_root),
                                 static_cast<gint>(entry.press.y_root), entry.press.time);
    });
  }

  void begin_resize_impl(WindowId id, ResizeEdge edge) override {
    on_gui_thread([&] {
      WindowEntry& entry = shown(id);
      if (!entry.press.down) return;
      entry.press.down = false;
      gtk_window_begin_resize_drag(GTK_WINDOW(entry.window), gdk_edge(edge),
                                   static_cast<gint>(entry.press.button),
                                   static_cast<gint>(entry.press.x_root),
                                   static_cast<gint>(entry.press.y_root), entry.press.time);
    });
  }

  bool show_error_impl(const std::string& title, const std::string& text) override {
    // Runs outside on_gui_thread and may be the first use of GTK, so it starts the toolkit itself
    // and returns false when GTK cannot start.
    if (!start_impl()) return false;
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                               GTK_BUTTONS_CLOSE, "%s", title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    // Blocks in a nested loop until the user closes the dialog.
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    return true;
  }

 private:
  // Looks up the entry that is not closing; a matching entry without a widget throws "not shown
  // yet", and any other miss throws "no longer open".
  WindowEntry& shown(WindowId id) {
    for (auto& entry : entries_) {
      if (entry->id == id && !entry->closing) {
        if (!entry->window) throw ToolkitError("the window is not shown yet");
        return *entry;
      }
    }
    throw ToolkitError("the window is no longer open");
  }

  // One web context for every window: persistent storage in the storage
  // directory unless private mode is asked for.
  void make_context(const GuiOptions& options) {
    // Made once; later calls reuse the same context.
    if (context_) return;
    GObjectPtr<WebKitWebsiteDataManager> data;
    // An empty storage directory also gives an ephemeral store that keeps nothing on disk.
    if (options.private_mode || options.storage_dir.empty()) {
      data.reset(webkit_website_data_manager_new_ephemeral());
    } else {
      const std::string base = options.storage_dir.string();
      const std::string cache = (options.storage_dir / "cache").string();
      data.reset(webkit_website_data_manager_new("base-data-directory", base.c_str(),
                                                 "base-cache-directory", cache.c_str(), nullptr));
    }
    context_ = webkit_web_context_new_with_website_data_manager(data.get());
    if (!context_) throw ToolkitError("cannot make the web view's context");
    // Cookies go to an SQLite file in the storage directory, and only when storage is persistent.
    if (!options.private_mode && !options.storage_dir.empty()) {
      const std::string cookies = (options.storage_dir / "cookies.sqlite").string();
      webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(context_),
                                                   cookies.c_str(),
                                                   WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    }
  }

  void show(WindowEntry& entry) {
    const WindowSettings& s = entry.settings;
    // WebKit's patterns know no port; the script itself checks the whole origin.
    const std::string allowed = injection_pattern(s.url);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), s.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), s.width, s.height);
    // Hints are set only when a minimum is given; when both are zero, GTK keeps its own minimum.
    if (s.min_width > 0 || s.min_height > 0) {
      GdkGeometry hints{};
      hints.min_width = s.min_width;
      hints.min_height = s.min_height;
      gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    // A frameless window has no title bar, so the page drags and resizes it through begin_move and
    // begin_resize.
    gtk_window_set_decorated(GTK_WINDOW(window), s.frameless ? FALSE : TRUE);
    set_icons(GTK_WINDOW(window), s.icon_files);

    GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
    // The ::zavrix detail limits this handler to messages on kChannel, and &entry ties every call
    // to this window.
    g_signal_connect(content.get(), "script-message-with-reply-received::zavrix",
                     G_CALLBACK(on_script_message), &entry);
    // On failure the bare window is destroyed while no entry field points at it yet and no destroy
    // handler is connected.
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(content.get(),
                                                                                kChannel, nullptr)) {
      gtk_widget_destroy(window);
      throw ToolkitError("cannot register the page's message channel");
    }
    const std::string source = bridge_script(s, entry.bridge);
    const gchar* allow_list[] = {allowed.c_str(), nullptr};
    // Injected at document start into the top frame of pages that match the scheme-and-host
    // pattern only; the script itself rechecks the port.
    WebKitUserScript* script = webkit_user_script_new(
        source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(content.get(), script);
    webkit_user_script_unref(script);
    // With text selection off, a user style sheet disables selection in every frame.
    if (!s.text_select) {
      WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(
          "* { -webkit-user-select: none; user-select: none; }",
          WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
      webkit_user_content_manager_add_style_sheet(content.get(), sheet);
      webkit_user_style_sheet_unref(sheet);
    }

    GObjectPtr<WebKitSettings> settings(webkit_settings_new());
    // Developer tools are off, and scripts cannot open windows on their own.
    webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);

    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                              "user-content-manager", content.get(), "settings",
                                              settings.get(), nullptr));
    // Set only after the last step above that can throw, so shown() and run_impl's cleanup see
    // only a finished window.
    entry.window = window;
    entry.view = WEBKIT_WEB_VIEW(view);
    // Every handler gets the entry's address; on_destroy disconnects the view's and content
    // manager's handlers by that address.
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &entry);
    g_signal_connect(view, "create", G_CALLBACK(on_create), &entry);
    g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), &entry);
    g_signal_connect(view, "button-release-event", G_CALLBACK(on_button_release), &entry);
    g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), &entry);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), &entry);

    gtk_container_add(GTK_CONTAINER(window), view);
    // The first load also passes through on_decide_policy.
    webkit_web_view_load_uri(entry.view, s.url.c_str());
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(view);
  }

  // Icon files that fail to load are skipped, and with none loaded the window keeps its default
  // icon.
  static void set_icons(GtkWindow* window, const std::vector<std::filesystem::path>& files) {
    GList* icons = nullptr;
    for (const auto& file : files) {
      if (GdkPixbuf* icon = gdk_pixbuf_new_from_file(file.c_str(), nullptr)) {
        icons = g_list_append(icons, icon);
      }
    }
    if (icons) gtk_window_set_icon_list(window, icons);
    g_list_free_full(icons, g_object_unref);
  }

  // A call from the page: {method, args}. Only the window's own pages may
  // call; the answer is the method's text, or undefined.
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* message,
                                    WebKitScriptMessageReply* reply, gpointer data) {
    auto* entry = static_cast<WindowEntry*>(data);
    const char* page = entry->view ? webkit_web_view_get_uri(entry->view) : nullptr;
    // The page's current address is rechecked against the window's origin, port included; a
    // closing window or another page gets an error instead of a call.
    if (entry->closing || !page || !same_origin(page, entry->settings.url)) {
      webkit_script_message_reply_return_error_message(reply, "not allowed");
      return TRUE;
    }
    std::string name;
    std::vector<std::string> args;
    // A message that is not an object, or has no string method, leaves name empty.
    if (jsc_value_is_object(message)) {
      GObjectPtr<JSCValue> method(jsc_value_object_get_property(message, "method"));
      if (method && jsc_value_is_string(method.get())) {
        GText text(jsc_value_to_string(method.get()));
        if (text) name = text.get();
      }
      GObjectPtr<JSCValue> list(jsc_value_object_get_property(message, "args"));
      if (list && jsc_value_is_array(list.get())) {
        GObjectPtr<JSCValue> length(jsc_value_object_get_property(list.get(), "length"));
        // At most 16 arguments are read, so a length of 40 gives 16, and a negative or missing
        // length gives none; an item that fails to convert becomes "".
        const int n = length ? std::clamp(jsc_value_to_int32(length.get()), 0, 16) : 0;
        for (int i = 0; i < n; ++i) {
          GObjectPtr<JSCValue> item(
              jsc_value_object_get_property_at_index(list.get(), static_cast<guint>(i)));
          GText text(item ? jsc_value_to_string(item.get()) : nullptr);
          args.emplace_back(text ? text.get() : "");
        }
      }
    }
    // A copy: the window, and the entry with it, may go while the call runs
    // (the folder dialog runs a loop of its own).
    BridgeMethod method;
    // The loop does not stop early, so the last entry with a matching name wins.
    for (const auto& [method_name, call] : entry->bridge) {
      if (method_name == name) method = call;
    }
    if (!method) {
      webkit_script_message_reply_return_error_message(reply, "no such method");
      return TRUE;
    }
    BridgeResult result;
    try {
      // Any exception from the method becomes a generic error reply.
      result = method(args);
    } catch (...) {
      webkit_script_message_reply_return_error_message(reply, "failed");
      return TRUE;
    }
    JSCContext* context = jsc_value_get_context(message);
    // A returned value becomes a JavaScript string; an empty result becomes undefined.
    GObjectPtr<JSCValue> answer(result ? jsc_value_new_string(context, result->c_str())
                                       : jsc_value_new_undefined(context));
    webkit_script_message_reply_return_value(reply, answer.get());
    return TRUE;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    // Response decisions are left to WebKit's default handling.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* entry = static_cast<WindowEntry*>(data);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // A request without an address is judged as "", which has no origin and is refused.
    const std::string url = uri ? uri : "";
    switch (judge_navigation(url, entry->settings.url,
                             type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)) {
      case NavigationVerdict::load:
        webkit_policy_decision_use(decision);
        break;
      case NavigationVerdict::refuse:
        webkit_policy_decision_ignore(decision);
        break;
      case NavigationVerdict::open_in_browser:
        webkit_policy_decision_ignore(decision);
        // The address leaves through the callback given at construction; when there is none, the
        // link is dropped.
        if (entry->owner->open_outside_) entry->owner->open_outside_(url);
        break;
    }
    // TRUE tells WebKit that the decision was made here.
    return TRUE;
  }

  // New windows are never made here; their links went to the browser above.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* entry = static_cast<WindowEntry*>(data);
    if (event->type == GDK_BUTTON_PRESS) {
      // Only single presses are recorded; the double- and triple-press events do not overwrite the
      // held press.
      entry->press = {true, event->button, event->x_root, event->y_root, event->time};
    }
    // FALSE lets the page still receive the press, so its mousedown handler can call begin_move.
    return FALSE;
  }

  static gboolean on_button_release(GtkWidget*, GdkEventButton*, gpointer data) {
    // Clearing on release keeps a later bridge call from starting a drag with an old press.
    static_cast<WindowEntry*>(data)->press.down = false;
    return FALSE;
  }

  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    static_cast<WindowEntry*>(data)->fullscreen =
        (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    return FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* entry = static_cast<WindowEntry*>(data);
    GtkToolkit* self = entry->owner;
    // Handlers that carry the entry's address are disconnected before the entry is freed below.
    if (entry->view) {
      WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(entry->view);
      g_signal_handlers_disconnect_by_data(content, entry);
      g_signal_handlers_disconnect_by_data(entry->view, entry);
    }
    auto& entries = self->entries_;
    // Erasing the unique_ptr frees the entry, so entry must not be used after this line.
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [entry](const auto& e) { return e.get() == entry; }),
                  entries.end());
    // Closing the last window while the loop runs ends gtk_main and with it run_impl.
    if (entries.empty() && self->running_) gtk_main_quit();
  }

  std::function<void(const std::string&)> open_outside_;
  // Records a successful gtk_init_check, so GTK's setup runs only once.
  bool initialised_ = false;
  // True only while gtk_main runs inside run_impl.
  bool running_ = false;
  WindowId last_id_ = 0;
  WebKitWebContext* context_ = nullptr;
  // unique_ptr keeps each entry's address stable while the vector grows or shrinks.
  std::vector<std::unique_ptr<WindowEntry>> entries_;
};

}  // namespace
}  // namespace zavrix

// The factory that the loader finds with dlsym: extern "C" keeps the name unmangled, and default
// visibility exports it from the module. The caller owns the returned object.
extern "C" __attribute__((visibility("default"))) zavrix::WindowToolkit* zavrix_make_window_toolkit(
    std::function<void(const std::string& url)> open_outside) {
  return new zavrix::GtkToolkit(std::move(open_outside));
}
