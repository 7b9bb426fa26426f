// Api against a fake toolkit: which window it acts on, what the page gets
// back, and every failure it swallows.
#include "desktop/api.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

namespace zavrix {
namespace {

// A toolkit whose windows are plain records. Each operation can be made to
// fail, and the query can be made unable to answer.
class FakeToolkit final : public WindowToolkit {
 public:
  struct Window {
    bool maximized = false;
    bool fullscreen = false;
    bool minimized = false;
    int dialogs = 0;
  };

  WindowId add() {
    const WindowId id = ++last_;
    order.push_back(id);
    windows_[id] = {};
    return id;
  }
  Window& at(WindowId id) { return windows_.at(id); }

  std::optional<std::vector<std::string>> dialog_result;
  bool dialog_fails = false;
  bool cannot_tell_state = false;
  bool query_fails = false;
  bool maximize_fails = false;
  bool restore_fails = false;
  bool fullscreen_fails = false;
  bool minimize_fails = false;
  bool destroy_fails = false;
  std::vector<std::string> calls;  // "operation window"
  std::vector<std::pair<WindowId, ResizeEdge>> resizes;
  std::vector<WindowId> order;

 protected:
  bool start_impl() override { return true; }
  WindowId create_window_impl(const WindowSettings&, BridgeMethods) override { return add(); }
  void run_impl(const GuiOptions&) override {}
  std::vector<WindowId> windows_impl() const override { return order; }

  std::optional<std::vector<std::string>> choose_folder_impl(WindowId w) override {
    record("choose_folder", w);
    ++at(w).dialogs;
    if (dialog_fails) throw ToolkitError("dialog failed");
    return dialog_result;
  }
  void minimize_impl(WindowId w) override {
    record("minimize", w);
    if (minimize_fails) throw ToolkitError("cannot minimise");
    at(w).minimized = true;
  }
  void maximize_impl(WindowId w) override {
    record("maximize", w);
    if (maximize_fails) throw ToolkitError("cannot maximise");
    at(w).maximized = true;
  }
  void restore_impl(WindowId w) override {
    record("restore", w);
    if (restore_fails) throw ToolkitError("cannot restore");
    at(w).maximized = false;
  }
  std::optional<bool> is_maximized_impl(WindowId w) override {
    if (query_fails) throw ToolkitError("query failed");
    if (cannot_tell_state) return std::nullopt;
    return at(w).maximized;
  }
  void toggle_fullscreen_impl(WindowId w) override {
    record("fullscreen", w);
    if (fullscreen_fails) throw ToolkitError("cannot go full screen");
    at(w).fullscreen = !at(w).fullscreen;
  }
  void destroy_impl(WindowId w) override {
    record("destroy", w);
    if (destroy_fails) throw ToolkitError("cannot destroy");
    order.erase(std::find(order.begin(), order.end(), w));
  }
  void begin_move_impl(WindowId w) override { record("begin_move", w); }
  void begin_resize_impl(WindowId w, ResizeEdge edge) override {
    record("begin_resize", w);
    resizes.emplace_back(w, edge);
  }
  bool show_error_impl(const std::string&, const std::string&) override { return false; }

 private:
  void record(const std::string& what, WindowId w) {
    calls.push_back(what + " " + std::to_string(w));
  }
  WindowId last_ = 0;
  std::map<WindowId, Window> windows_;
};

TEST(Api, ChooseFolderGivesTheFirstPathOrEmptyText) {
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> result;
    bool fails;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"cancelled, nothing", std::nullopt, false, ""},
      {"cancelled, empty list", std::vector<std::string>{}, false, ""},
      {"one folder", std::vector<std::string>{"/home/u/exports"}, false, "/home/u/exports"},
      {"Chinese and spaces unchanged", std::vector<std::string>{"/home/组员/导出 记录 2024"}, false,
       "/home/组员/导出 记录 2024"},
      {"the first of several", std::vector<std::string>{"/a", "/b"}, false, "/a"},
      {"the dialog fails", std::vector<std::string>{"/a"}, true, ""},
  };
  for (const Case& c : cases) {
    FakeToolkit toolkit;
    const WindowId first = toolkit.add();
    toolkit.add();
    toolkit.dialog_result = c.result;
    toolkit.dialog_fails = c.fails;
    EXPECT_EQ(Api(toolkit).choose_folder(), c.expected) << c.name;
    EXPECT_EQ(toolkit.calls, std::vector<std::string>{"choose_folder " + std::to_string(first)})
        << c.name;
  }
}

