// Stand-ins for the App's hooks that record what was asked of them, and a look at its stage.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "shell/app.h"

struct Calls {
  int picks = 0, plays = 0, closes = 0;
  std::atomic<int> jobs = 0;  // counted by the worker thread, last of all
  std::vector<std::filesystem::path> relaunched;
  std::optional<std::filesystem::path> folder;  // what the stand-in dialog answers
  Result<> play_result;
  // The senders of the jobs started, kept so that tests can speak for the job.
  std::vector<shell::ProgressSender> senders;
  std::vector<std::filesystem::path> job_folders;
};

// Hooks whose job hands its sender back to the test instead of running a thread body.
inline shell::Hooks recording_hooks(Calls& calls) {
  auto box = std::make_shared<std::mutex>();
  return shell::Hooks{
      .body =
          [&calls, box](std::filesystem::path sa, shell::ProgressSender sender) {
            std::lock_guard lock(*box);
            calls.job_folders.push_back(std::move(sa));
            calls.senders.push_back(std::move(sender));
            calls.jobs++;
          },
      .pick_folder =
          [&calls] {
            calls.picks++;
            return calls.folder;
          },
      .play =
          [&calls] {
            calls.plays++;
            return calls.play_result;
          },
      .relaunch = [&calls](const std::filesystem::path& p) { calls.relaunched.push_back(p); },
      .close_window = [&calls] { calls.closes++; },
  };
}

// Waits until the stand-in body has been run `n` times (it runs on the worker thread).
inline void wait_for_jobs(Calls& calls, int n) {
  for (int i = 0; i < 500; ++i) {
    if (calls.jobs >= n) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  FAIL() << "the job did not start";
}

// The App's stage as the alternative the test expects it to be; throws when it is another.
template <class T>
const T& as(const shell::Stage& s) {
  return std::get<T>(s.value);
}
