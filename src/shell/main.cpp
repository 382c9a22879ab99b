// The launcher's entry: one fixed 420 × 260 window, the ImGui frame loop, and the App behind it.
// Frames are drawn on input, on request, and every 100 ms while a job's channel is held.

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <string>

#include "log.h"
#include "shell/app.h"
#include "shell/build_config.h"
#include "shell/dock_progress.h"
#include "shell/folder_dialog.h"
#include "shell/fonts.h"
#include "shell/imgui_compat.h"
#include "shell/job.h"
#include "shell/play.h"
#include "shell/process.h"
#include "shell/run_log.h"

extern char** environ;

namespace {

using shell::built_in_backend_url;
using shell::environment_with;
using shell::log_relaunch;
using shell::pick_folder;
using shell::play;
using shell::ProgressSender;
using shell::spawn;

using shell::built_in_job_settings;
using shell::create_app;
using shell::Hooks;

using shell::App;
using shell::create_context;
using shell::FontAtlas;
using shell::fonts_fit;
using shell::JobSettings;
using shell::keyboard_navigation;
using shell::load_fonts;
using shell::log_exit;
using shell::log_home_lock;
using shell::new_font_atlas;
using shell::open_run_log;
using shell::Stage;

// The display's pixels per point that the fonts are made for before the window tells it: that of
// every display but a Retina one.
constexpr float kUsualScale = 1.0f;

// GLFW reports errors through a plain callback; the last one is what a failed start prints.
std::string g_last_glfw_error;

// Called from C: no exception may leave it. Without memory for the text, the generic one is said.
void remember_glfw_error(int, const char* description) noexcept {
  try {
    g_last_glfw_error = description;
  } catch (...) {
    g_last_glfw_error.clear();
  }
}

int fail_start(const char* what) {
  const char* description = g_last_glfw_error.empty() ? what : g_last_glfw_error.c_str();
  std::fprintf(stderr, "Error: %s\n", description);
  log_failure("the window did not open", Error(description));
  log_exit(1);
  return 1;
}

void draw_frame(GLFWwindow* window, App& app) {
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  keyboard_navigation();
  ImGui::NewFrame();
  app.ui();
  ImGui::Render();
  int width = 0, height = 0;
  glfwGetFramebufferSize(window, &width, &height);
  glViewport(0, 0, width, height);
  glClearColor(8 / 255.0f, 8 / 255.0f, 8 / 255.0f, 180 / 255.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  glfwSwapBuffers(window);
}

}  // namespace

int main() {
  JobSettings job_settings = built_in_job_settings();
  // The screen's pause and speed limit reach the job's downloads through it.
  job_settings.control = std::make_shared<update::DownloadControl>();
  // First, so that whatever follows, a failing window included, is in it.
  open_run_log(job_settings.download_url);
  glfwSetErrorCallback(remember_glfw_error);
  if (!glfwInit()) return fail_start("the window system cannot be started");
  // Finding the system font and rasterising its glyphs is the longest work of the first frame
  // besides the window's own, so it runs on a thread of its own while the window opens. ImGui is
  // given the fonts as its context is made, after that thread has ended: two threads never use
  // ImGui at once. Without a thread to spare, they are made right there instead.
  IMGUI_CHECKVERSION();
  std::future<FontAtlas> fonts = std::async(std::launch::async | std::launch::deferred, [] {
    FontAtlas atlas = new_font_atlas();
    (void)load_fonts(*atlas, kUsualScale);  // without a system font the toolkit's own draws the screen
    return atlas;
  });
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 2);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
  glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
  GLFWwindow* window = glfwCreateWindow(420, 260, "Velmor Drovask", nullptr, nullptr);
  if (!window) {
    glfwTerminate();
    return fail_start("the window cannot be created");
  }
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);

  // On a Retina display the framebuffer has more pixels than the window has points.
  int window_width = 0, framebuffer_width = 0, unused = 0;
  glfwGetWindowSize(window, &window_width, &unused);
  glfwGetFramebufferSize(window, &framebuffer_width, &unused);
  float scale = window_width > 0 ? static_cast<float>(framebuffer_width) / window_width : 1.0f;
  FontAtlas atlas = fonts.get();
  if (!fonts_fit(kUsualScale, scale)) {
    atlas = new_font_atlas();
    (void)load_fonts(*atlas, scale);
  }
  create_context(std::move(atlas), scale);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  if (!ImGui_ImplGlfw_InitForOpenGL(window, true) || !ImGui_ImplOpenGL3_Init("#version 150")) {
    glfwDestroyWindow(window);
    glfwTerminate();
    return fail_start("the renderer cannot be created");
  }

  App app = create_app(Hooks{
                           .body =
                               [job_settings](std::filesystem::path sa, ProgressSender sender) {
                                 run_job(job_settings, std::move(sa), std::move(sender));
                               },
                           .pick_folder = [] { return pick_folder("Папка GTA San Andreas"); },
                           .play = [] { return play(built_in_backend_url()); },
                           .relaunch =
                               [](const std::filesystem::path& program) {
                                 log_relaunch(program, spawn(program, {}, environment_with({})));
                                 _exit(0);
                               },
                           .close_window = [window] { glfwSetWindowShouldClose(window, GLFW_TRUE); },
                       },
                       job_settings.control);
  log_home_lock(app.lock.state);

  shell::DockPace dock;
  while (!glfwWindowShouldClose(window)) {
    Stage before = app.stage;
    // Two frames per wake-up: a press and a release that arrive together reach ImGui as a
    // press in the first frame and a click in the second.
    draw_frame(window, app);
    if (!glfwWindowShouldClose(window)) draw_frame(window, app);
    if (auto bar = dock.next(app.stage, shell::DockPace::Clock::now())) shell::show_dock_bar(*bar);
    // A button that changed the stage gets its new screen at once, not at the next input.
    if (before != app.stage) continue;
    if (app.receiver) glfwWaitEventsTimeout(0.1);
    else glfwWaitEvents();
  }

  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  glfwDestroyWindow(window);
  glfwTerminate();
  log_exit(0);
  // A job that still runs is not waited for; it ends with the process, before any static
  // destructor could pull the ground from under it.
  std::fflush(nullptr);
  _exit(0);
}