TEST(Api, ToggleMaximizeTwiceMaximisesThenRestores) {
  FakeToolkit toolkit;
  const WindowId w = toolkit.add();
  const Api api(toolkit);
  api.toggle_maximize();
  EXPECT_TRUE(toolkit.at(w).maximized);
  api.toggle_maximize();
  EXPECT_FALSE(toolkit.at(w).maximized);
  EXPECT_EQ(toolkit.calls, (std::vector<std::string>{"maximize 1", "restore 1"}));
  EXPECT_FALSE(toolkit.at(w).fullscreen);
}

TEST(Api, AWindowThatCannotTellItsStateIsMaximisedEveryTime) {
  FakeToolkit toolkit;
  toolkit.add();
  toolkit.cannot_tell_state = true;
  const Api api(toolkit);
  api.toggle_maximize();
  api.toggle_maximize();
  api.toggle_maximize();
  EXPECT_EQ(toolkit.calls, (std::vector<std::string>{"maximize 1", "maximize 1", "maximize 1"}));
}

TEST(Api, ToggleMaximizeFallsBackToFullScreen) {
  struct Case {
    const char* name;
    bool start_maximized, maximize_fails, restore_fails, query_fails;
  };
  const std::vector<Case> cases = {
      {"maximise fails", false, true, false, false},
      {"restore fails", true, false, true, false},
      {"the query fails", false, false, false, true},
  };
  for (const Case& c : cases) {
    FakeToolkit toolkit;
    const WindowId w = toolkit.add();
    toolkit.at(w).maximized = c.start_maximized;
    toolkit.maximize_fails = c.maximize_fails;
    toolkit.restore_fails = c.restore_fails;
    toolkit.query_fails = c.query_fails;
    const Api api(toolkit);
    api.toggle_maximize();
    EXPECT_TRUE(toolkit.at(w).fullscreen) << c.name;
    EXPECT_EQ(toolkit.at(w).maximized, c.start_maximized) << c.name;
    api.toggle_maximize();  // a toggle: the second call leaves full screen
    EXPECT_FALSE(toolkit.at(w).fullscreen) << c.name;
  }

  // When full screen fails as well, nothing happens and nothing escapes.
  FakeToolkit toolkit;
  const WindowId w = toolkit.add();
  toolkit.maximize_fails = true;
  toolkit.fullscreen_fails = true;
  EXPECT_NO_THROW(Api(toolkit).toggle_maximize());
  EXPECT_FALSE(toolkit.at(w).maximized);
  EXPECT_FALSE(toolkit.at(w).fullscreen);
}

TEST(Api, EveryCallActsOnTheFirstWindow) {
  FakeToolkit toolkit;
  const WindowId first = toolkit.add();
  const WindowId second = toolkit.add();
  const Api api(toolkit);
  api.minimize_window();
  api.toggle_maximize();
  api.begin_move();
  api.begin_resize("nw");
  api.close_window();
  EXPECT_EQ(toolkit.calls, (std::vector<std::string>{"minimize 1", "maximize 1", "begin_move 1",
                                                     "begin_resize 1", "destroy 1"}));
  EXPECT_TRUE(toolkit.at(first).minimized);
  // Closing the first leaves the second as the first open window.
  EXPECT_EQ(toolkit.windows(), std::vector<WindowId>{second});
  api.minimize_window();
  EXPECT_TRUE(toolkit.at(second).minimized);
}

TEST(Api, FailuresAreSwallowed) {
  FakeToolkit toolkit;
  const WindowId w = toolkit.add();
  toolkit.minimize_fails = true;
  toolkit.destroy_fails = true;
  const Api api(toolkit);
  EXPECT_NO_THROW(api.minimize_window());
  EXPECT_NO_THROW(api.close_window());
  EXPECT_FALSE(toolkit.at(w).minimized);
  EXPECT_EQ(toolkit.windows(), std::vector<WindowId>{w});  // the window stays as it was
}

