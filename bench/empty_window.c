// The peer of the launcher's start-up benchmark: the same window and GL context, cleared and
// swapped once, with nothing else.
#include <GLFW/glfw3.h>

int main(void) {
  if (!glfwInit()) return 1;
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 2);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
  glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
  GLFWwindow* window = glfwCreateWindow(420, 260, "peer", NULL, NULL);
  if (!window) return 1;
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);
  glClearColor(0.03f, 0.03f, 0.03f, 0.7f);
  glClear(GL_COLOR_BUFFER_BIT);
  glfwSwapBuffers(window);
  return 0;
}