TEST(Api, WithNoWindowLeftNothingHappens) {
  FakeToolkit toolkit;
  toolkit.add();
  const Api api(toolkit);
  api.close_window();
  toolkit.calls.clear();
  toolkit.dialog_result = std::vector<std::string>{"/never"};

  EXPECT_EQ(api.choose_folder(), "");
  EXPECT_NO_THROW(api.minimize_window());
  EXPECT_NO_THROW(api.toggle_maximize());
  EXPECT_NO_THROW(api.close_window());
  EXPECT_NO_THROW(api.begin_move());
  EXPECT_NO_THROW(api.begin_resize("se"));
  EXPECT_TRUE(toolkit.calls.empty());
}

TEST(Api, ResizeEdgesByName) {
  const std::vector<std::pair<std::string, ResizeEdge>> edges = {
      {"n", ResizeEdge::north},       {"s", ResizeEdge::south},
      {"e", ResizeEdge::east},        {"w", ResizeEdge::west},
      {"ne", ResizeEdge::north_east}, {"nw", ResizeEdge::north_west},
      {"se", ResizeEdge::south_east}, {"sw", ResizeEdge::south_west},
  };
  FakeToolkit toolkit;
  const WindowId w = toolkit.add();
  const Api api(toolkit);
  for (const auto& [name, edge] : edges) api.begin_resize(name);
  for (const char* bad : {"", "N", "north", "sen", "x"}) api.begin_resize(bad);
  ASSERT_EQ(toolkit.resizes.size(), edges.size());
  for (size_t i = 0; i < edges.size(); ++i) {
    EXPECT_EQ(toolkit.resizes[i], std::make_pair(w, edges[i].second)) << edges[i].first;
  }
}

TEST(Api, MethodsAreExposedByName) {
  FakeToolkit toolkit;
  const WindowId w = toolkit.add();
  toolkit.dialog_result = std::vector<std::string>{"/导出"};
  const Api api(toolkit);
  std::map<std::string, BridgeMethod> methods;
  for (const auto& [name, method] : api.methods()) methods[name] = method;
  std::set<std::string> names;
  for (const auto& [name, method] : methods) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"begin_move", "begin_resize", "choose_folder",
                                          "close_window", "minimize_window", "toggle_maximize"}));

  EXPECT_EQ(methods["choose_folder"]({}), BridgeResult("/导出"));
  EXPECT_EQ(methods["toggle_maximize"]({}), std::nullopt);
  EXPECT_TRUE(toolkit.at(w).maximized);
  EXPECT_EQ(methods["begin_resize"]({"sw"}), std::nullopt);
  EXPECT_EQ(methods["begin_resize"]({}), std::nullopt);  // no edge: nothing
  EXPECT_EQ(toolkit.resizes, (std::vector<std::pair<WindowId, ResizeEdge>>{
                                 {w, ResizeEdge::south_west}}));
  EXPECT_EQ(methods["minimize_window"]({}), std::nullopt);
  EXPECT_EQ(methods["close_window"]({}), std::nullopt);
  EXPECT_TRUE(toolkit.windows().empty());
}

TEST(WindowToolkit, OperationsOnAClosedWindowFailBeforeTheBackend) {
  FakeToolkit toolkit;
  const WindowId w = toolkit.add();
  toolkit.destroy(w);
  toolkit.calls.clear();
  EXPECT_THROW(toolkit.minimize(w), ToolkitError);
  EXPECT_THROW(toolkit.maximize(w), ToolkitError);
  EXPECT_THROW(toolkit.is_maximized(w), ToolkitError);
  EXPECT_THROW(toolkit.choose_folder(w), ToolkitError);
  EXPECT_THROW(toolkit.destroy(w), ToolkitError);
  EXPECT_TRUE(toolkit.calls.empty());
}

}  // namespace
}  // namespace zavrix
